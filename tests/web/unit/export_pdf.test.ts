// PDF export with the Chinese font the interface packs, drawn by a real PDF rasteriser: glyphs must
// come out as their own shapes, not as the empty boxes of a missing font.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PDFDocument } from 'pdf-lib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { packCjkFont } from '../../../web/build/cjk_font.mjs';
import { createExporters, NO_CJK_FONT, pdfTheme, SERVED_FONTS } from '../../../web/flow/export';
import { memoryHost } from './support/export_host';

let dir: string;
let font: Uint8Array;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'orbitane-pdf-'));
  expect(await packCjkFont(join(dir, 'cjk.ttf'))).toBe(true);
  font = new Uint8Array(readFileSync(join(dir, 'cjk.ttf')));
}, 60_000);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// A host whose interface serves the packed font.
const withFont = () =>
  memoryHost({
    fetch: async (url) => (SERVED_FONTS.includes(url) ? new Response(font as BlobPart) : new Response('missing', { status: 404 })),
  });

async function exportPdf(markdown: string, host = withFont(), name = 'x.pdf', theme?: string) {
  const path = await createExporters(host).pdf.exportFromMarkdown(markdown, name, theme, null, '/o', { cover: false });
  expect(path).toBe('/o/' + name);
  return host.files.get(path!)!;
}

// Page 1 as 8-bit grey pixels at 144 dpi.
function rasterise(pdf: Uint8Array, tag: string): { w: number; h: number; px: Uint8Array } {
  const file = join(dir, tag + '.pdf');
  writeFileSync(file, pdf);
  execFileSync('pdftoppm', ['-gray', '-r', '144', '-f', '1', '-l', '1', file, join(dir, tag)]);
  const pgm = readFileSync(join(dir, tag + '-1.pgm'));
  const head = pgm.subarray(0, 40).toString('latin1').match(/^P5\s+(\d+)\s+(\d+)\s+255\s/)!;
  return { w: Number(head[1]), h: Number(head[2]), px: new Uint8Array(pgm.subarray(head[0].length)) };
}

// Rows and columns with ink in a band of the page.
function ink(img: { w: number; h: number; px: Uint8Array }, top: number, bottom: number) {
  const rows = new Set<number>();
  const cols = new Set<number>();
  for (let y = top; y < bottom; y++) for (let x = 0; x < img.w; x++) if (img.px[y * img.w + x] < 128) (rows.add(y), cols.add(x));
  return { rows: rows.size, cols: cols.size };
}

const pdftotext = (pdf: Uint8Array, tag: string, page: number) => {
  const file = join(dir, tag + '.pdf');
  writeFileSync(file, pdf);
  return execFileSync('pdftotext', ['-f', String(page), '-l', String(page), '-layout', file, '-'], { encoding: 'utf8' });
};

// Each export parses the 2.8 MB font and each picture is drawn by a program: seconds, not the
// default limit, on a busy machine.
describe('PDF', { timeout: 30_000 }, () => {
  it('draws Chinese glyphs with their shapes', async () => {
    const flat = rasterise(await exportPdf('一一一一一一一一\n'), 'flat');
    const tall = rasterise(await exportPdf('丨丨丨丨丨丨丨丨\n'), 'tall');
    // The title sits above, the page number far below: the band holds the paragraph only.
    const band = [Math.round(flat.h * 0.12), Math.round(flat.h * 0.2)] as const;
    const a = ink(flat, ...band);
    const b = ink(tall, ...band);
    expect(a.rows).toBeGreaterThan(0);
    expect(b.rows).toBeGreaterThan(a.rows * 3);
    expect(a.cols).toBeGreaterThan(b.cols * 3);
  });

  it('writes the title, breaks pages at the bottom margin and numbers the content pages', async () => {
    const host = withFont();
    const md = '# 报告标题\n\n' + Array.from({ length: 80 }, (_, i) => `## 第${i + 1}节\n\n中文段落内容，用于测试分页。`).join('\n\n');
    const path = await createExporters(host).pdf.exportFromMarkdown(md, undefined, 'formal', null, '/o');
    const bytes = host.files.get(path!)!;
    const doc = await PDFDocument.load(bytes);
    expect(doc.getTitle()).toBe('报告标题');
    const pages = doc.getPageCount();
    expect(pages).toBeGreaterThan(3);
    // The cover is page 1 and is not counted.
    expect(pdftotext(bytes, 'numbers', 1)).toContain('报告标题');
    expect(pdftotext(bytes, 'numbers', 2)).toContain(`1 / ${pages - 1}`);
    expect(pdftotext(bytes, 'numbers', pages)).toContain(`${pages - 1} / ${pages - 1}`);
  });

  it('still writes a file with the standard fonts when no Chinese font is found', async () => {
    const host = memoryHost({ fetch: async () => new Response('missing', { status: 404 }) });
    const bytes = await exportPdf('# Title 中文\n\nplain text and 中文\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```', host, 'plain.pdf');
    expect(host.lines).toContain('warn ' + NO_CJK_FONT);
    expect(pdftotext(bytes, 'plain', 1)).toContain('plain text and ??');
  });

  it('maps template ids to themes and takes a given colour as primary', () => {
    expect(pdfTheme('business_modern_v1').id).toBe('modern');
    expect(pdfTheme('business_strict_v1').id).toBe('formal');
    expect(pdfTheme('edu_v1').id).toBe('simple');
    expect(pdfTheme('nope').id).toBe('simple');
    expect(pdfTheme('elegant', '#123456').colors.primary).toBe('#123456');
    expect(pdfTheme('elegant').margins).toEqual({ top: 65, bottom: 55, left: 65, right: 65 });
  });
});
