// The designers' hot paths in Node, no program: the tolerant reader on a 1 MB model answer (in a
// fence, as models write it) against JSON.parse of the bare text, and the script check of a
// 5,000-line body against one regular-expression pass over it. Interleaved rounds, medians.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web designers
import { describe, expect, it } from 'vitest';
import { jsonUtils } from '../../web/ai/json_utils';
import { checkScript } from '../../web/windows/script-designer/checker';
import { median } from './ready_mark';

const ROUNDS = 15;

function rounds(a: () => void, b: () => void): [number, number] {
  a();
  b();
  const ta: number[] = [];
  const tb: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    let t = performance.now();
    a();
    ta.push(performance.now() - t);
    t = performance.now();
    b();
    tb.push(performance.now() - t);
  }
  return [median(ta), median(tb)];
}

describe('the designers', () => {
  it('the tolerant reader on a 1 MB answer against JSON.parse', () => {
    const fields = [];
    // About 100 bytes a field.
    for (let i = 0; i < 11_500; i++) fields.push({ name: `field_${i}`, label: `字段 ${i}`, type: 'text', required: i % 2 === 0, placeholder: '请输入内容' });
    const bare = JSON.stringify({ interactionType: 'form', title: '表单', config: { configType: 'form', fields } });
    expect(bare.length).toBeGreaterThan(1024 * 1024);
    const fenced = '```json\n' + bare + '\n```';
    const [tolerant, plain] = rounds(() => void jsonUtils.parse(fenced), () => void JSON.parse(bare));
    expect(jsonUtils.parse(fenced)).toEqual(JSON.parse(bare));
    console.log(`1 MB answer: tolerant ${tolerant.toFixed(2)} ms, JSON.parse ${plain.toFixed(2)} ms, ratio ${(tolerant / plain).toFixed(2)}x (median of ${ROUNDS})`);
  });

  it('the script check of 5,000 lines against one regex pass', () => {
    const lines = ['const assets = Array.isArray(input.assets) ? input.assets : [];'];
    for (let i = 0; lines.length < 4998; i++) lines.push(`const v${i} = assets.length > ${i % 7} ? String(assets[0].content || '').slice(0, ${i % 50}) : '';`);
    lines.push("if (!assets.length) throw new Error('缺少输入资源');", 'return { success: true };');
    const body = lines.join('\n');
    const one = /\b(?:fetch|window|require|eval)\b/;
    const [check, regex] = rounds(() => void checkScript(body), () => void one.test(body));
    expect(checkScript(body).level).toBe('pass');
    console.log(`5,000 lines: check ${check.toFixed(2)} ms, one regex pass ${regex.toFixed(2)} ms, ratio ${(check / regex).toFixed(2)}x (median of ${ROUNDS})`);
  });
});
