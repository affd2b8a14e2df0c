// References inside step parameters: {{STEP_n_RESULT…}}, {{PREVIOUS_RESULT…}} and the names of
// the caller's resources.
import type { SkillLog } from '../types';
import type { ExecutorContext, RunContext } from './plan';

const TAG = 'SkillExecutor';
const PATH = String.raw`((?:\.[^.\[\]{}\s]+|\[\d+\])*)`;
const STEP_REF = new RegExp(String.raw`\{\{STEP_(\d+)_RESULT` + PATH + String.raw`\}\}`, 'g');
const PREVIOUS_REF = new RegExp(String.raw`\{\{PREVIOUS_RESULT` + PATH + String.raw`\}\}`, 'g');
const RESOURCE_REF = /\{\{\s*([^{}]+?)\s*\}\}/g;
export const UNRESOLVED_MARKS = ['{{PREVIOUS_RESULT', '{{STEP_'];

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null;

function parts(path: string): string[] {
  return [...path.matchAll(/\.([^.\[\]]+)|\[(\d+)\]/g)].map((m) => m[1] ?? m[2]);
}

// The value at `path` (".a[0].b") below `value`; a step through a non-object or a null is null.
export function accessProperty(value: unknown, path: string): unknown {
  let v = value;
  for (const p of parts(path)) {
    if (v === null || v === undefined || typeof v !== 'object') return null;
    v = Array.isArray(v) && /^\d+$/.test(p) ? v[Number(p)] : (v as Obj)[p];
  }
  return v;
}

const absent = (v: unknown) => v === undefined || v === null;
const asText = (v: unknown) => (absent(v) ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

const RECOVERY_FIELDS = ['path', 'imagePath', 'filePath', 'content', 'data'];
const IMAGE_NAME = /\.(png|jpe?g|webp)$/i;

export function assetsOf(context: ExecutorContext): Obj[] {
  return Array.isArray(context.assets) ? context.assets.filter(isObj) : [];
}

export function metaOf(asset: Obj): Obj {
  const m = asset.metadata;
  if (typeof m === 'string') {
    try {
      const parsed: unknown = JSON.parse(m);
      return isObj(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }
  return isObj(m) ? m : {};
}

// The last successful result, or when it holds nothing (a wait answers a text without a path),
// the newest earlier result that does, or a resource of the caller.
export function resolvePreviousResult(path: string, parameter: string, run: RunContext, log: SkillLog): unknown {
  const direct = path ? accessProperty(run.lastResult, path) : run.lastResult;
  if (!absent(direct)) return direct;
  for (let i = run.history.length - 1; i >= 0; i--) {
    const { step, result } = run.history[i];
    let found: unknown;
    if (path) found = accessProperty(result, path);
    else if (isObj(result) && !Array.isArray(result)) found = RECOVERY_FIELDS.map((f) => result[f]).find((v) => !absent(v));
    else found = result;
    if (!absent(found)) {
      log.info(TAG, "Smart Recovery: '" + parameter + "' 从历史步骤 '" + step.skill + "' 中找到");
      return found;
    }
  }
  const assets = assetsOf(run);
  const asset =
    (parameter === 'imagePath' ? assets.find((a) => a.type === 'image' || IMAGE_NAME.test(String(a.name ?? ''))) : undefined) ??
    assets.find((a) => metaOf(a).variable === parameter);
  if (asset && !absent(asset.path)) {
    log.info(TAG, "Smart Recovery: '" + parameter + "' 从初始资源 '" + String(asset.path) + "' 中找到");
    return asset.path;
  }
  return undefined;
}

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
const NODE_PREFIX = /^节点\d+[：:]/;

// The value a resource named `name` stands for, or undefined when there is none.
export function resolveResourceReference(name: string, context: ExecutorContext): unknown {
  if (name.startsWith('STEP_') || name.startsWith('PREVIOUS_RESULT')) return undefined;
  const asset = assetsOf(context).find((a) => {
    const n = typeof a.name === 'string' ? a.name : '';
    return n === name || n.replace(NODE_PREFIX, '') === name || (a.variable ?? metaOf(a).variable) === name;
  });
  if (!asset) return undefined;
  const meta = metaOf(asset);
  const first = [asset.path, asset.content_path, meta.url, meta.browser_url].find((v) => !blank(v));
  if (first !== undefined) return first;
  const variable = asset.variable ?? meta.variable;
  if (typeof variable === 'string' && !absent(context[variable])) return context[variable];
  return typeof asset.content === 'string' ? asset.content : undefined;
}

export interface Resolved {
  params: Record<string, unknown>;
  // Parameters that held a step reference and came out as nothing.
  empty: string[];
}

// A reference to a step that has not answered (not run, failed) stays as written: the step then
// cannot run. One to a step that answered without that value gives nothing.
function resolveText(key: string, text: string, run: RunContext, log: SkillLog): { value: unknown; referenced: boolean } {
  let value: unknown = text;
  let referenced = false;
  const whole = (re: RegExp) => {
    re.lastIndex = 0;
    const m = re.exec(text);
    return m && m.index === 0 && m[0].length === text.length ? m : null;
  };
  const stepWhole = whole(STEP_REF);
  if (stepWhole) {
    referenced = true;
    const n = Number(stepWhole[1]);
    if (!Object.hasOwn(run.stepResults, n)) return { value: text, referenced };
    return { value: accessProperty(run.stepResults[n], stepWhole[2]), referenced };
  }
  const hasPrevious = () => run.history.length > 0 || !absent(run.lastResult) || assetsOf(run).length > 0;
  const prevWhole = whole(PREVIOUS_REF);
  if (prevWhole) {
    referenced = true;
    if (!hasPrevious()) return { value: text, referenced };
    return { value: resolvePreviousResult(prevWhole[1], key, run, log), referenced };
  }
  let s = text.replace(STEP_REF, (all, n: string, path: string) => {
    referenced = true;
    const i = Number(n);
    return Object.hasOwn(run.stepResults, i) ? asText(accessProperty(run.stepResults[i], path)) : all;
  });
  s = s.replace(PREVIOUS_REF, (all, path: string) => {
    referenced = true;
    return hasPrevious() ? asText(resolvePreviousResult(path, key, run, log)) : all;
  });
  value = s;
  return { value, referenced };
}

function resolveResources(text: string, context: ExecutorContext): unknown {
  RESOURCE_REF.lastIndex = 0;
  const m = /^\{\{\s*([^{}]+?)\s*\}\}$/.exec(text);
  if (m) {
    const v = resolveResourceReference(m[1], context);
    return v === undefined ? text : v;
  }
  let out = '';
  let from = 0;
  for (const r of text.matchAll(RESOURCE_REF)) {
    if (r[1].startsWith('STEP_') || r[1].startsWith('PREVIOUS_RESULT')) continue;
    const v = resolveResourceReference(r[1], context);
    if (v === undefined) break;
    out += text.slice(from, r.index) + asText(v);
    from = r.index! + r[0].length;
  }
  return out + text.slice(from);
}

// A copy of the parameters with every reference in a text value replaced.
export function resolveParams(params: Record<string, unknown>, run: RunContext, log: SkillLog): Resolved {
  const out: Record<string, unknown> = {};
  const empty: string[] = [];
  for (const [key, raw] of Object.entries(params ?? {})) {
    if (typeof raw !== 'string') {
      out[key] = raw;
      continue;
    }
    const { value, referenced } = resolveText(key, raw, run, log);
    if (referenced && absent(value)) empty.push(key);
    out[key] = typeof value === 'string' && value.includes('{{') ? resolveResources(value, run) : value;
  }
  return { params: out, empty };
}

export function hasUnresolved(params: Record<string, unknown>): boolean {
  return Object.values(params).some((v) => typeof v === 'string' && UNRESOLVED_MARKS.some((m) => v.includes(m)));
}
