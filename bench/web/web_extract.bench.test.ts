// Page extraction in a window of the program (feed, structured data, readable region, news digest
// and whole page, cleaned and ranked) of a news page against one HTML-to-Markdown conversion of
// the same page's body.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web web_extract
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { WebExtractProbe } from '../../tests/web/e2e/probe/web_extract';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'web_extract.ts', false);

function page(): string {
  const links = Array.from({ length: 300 }, (_, i) => `<li><a href="/news/2024/${i}.html">今日要闻第${i}条：城市交通出现新变化</a></li>`).join('');
  const body = Array.from({ length: 400 }, (_, i) => `<p>这是第 ${i} 段正文，讲述了一件事情的经过，其中有<a href="/x/${i}">一个链接</a>和一些说明。</p>`).join('');
  return `<html><head><title>新闻门户</title></head><body><nav>${links}</nav><article><h1>标题</h1>${body}</article><footer>版权所有</footer></body></html>`;
}

describe('page extraction', () => {
  it('against turndown alone', { timeout: 120_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const p = await context.newPage();
    await p.goto(env.ob.page('probe.html', 'main'));
    await p.waitForFunction(() => '__extract' in window);
    const r = await p.evaluate((html) => {
      const x = (window as unknown as { __extract: WebExtractProbe }).__extract;
      const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
      const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const time = (f: () => unknown) => {
        const runs: number[] = [];
        for (let i = 0; i < 9; i++) {
          const t = performance.now();
          f();
          runs.push(performance.now() - t);
        }
        return median(runs);
      };
      const type = x.extractPage(html, 'https://news.example.com/')?.extractionType;
      return { type, extraction: time(() => x.extractPage(html, 'https://news.example.com/')), bare: time(() => x.toMarkdown(body)), kb: html.length / 1024 };
    }, page());
    expect(r.type).toBeTruthy();
    console.log(`extraction of ${r.kb.toFixed(0)} KB: ${r.extraction.toFixed(1)} ms, turndown alone ${r.bare.toFixed(1)} ms, ratio ${(r.extraction / r.bare).toFixed(2)}`);
    await context.close();
  });
});
