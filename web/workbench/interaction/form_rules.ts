// The form panel's rules: initial values, which fields show, when it may be submitted, and the
// validation rules with their messages. Custom rules run in the script sandbox, never here.
export interface FormField {
  name: string;
  label?: string;
  type: string;
  required?: boolean;
  placeholder?: string;
  hint?: string;
  defaultValue?: unknown;
  options?: { label: string; value: unknown }[];
  group?: string;
  showWhen?: { field: string; operator: string; value: unknown };
  validation?: string;
}

export interface ValidationRule {
  id?: string;
  field: string;
  type: string;
  value?: unknown;
  caseSensitive?: boolean;
  errorMessage?: string;
  // An expected password is kept only as this digest (see sha256Hex).
  valueSha256?: string;
}

/** The SHA-256 of a text's UTF-8 bytes, in lower-case hexadecimal. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Evaluates a custom rule's expression with `value` bound, in the restricted sandbox. */
export type CustomRuleEvaluator = (expression: string, value: unknown) => Promise<unknown>;

const DECORATIVE = new Set(['divider', 'heading']);
export const isDecorative = (f: FormField) => DECORATIVE.has(f.type);

export function initialValues(fields: readonly FormField[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    if (isDecorative(f) || !f.name) continue;
    if (f.defaultValue !== undefined) out[f.name] = Array.isArray(f.defaultValue) ? [...f.defaultValue] : f.defaultValue;
    else if (f.type === 'checkbox-group' || (f.type === 'checkbox' && f.options?.length)) out[f.name] = [];
    else out[f.name] = '';
  }
  return out;
}

export function isVisible(f: FormField, values: Record<string, unknown>): boolean {
  const w = f.showWhen;
  if (!w) return true;
  const current = values[w.field];
  if (w.operator === 'equals') return current === w.value;
  if (w.operator === 'not_equals') return current !== w.value;
  return true;
}

/** Every visible, required field holds a value (an empty list counts as one). */
export function canSubmit(fields: readonly FormField[], values: Record<string, unknown>): boolean {
  return fields.every((f) => {
    if (isDecorative(f) || !f.required || !isVisible(f, values)) return true;
    const v = values[f.name];
    return v !== undefined && v !== null && v !== '';
  });
}

/** All field values by name, also those hidden by showWhen, without decorative fields. */
export function submittedValues(fields: readonly FormField[], values: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) if (!isDecorative(f) && f.name) out[f.name] = values[f.name];
  return out;
}

const asText = (v: unknown) => (v === undefined || v === null ? '' : String(v));

/** The message of each field that fails its rules, in rule order; a field keeps its first message. */
export async function validate(
  rules: readonly ValidationRule[],
  values: Record<string, unknown>,
  evaluate?: CustomRuleEvaluator,
): Promise<Record<string, string>> {
  const errors: Record<string, string> = {};
  // A pattern is compiled once per validation (null: it does not compile).
  const patterns = new Map<string, RegExp | null>();
  for (const rule of rules) {
    if (!rule.field || errors[rule.field] !== undefined) continue;
    const value = values[rule.field];
    const text = asText(value);
    const message = rule.errorMessage ?? '';
    const fail = (m = message) => void (errors[rule.field] = m);
    const sensitive = rule.caseSensitive !== false;
    switch (rule.type) {
      case 'exact_match': {
        if (typeof rule.valueSha256 === 'string') {
          if ((await sha256Hex(sensitive ? text : text.toLowerCase())) !== rule.valueSha256.toLowerCase()) fail();
          break;
        }
        const want = asText(rule.value);
        if (sensitive ? text !== want : text.toLowerCase() !== want.toLowerCase()) fail();
        break;
      }
      case 'regex': {
        const key = `${sensitive ? '' : 'i'}/${asText(rule.value)}`;
        let re = patterns.get(key);
        if (re === undefined) {
          try {
            re = new RegExp(asText(rule.value), sensitive ? '' : 'i');
          } catch {
            re = null;
          }
          patterns.set(key, re);
        }
        if (re === null) fail(`正则表达式语法错误: ${message}`);
        else if (!re.test(text)) fail();
        break;
      }
      case 'in_list': {
        const list = Array.isArray(rule.value) ? rule.value : [rule.value];
        if (!list.some((x) => asText(x) === text)) fail();
        break;
      }
      case 'range': {
        const n = typeof value === 'number' ? value : text.trim() === '' ? NaN : Number(text);
        const r = (rule.value ?? {}) as { min?: unknown; max?: unknown };
        const has = (x: unknown) => x !== undefined && x !== null && x !== '';
        if (!Number.isFinite(n)) fail();
        else if (has(r.min) && n < Number(r.min)) fail();
        else if (has(r.max) && n > Number(r.max)) fail();
        break;
      }
      case 'min_length':
        if (text.length < Number(rule.value)) fail();
        break;
      case 'max_length':
        if (text.length > Number(rule.value)) fail();
        break;
      case 'custom': {
        try {
          if (!evaluate) throw new Error('no sandbox');
          if ((await evaluate(asText(rule.value), value)) === false) fail();
        } catch {
          fail(`自定义验证表达式执行错误: ${message}`);
        }
        break;
      }
    }
  }
  return errors;
}
