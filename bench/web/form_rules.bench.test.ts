// 100 fields × 100 rules (length, range, regex and list rules in turn, every one passing so that
// each is checked) through the form panel's validate against the same checks written as a plain
// loop. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web form_rules
import { describe, expect, it } from 'vitest';
import { validate, type ValidationRule } from '../../web/workbench/interaction/form_rules';
import { median } from './ready_mark';

const FIELDS = 100;
const PER_FIELD = 100;

// Each field's rules pass, so validate never skips a field that already failed.
function ruleOf(field: string, i: number): ValidationRule {
  switch (i % 4) {
    case 0:
      return { field, type: 'min_length', value: 1, errorMessage: 'short' };
    case 1:
      return { field, type: 'range', value: { min: 0, max: 1_000_000 }, errorMessage: 'range' };
    case 2:
      return { field, type: 'regex', value: '^\\d+$', errorMessage: 'digits' };
    default:
      return { field, type: 'in_list', value: ['1', '12', '123', '1234', '12345'], errorMessage: 'list' };
  }
}

describe('form rules', () => {
  it('validate against a plain loop', { timeout: 120_000 }, async () => {
    const values: Record<string, unknown> = {};
    const rules: ValidationRule[] = [];
    for (let f = 0; f < FIELDS; f++) {
      values[`f${f}`] = String(12345).slice(0, (f % 5) + 1);
      for (let r = 0; r < PER_FIELD; r++) rules.push(ruleOf(`f${f}`, r));
    }
    const viaValidate = async () => {
      const t = performance.now();
      const errors = await validate(rules, values);
      if (Object.keys(errors).length) throw new Error('a rule failed');
      return performance.now() - t;
    };
    const plain = () => {
      const t = performance.now();
      const errors: Record<string, string> = {};
      for (const r of rules) {
        const text = String(values[r.field] ?? '');
        let ok = true;
        if (r.type === 'min_length') ok = text.length >= 1;
        else if (r.type === 'range') ok = Number(text) >= 0 && Number(text) <= 1_000_000;
        else if (r.type === 'regex') ok = new RegExp(String(r.value)).test(text);
        else ok = (r.value as string[]).includes(text);
        if (!ok) errors[r.field] = r.errorMessage ?? '';
      }
      if (Object.keys(errors).length) throw new Error('a rule failed');
      return performance.now() - t;
    };
    await viaValidate();
    plain();
    const v: number[] = [];
    const p: number[] = [];
    for (let i = 0; i < 9; i++) {
      v.push(await viaValidate());
      p.push(plain());
    }
    const vm = median(v);
    const pm = median(p);
    expect(vm).toBeGreaterThan(0);
    console.log(`${FIELDS} fields x ${PER_FIELD} rules: validate ${vm.toFixed(2)} ms, plain loop ${pm.toFixed(2)} ms, ratio ${(vm / pm).toFixed(2)}x (median of 9)`);
  });
});
