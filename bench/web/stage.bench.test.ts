// The node stage in Chromium: a 1 MB Markdown answer through the text view (blocks, tables,
// sanitised Markdown, media players) against markdown-it and DOMPurify alone; a 500-item gallery
// (addresses once, names by node and kind) against a plain grid of the same pictures.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web stage
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { StageProbe } from '../../tests/web/e2e/probe/stage';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'stage.ts', false);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('the node stage', () => {
  it('a 1 MB answer; a 500-item gallery', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__stage' in window);
    const r = await page.evaluate(async () => {
      const p = (window as unknown as { __stage: StageProbe }).__stage;
      const para = '## 第 N 节\n这是一段用于测试的正文，包含 **强调**、`代码` 和链接 https://example.org/x 。\n'.repeat(30) + '- 一项\n- 两项\n\n';
      let answer = '';
      for (let i = 0; answer.length < 1_000_000; i++) answer += para.replace('N', String(i));
      const files = Array.from({ length: 500 }, (_, i) => ({ name: `generated_image_${i}.png`, path: `/data/flows/flow_A/artifacts_0101_000000/node_1/p${i}.png` }));
      const text: number[] = [];
      const bare: number[] = [];
      const gallery: number[] = [];
      const grid: number[] = [];
      for (let k = 0; k < 7; k++) {
        text.push(await p.textView(answer));
        bare.push(await p.bareMarkdown(answer));
        gallery.push(await p.gallery({ files }));
        grid.push(await p.plainGrid(files.map((f) => 'asset://localhost/' + encodeURIComponent(f.path))));
      }
      return { bytes: answer.length, text, bare, gallery, grid };
    });
    const f = (x: number) => x.toFixed(1) + ' ms';
    const [t, b, g, p] = [median(r.text), median(r.bare), median(r.gallery), median(r.grid)];
    console.log(`text view ${r.bytes} chars: ${f(t)} vs markdown-it + DOMPurify ${f(b)} (x${(t / b).toFixed(2)})`);
    console.log(`gallery 500 items: ${f(g)} vs plain grid ${f(p)} (x${(g / p).toFixed(2)})`);
    expect(t).toBeGreaterThan(0);
    await context.close();
  });
});
