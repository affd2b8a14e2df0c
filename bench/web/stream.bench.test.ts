// A 2,000-token answer streamed at full speed into the workbench's text view (one delta per task,
// each rendered before the next comes) against a bare element the same stream is appended to:
// the first and the last token shown. Interleaved rounds in Chromium, medians.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web stream
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { StageProbe } from '../../tests/web/e2e/probe/stage';
import { median } from './ready_mark';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'stage.ts', false);
const ROUNDS = Number(process.env.ORBITANE_ROUNDS ?? 9);

// About 2,000 tokens of a model's answer: headings, paragraphs, lists, a table and code, cut
// into pieces of one to four characters as a model streams them.
function tokens(): string[] {
  const part = (i: number) =>
    `## 第 ${i} 部分\n\n这是第 ${i} 部分的说明，包含 **重点**、\`代码\` 与链接 https://example.org/${i} 。模型的回答会一段一段地到来。\n\n- 要点一：先读资料\n- 要点二：再写摘要\n\n| 项 | 值 |\n|---|---|\n| 甲 | ${i} |\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n\n`;
  let text = '';
  for (let i = 1; text.length < 5600; i++) text += part(i);
  const out: string[] = [];
  for (let at = 0, k = 0; at < text.length; k++) {
    const n = 1 + (k % 4);
    out.push(text.slice(at, at + n));
    at += n;
  }
  return out.slice(0, 2000);
}

describe('a streamed answer', () => {
  it('2,000 tokens into the text view against a bare element', { timeout: 300_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__stage' in window);
    const list = tokens();
    const run = (which: 'streamView' | 'streamBare') => page.evaluate(([w, t]) => (window as unknown as { __stage: StageProbe }).__stage[w](t), [which, list] as const);
    await run('streamView');
    await run('streamBare');
    const view: { first: number; last: number; shown: number }[] = [];
    const bare: { first: number; last: number; shown: number }[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      view.push(await run('streamView'));
      bare.push(await run('streamBare'));
    }
    expect(view[0].shown).toBeGreaterThan(list.join('').length / 2);
    const f = (x: number) => x.toFixed(1) + ' ms';
    const [vl, bl, vf, bf] = [median(view.map((r) => r.last)), median(bare.map((r) => r.last)), median(view.map((r) => r.first)), median(bare.map((r) => r.first))];
    console.log(`${list.length} tokens: last shown ${f(vl)} in the text view, ${f(bl)} in a bare element, ratio ${(vl / bl).toFixed(2)}x; first shown ${f(vf)} against ${f(bf)}, ratio ${(vf / bf).toFixed(2)}x`);
    await context.close();
  });
});
