// The OCR cleaning and recognition calls, HTML to Markdown, and the PDF text layout over real
// generated files (the reader runs in the test's thread here, in its worker in a page).
import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../../web/flow/parsers/deps';
import { HtmlParser } from '../../../web/flow/parsers/html';
import { cleanOcrText, OcrParser } from '../../../web/flow/parsers/ocr';
import { MAX_PDF_PAGES, PdfParser, structuredText } from '../../../web/flow/parsers/pdf';
import { makePdf, type PdfLine } from './support/documents';

function backend(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return answer(cmd, args);
  }) as unknown as Invoke;
  return { calls, invoke };
}

describe('OCR text cleaning', () => {
  it.each([
    ['中 文 识 别', '中文识别'],
    ['你好 ， 世界 。', '你好，世界。'],
    ['共 12 元，长 3 米，涨 5 %', '共 12元，长 3米，涨 5%'],
    ['a   b\t\tc', 'a b c'],
    ['  第一行  \n\n\n\n  第二行 ', '第一行\n\n第二行'],
    ['１２３４', '1234'],
    ['好！！真的？？是。。', '好！真的？是。'],
  ])('%j → %j', (raw, clean) => expect(cleanOcrText(raw)).toBe(clean));

  it('keeps runs of blanks when the layout is kept', () => {
    expect(cleanOcrText('a    b', { preserveLayout: true })).toBe('a    b');
  });

  it('recognises through the backend, cleaned unless told not to', async () => {
    const b = backend(() => '中 文  text');
    const ocr = new OcrParser({ invoke: b.invoke });
    expect(await ocr.parse('/t/a.png')).toBe('中文 text');
    expect(await ocr.parse('/t/a.png', { cleanText: false })).toBe('中 文  text');
    expect(b.calls[0]).toEqual(['perform_ocr', { imagePath: '/t/a.png' }]);
    const failing = new OcrParser({ invoke: backend(() => Promise.reject('helper gone')).invoke });
    await expect(failing.parse('/x.png')).rejects.toThrow('OCR 识别失败: helper gone');
  });

  it('retries structured recognition three times, waiting longer after a missing file', async () => {
    const waits: number[] = [];
    const b = backend(() => Promise.reject('File not found: /x.png'));
    const ocr = new OcrParser({ invoke: b.invoke, sleep: async (ms) => void waits.push(ms) });
    await expect(ocr.parseStructured('/x.png')).rejects.toThrow('结构化 OCR 识别失败: File not found: /x.png');
    expect(b.calls.length).toBe(3);
    expect(waits).toEqual([300, 600]);

    let n = 0;
    const flaky = backend(() => (++n === 1 ? Promise.reject('busy') : { full_text: '甲 乙', lines: [{ text: '甲 乙', box: [1] }] }));
    const w2: number[] = [];
    const r = await new OcrParser({ invoke: flaky.invoke, sleep: async (ms) => void w2.push(ms) }).parseStructured('/y.png');
    expect(w2).toEqual([100]);
    expect(r).toEqual({ full_text: '甲乙', lines: [{ text: '甲乙', box: [1] }] });
  });
});

describe('HTML to Markdown', () => {
  const html = new HtmlParser();
  it('converts with ATX headings, fences, rules, bullets and emphasis, dropping scripts and styles', () => {
    const md = html.parse(
      '<html><head><title>T</title></head><body><h2>标题</h2><p>a <em>b</em> <strong>c</strong></p><ul><li>x</li></ul><hr><pre><code>let a</code></pre><script>alert(1)</script><style>p{}</style><svg><text>s</text></svg></body></html>',
    );
    expect(md).toBe('## 标题\n\na *b* **c**\n\n-   x\n\n---\n\n```\nlet a\n```');
  });
  it('names a page built only by scripts, and refuses what is not text', () => {
    expect(() => html.parse('<html><body><div id="app"></div><script src="a.js"></script></body></html>')).toThrow('HTML_EMPTY_SPA');
    expect(() => html.parse(42)).toThrow('无效的 HTML 内容');
  });
});

describe('PDF structured text', () => {
  const item = (str: string, size: number, y: number) => ({ str, height: size, transform: [size, 0, 0, size, 20, y] });

  it('marks headings by size against the most frequent size and breaks lines by vertical jumps', () => {
    const text = structuredText([
      item('Big title', 20, 700),
      item('Sub', 15, 670),
      item('Small head', 12, 650),
      item('body one', 10, 635),
      item('continues', 10, 635),
      item('body two', 10, 625),
      item('• point', 10, 600),
      item('after gap', 10, 570),
    ]);
    expect(text).toBe('# Big title\n\n## Sub\n\n### Small head\nbody one continues\nbody two\n\n- point\n\nafter gap');
  });

  it('falls back to the first transform value, then 12, for the size', () => {
    // 24 against a body of 12 (two items without size or position) is a first-level heading.
    expect(structuredText([{ str: 'y' }, { str: 'z' }, { str: 'x', transform: [24, 0, 0, 24, 0, 0] }])).toBe('# y z x');
  });

  function parser(answer: (cmd: string) => unknown, data: Uint8Array) {
    const b = backend(answer);
    const written: string[] = [];
    const removed: string[] = [];
    const p = new PdfParser({
      invoke: b.invoke,
      files: {
        readFile: async () => data,
        writeFile: async (path) => void written.push(path),
        remove: async (path) => void removed.push(path),
        tempDir: async () => '/tmp/t/',
      },
      renderPage: async () => new Uint8Array([0x89, 0x50]),
      now: () => 1700,
    });
    return { p, b, written, removed };
  }

  const body = (n: number): PdfLine[] => Array.from({ length: n }, (_, i) => ({ text: 'Body text line number ' + i, size: 10, y: 700 - i * 12 }));

  it('reads text pages without recognition and recognises near-empty pages', async () => {
    const pdf = makePdf([[{ text: 'Heading', size: 20, y: 760 }, ...body(3)], [{ text: 'x', size: 10, y: 700 }]]);
    const { p, b, written, removed } = parser(() => '扫描 文字', pdf);
    const out = await p.parse('/d/a.pdf');
    expect(out).toBe(
      '--- Page 1 ---\n# Heading\n\nBody text line number 0\nBody text line number 1\nBody text line number 2\n\n' +
        '--- Page 2 ---\n[OCR Result]\n扫描文字\n\n',
    );
    expect(b.calls).toEqual([['perform_ocr', { imagePath: '/tmp/t/ocr_page_1700_2.png' }]]);
    expect(written).toEqual(['/tmp/t/ocr_page_1700_2.png']);
    expect(removed).toEqual(written);
  });

  it('notes a page whose recognition failed', async () => {
    const { p } = parser(() => Promise.reject('no helper'), makePdf([[]]));
    expect(await p.parse('/d/a.pdf')).toBe('--- Page 1 ---\n[OCR Result]\n\n[OCR Failed for this page]\n\n');
  });

  it.each([
    ['a cyclic page tree', () => makePdf([body(5)], { cyclic: true })],
    ['too many pages', () => makePdf(Array.from({ length: MAX_PDF_PAGES * 2 }, () => []))],
    ['bytes that are no PDF', () => new Uint8Array(Buffer.from('hello'))],
  ])('answers the failure text for %s', async (_, make) => {
    const { p, b } = parser(() => 'never', make());
    const started = performance.now();
    await expect(p.parse('/d/bad.pdf')).rejects.toThrow(/^无法解析 PDF 文档: /);
    expect(performance.now() - started).toBeLessThan(20_000);
    expect(b.calls.length).toBeLessThanOrEqual(1);
  });
});
