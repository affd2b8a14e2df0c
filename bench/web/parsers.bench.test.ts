// Document parsers in Node: PDF text of 50 pages against a bare loop of the same reader (goal
// ≤ 1.3×), and e-book chunking of a 1 MB document against one DOMParser pass over it.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web parsers
import { Window } from 'happy-dom';
import { describe, expect, it } from 'vitest';
import { EpubParser } from '../../web/flow/parsers/epub';
import { loadPdfJs, PdfParser } from '../../web/flow/parsers/pdf';
import { makePdf, makeZip } from '../../tests/web/unit/support/documents';

const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('document parsers', () => {
  it('PDF of 50 pages; e-book chunks of 1 MB', { timeout: 240_000 }, async () => {
    const pages = Array.from({ length: 50 }, (_, p) =>
      Array.from({ length: 40 }, (_, i) => ({ text: `Page ${p} line ${i} with some ordinary body text`, size: i % 13 ? 10 : 16, y: 760 - i * 18 })),
    );
    const pdf = makePdf(pages);
    const parser = new PdfParser({
      invoke: (async () => '') as never,
      files: { readFile: async () => pdf.slice(), writeFile: async () => {}, remove: async () => {}, tempDir: async () => '/tmp' },
    });
    const pdfjs = await loadPdfJs();
    const raw = async () => {
      const doc = await pdfjs.getDocument({ data: pdf.slice(), useSystemFonts: true, isEvalSupported: false, verbosity: 0 }).promise;
      let n = 0;
      for (let i = 1; i <= doc.numPages; i++) n += (await (await doc.getPage(i)).getTextContent()).items.length;
      await doc.destroy();
      return n;
    };
    const ours: number[] = [];
    const bare: number[] = [];
    for (let k = 0; k < 7; k++) {
      let t = performance.now();
      expect(await parser.parse('/b.pdf')).toContain('--- Page 50 ---');
      ours.push(performance.now() - t);
      t = performance.now();
      expect(await raw()).toBeGreaterThan(0);
      bare.push(performance.now() - t);
    }
    const [po, pb] = [median(ours), median(bare)];
    console.log(`pdf 50 pages: parse ${po.toFixed(1)} ms, bare reader loop ${pb.toFixed(1)} ms, ratio ${(po / pb).toFixed(2)}`);

    globalThis.DOMParser ??= new Window().DOMParser as unknown as typeof DOMParser;
    let body = '';
    for (let i = 0; body.length < 1_000_000; i++) body += `<h2 id="c${i}">第${i}节</h2><p>这是一段用于测试的正文，包含<b>强调</b>和<a href="#c${i}">链接</a>。</p><ul><li>条目 ${i}</li></ul>`;
    const html = `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body>${body}</body></html>`;
    const book = await makeZip({
      'META-INF/container.xml': '<container><rootfiles><rootfile full-path="content.opf"/></rootfiles></container>',
      'content.opf': '<package><manifest><item id="a" href="a.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="a"/></spine></package>',
      'a.xhtml': html,
    });
    const epub = new EpubParser();
    const chunked: number[] = [];
    const parsed: number[] = [];
    for (let k = 0; k < 3; k++) {
      let t = performance.now();
      expect((await epub.parseForVectorDB(book)).length).toBeGreaterThan(1);
      chunked.push(performance.now() - t);
      t = performance.now();
      expect(new DOMParser().parseFromString(html, 'text/html').body.children.length).toBeGreaterThan(0);
      parsed.push(performance.now() - t);
    }
    const [eo, eb] = [median(chunked), median(parsed)];
    console.log(`epub 1 MB: parseForVectorDB ${eo.toFixed(1)} ms, one DOMParser pass ${eb.toFixed(1)} ms, ratio ${(eo / eb).toFixed(2)}`);
  });
});
