// The one sanitiser and Markdown renderer of the interface, in Chromium's own parser: hostile
// markup put into a live page after sanitising runs nothing and leaves nothing that could run,
// load a document or post a form; ordinary formatting stays.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './harness';
import { buildProbe } from './probe/build.mjs';

let browser: Browser;
let page: Page;

beforeAll(async () => {
  const dir = await buildProbe('safe_html.ts');
  const script = readFileSync(join(dir, 'assets/probe.js'), 'utf8');
  rmSync(dir, { recursive: true, force: true });
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body><div id="box"></div></body></html>');
  await page.addScriptTag({ content: script, type: 'module' });
  await page.waitForFunction(() => 'safeHtml' in window);
}, 60_000);

afterAll(async () => {
  await browser?.close();
});

const HOSTILE = [
  '<img src=x onerror="window.__ran.push(1)">',
  '<iframe srcdoc="<script>parent.__ran.push(1)</script>"></iframe>',
  '<script>window.__ran.push(1)</script>',
  '<svg><script>window.__ran.push(1)</script></svg>',
  '<svg onload="window.__ran.push(1)"><animate onbegin="window.__ran.push(1)" attributeName=x dur=1s></svg>',
  '<a id=l href="javascript:window.__ran.push(1)">x</a>',
  '<a id=l href="  JaVaScRiPt:window.__ran.push(1)">x</a>',
  '<a id=l href="java&#x09;script:window.__ran.push(1)">x</a>',
  '<a id=l href="data:text/html,<script>alert(1)</script>">x</a>',
  '<object data="x.swf"></object><embed src="x.swf">',
  '<form action="https://evil.example"><button formaction="javascript:window.__ran.push(1)">go</button></form>',
  '<base href="https://evil.example/">',
  '<meta http-equiv="refresh" content="0;url=javascript:window.__ran.push(1)">',
  '<style>@import "x.css"; body{background:red}</style><p style="background:url(x)">s</p>',
  '<link rel="stylesheet" href="x.css">',
  '<math><mtext><table><mglyph><style><img src=x onerror="window.__ran.push(1)">',
  '<noscript><p title="</noscript><img src=x onerror=window.__ran.push(1)>">',
  '<template><img src=x onerror="window.__ran.push(1)"></template>',
  '<details open ontoggle="window.__ran.push(1)">d</details>',
  '<svg><a href="javascript:window.__ran.push(1)"><text y=20>x</text></a></svg>',
  '<img src="x" srcset="javascript:1 1x" onload="window.__ran.push(1)">',
  '<video><source onerror="window.__ran.push(1)"></video>',
  '<x onclick="window.__ran.push(1)" id=l>x</x>',
];

// Sanitises (or renders) each input, puts it into the page, clicks its links, and reports what ran
// and what dangerous pieces are left.
async function probe(inputs: string[], how: 'html' | 'markdown') {
  return page.evaluate(
    async ({ inputs, how }) => {
      const lib = (window as unknown as { safeHtml: { sanitizeHtml(s: string): string; renderMarkdown(s: string): string } }).safeHtml;
      const w = window as unknown as { __ran: unknown[] };
      const box = document.getElementById('box')!;
      const out: { input: string; ran: number; left: string[] }[] = [];
      for (const input of inputs) {
        w.__ran = [];
        box.innerHTML = how === 'html' ? lib.sanitizeHtml(input) : lib.renderMarkdown(input);
        for (const a of box.querySelectorAll('a, [id=l]')) (a as HTMLElement).click?.();
        await new Promise((r) => setTimeout(r, 50));
        const left: string[] = [];
        for (const el of box.querySelectorAll('script, iframe, frame, object, embed, form, base, meta, link, style, template, noscript')) left.push(el.tagName.toLowerCase());
        for (const el of box.querySelectorAll('*')) {
          for (const a of el.getAttributeNames()) {
            const v = (el.getAttribute(a) ?? '').replace(/[\u0000-\u0020]/g, '');
            if (a.startsWith('on') || a === 'srcdoc' || a === 'style' || a === 'formaction') left.push(`${el.tagName.toLowerCase()}[${a}]`);
            if (/^(javascript|vbscript|data:text\/html)/i.test(v)) left.push(`${a}=${v}`);
          }
        }
        out.push({ input, ran: w.__ran.length, left });
      }
      box.innerHTML = '';
      return out;
    },
    { inputs, how },
  );
}

describe('sanitizeHtml in Chromium', () => {
  it('hostile markup runs nothing and leaves nothing that could run', async () => {
    const results = await probe(HOSTILE, 'html');
    expect(results.filter((r) => r.ran > 0 || r.left.length > 0)).toEqual([]);
  });

  it('keeps formatting, tables, images and links, which open outside the window', async () => {
    const out = await page.evaluate(() =>
      (window as unknown as { safeHtml: { sanitizeHtml(s: string): string } }).safeHtml.sanitizeHtml(
        '<h2>T</h2><p><b>b</b> <em>e</em></p><table><tr><td>1</td></tr></table><img src="asset://a.png" alt="a"><a href="https://example.com/x">l</a>',
      ),
    );
    expect(out).toBe(
      '<h2>T</h2><p><b>b</b> <em>e</em></p><table><tbody><tr><td>1</td></tr></tbody></table><img src="asset://a.png" alt="a"><a href="https://example.com/x" target="_blank" rel="noopener noreferrer">l</a>',
    );
  });

  it('takes the pages own hooks and global names away', async () => {
    const out = await page.evaluate(() =>
      (window as unknown as { safeHtml: { sanitizeHtml(s: string): string } }).safeHtml.sanitizeHtml('<div data-bridge="ok" id="cookie" class="c">x</div><img name="getElementById">'),
    );
    expect(out).not.toContain('data-bridge');
    expect(out).toBe('<div class="c" id="user-content-cookie">x</div><img name="user-content-getElementById">');
  });
});

describe('remote pictures in Chromium', () => {
  it('become placeholders, whatever the spelling; a click asks the backend for the public picture', async () => {
    const out = await page.evaluate(async () => {
      const lib = (window as unknown as { safeHtml: { sanitizeHtml(s: string): string; renderMarkdown(s: string): string } }).safeHtml;
      // The shell's global, standing in: the calls a click makes, and the address of the file.
      const asked: unknown[] = [];
      (window as unknown as { __ORBITANE__: unknown }).__ORBITANE__ = {
        core: {
          invoke: async (cmd: string, args: Record<string, unknown>) => {
            asked.push(cmd === 'fs_download_file' ? [cmd, args.url, args.publicOnly, args.mediaOnly] : cmd);
            return cmd === 'plugin:path|resolve_directory' ? '/tmp/' : null;
          },
          convertFileSrc: () => 'data:image/gif;base64,R0lGODlhAQABAAAAACw=',
        },
      };
      const box = document.getElementById('box')!;
      box.innerHTML =
        lib.renderMarkdown('![a](http://127.0.0.1:9/a.png) ![v](https://h.test/c.mp4)') +
        lib.sanitizeHtml('<img src="\\\\h.test\\b.png"><img src="//h.test/d.png" srcset="http://h.test/e.png 2x"><video src="HTTP://h.test/v.webm" poster="http://h.test/p.png"></video><img src="asset://localhost/%2Fx.png"><img src="data:image/png;base64,AA==">');
      const holds = [...box.querySelectorAll<HTMLElement>('.ob-remote-media')];
      const before = { holds: holds.map((h) => [h.dataset.remoteSrc, h.dataset.remoteKind]), imgs: [...box.querySelectorAll('img')].map((i) => i.getAttribute('src')) };
      holds[0].click();
      await new Promise((r) => setTimeout(r, 50));
      delete (window as unknown as { __ORBITANE__?: unknown }).__ORBITANE__;
      const after = { asked, loaded: box.querySelector('img[src^="data:image/gif"]') !== null, left: box.querySelectorAll('.ob-remote-media').length };
      box.innerHTML = '';
      return { before, after };
    });
    expect(out.before.holds).toEqual([
      ['http://127.0.0.1:9/a.png', 'img'],
      ['https://h.test/c.mp4', 'video'],
      ['http://h.test/b.png', 'img'],
      ['http://h.test/d.png', 'img'],
      ['http://h.test/v.webm', 'video'],
    ]);
    expect(out.before.imgs).toEqual(['asset://localhost/%2Fx.png', 'data:image/png;base64,AA==']);
    expect(out.after).toEqual({ asked: ['plugin:path|resolve_directory', ['fs_download_file', 'http://127.0.0.1:9/a.png', true, true]], loaded: true, left: 4 });
  });

  it('a very large answer renders its first part with counts', async () => {
    const out = await page.evaluate(() => {
      const lib = (window as unknown as { safeHtml: { renderMarkdown(s: string): string } }).safeHtml;
      const rows = ['| a | b |', '|---|---|', ...Array.from({ length: 20000 }, (_, i) => `| ${i} | v |`)].join('\n');
      const html = lib.renderMarkdown('x'.repeat(10 << 20) + '\n\n' + rows + '\n\n尾');
      return { size: html.length, rows: (html.match(/<tr>/g) ?? []).length, text: html.replace(/<[^>]+>/g, '') };
    });
    expect(out.size).toBeLessThan(100_000);
    expect(out.rows).toBe(201);
    expect(out.text).toContain('此行共 10485760 个字符');
    expect(out.text).toContain('表格共 20000 行，仅显示前 200 行');
    expect(out.text).toContain('尾');
  });
});

describe('renderMarkdown in Chromium', () => {
  it('renders formatting, detects links and keeps single line breaks', async () => {
    const out = await page.evaluate(() =>
      (window as unknown as { safeHtml: { renderMarkdown(s: string): string } }).safeHtml.renderMarkdown('**bold** and `code`\nnext https://example.com'),
    );
    expect(out).toContain('<strong>bold</strong> and <code>code</code><br>');
    expect(out).toContain('<a href="https://example.com" target="_blank" rel="noopener noreferrer">https://example.com</a>');
  });

  it('shows raw HTML as text and drops script links', async () => {
    const md = ['<img src=x onerror=window.__ran.push(1)>', '[x](javascript:window.__ran.push(1))', '![i](javascript:window.__ran.push(1))', '<iframe srcdoc="<script>parent.__ran.push(1)</script>">'];
    const results = await probe(md, 'markdown');
    expect(results.filter((r) => r.ran > 0 || r.left.length > 0)).toEqual([]);
    const text = await page.evaluate(() =>
      (window as unknown as { safeHtml: { renderMarkdown(s: string): string } }).safeHtml.renderMarkdown('<b onclick=x>hi</b>'),
    );
    expect(text).toContain('&lt;b onclick=x&gt;hi&lt;/b&gt;');
  });
});

const SAMPLES = [
  '# 标题\n\n第一段 **强调** 与 `代码`，链接 https://example.org/a 。\n第二行\n\n- 一项\n- 两项\n\n  续写\n- 三项\n\n1. 甲\n2. 乙\n\n> 引用\n继续\n\n结尾',
  'text\n#hashtag\nmore\n\n段落\n---\n下一段\n===\n',
  '| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n后文\n\n```js\nconst x = 1;\n\n\nconsole.log(x);\n```\n\n```\nunclosed fence\n\nstill code',
  '前言\r\n\r\n## 二\r\n正文\r\n\r\n* a\r\n* b\r\n',
  'a\n\n<img src=x onerror="window.__ran.push(1)">\n\n[x](javascript:window.__ran.push(1))\n\n<script>window.__ran.push(1)</script>\n\nb',
];
type Streamed = { html: string; whole: string; pieces: number; kept: boolean };

// Each sample streamed `step` characters at a time: the last pieces joined, the whole text
// rendered at once, how many pieces closed, and whether each closed piece stayed as it was.
const stream = (texts: string[], step: number) =>
  page.evaluate(
    ([texts, step]) => {
      const lib = (window as unknown as { safeHtml: { renderMarkdown(s: string): string; MarkdownStream: new () => { update(t: string): { closed: readonly string[]; open: string } } } }).safeHtml;
      return texts.map((text) => {
        const s = new lib.MarkdownStream();
        let out = { closed: [] as readonly string[], open: '' };
        let kept = true;
        for (let at = step; ; at += step) {
          const before = [...out.closed];
          out = s.update(text.slice(0, Math.min(at, text.length)));
          kept &&= before.every((p, i) => out.closed[i] === p);
          if (at >= text.length) break;
        }
        return { html: out.closed.join('') + out.open, whole: lib.renderMarkdown(text), pieces: out.closed.length, kept };
      });
    },
    [texts, step] as const,
  ) as Promise<Streamed[]>;

describe('streamed Markdown in Chromium', () => {
  it('adds up to the whole text rendered at once in any cut, keeps closed pieces, and sanitises every piece', async () => {
    for (const step of [1, 2, 7, 40, 10_000]) {
      const out = await stream(SAMPLES, step);
      for (const [k, r] of out.entries()) {
        expect(r.html, `sample ${k}, ${step} at a time`).toBe(r.whole);
        expect(r.kept).toBe(true);
      }
      if (step === 1) expect(out[0].pieces).toBeGreaterThan(3);
    }
    const hostile = (await stream([SAMPLES[4]], 1))[0].html;
    expect(hostile).not.toMatch(/<(img|script)\b|href="javascript:/i);
  });

  it('keeps a link to a reference defined further down as text, starts over on a text that does not continue, renders a very large text whole', async () => {
    const [refs] = await stream(['see [the docs][d] and [x]\n\n[d]: https://example.org/docs\n\n[x]\n\n[x]: https://example.org/x\n'], 5);
    expect(refs.html).toContain('href="https://example.org/docs"');
    expect(refs.html).toContain('<p>see <a');
    expect(refs.html).toContain('and [x]</p>');
    const out = await page.evaluate(() => {
      const lib = (window as unknown as { safeHtml: { renderMarkdown(s: string): string; MarkdownStream: new () => { update(t: string): { closed: readonly string[]; open: string } } } }).safeHtml;
      const s = new lib.MarkdownStream();
      s.update('# 一\n\n段落\n\n尾');
      const again = s.update('别的\n\n内容');
      const huge = 'x'.repeat(50) + '\n\n' + 'y'.repeat(250_000);
      const whole = s.update(huge);
      return { again: again.closed.join('') + again.open, againWhole: lib.renderMarkdown('别的\n\n内容'), hugeClosed: whole.closed.length, huge: whole.open === lib.renderMarkdown(huge), note: whole.open.includes('完整内容见输出文件') };
    });
    expect(out.again).toBe(out.againWhole);
    expect([out.hugeClosed, out.huge, out.note]).toEqual([0, true, true]);
  });
});
