// PDF documents from Markdown or a document tree, in one of the themes, with a Chinese font when
// one can be found.
import fontkit from '@pdf-lib/fontkit';
import { PDFDocument, rgb as pdfRgb, StandardFonts, type PDFFont, type PDFImage, type PDFPage } from 'pdf-lib';
import { errorText } from '../parsers/deps';
import { renderChartBlocks } from './charts';
import type { ExportHost } from './host';
import { fitInto, ImageTimeout, loadImage } from './images';
import { pdfTheme, type PdfTheme } from './pdf_themes';
import { guarded, KINDS, saveExport } from './save';
import { markdownToTree, titleFor, type Block, type DocTree } from './tree';
import { rgb } from './word_templates';

export const PDF_DEFAULT_NAME = '导出文档.pdf';
const FAIL = '[PdfExportService] AST 导出失败:';
export const NO_CJK_FONT = '[PdfRenderer] 未找到中文字体，将使用 StandardFonts（仅支持英文）';
export const UNSUPPORTED_IMAGE = '不支持的图片格式（仅支持 PNG/JPG）';

export const LOCAL_FONT_NAMES = ['SimHei', 'FangSong', 'KaiTi', 'Heiti SC', 'Microsoft YaHei'];
export const SERVED_FONTS = ['/fonts/cjk-sans.ttf'];

const A4: [number, number] = [595.28, 841.89];

const color = (hex: string) => {
  const [r, g, b] = rgb(hex);
  return pdfRgb(r / 255, g / 255, b / 255);
};

const isCollection = (b: Uint8Array) => b[0] === 0x74 && b[1] === 0x74 && b[2] === 0x63 && b[3] === 0x66;

// The bytes of a Chinese font: one installed on the system (collections skipped), else one the
// interface serves; null when there is none.
async function findCjkFont(host: ExportHost): Promise<Uint8Array | null> {
  if (host.localFonts) {
    try {
      const fonts = await host.localFonts();
      for (const name of LOCAL_FONT_NAMES) {
        const f = fonts.find((x) => x.family === name || x.fullName === name || x.postscriptName === name);
        if (!f) continue;
        const b = new Uint8Array(await (await f.blob()).arrayBuffer());
        if (!isCollection(b)) return b;
      }
    } catch (e) {
      host.log.warn('local fonts unavailable: ' + errorText(e));
    }
  }
  for (const url of SERVED_FONTS) {
    try {
      const r = await host.fetch(url);
      if (!r.ok) continue;
      const b = new Uint8Array(await r.arrayBuffer());
      if (b.length > 12 && !isCollection(b)) return b;
    } catch {
      // The next one.
    }
  }
  return null;
}

// One font file per host: fetched once, embedded (as a subset) in every document.
const fontCache = new WeakMap<ExportHost, Promise<Uint8Array | null>>();
function cjkFont(host: ExportHost): Promise<Uint8Array | null> {
  let p = fontCache.get(host);
  if (!p) {
    p = findCjkFont(host);
    fontCache.set(host, p);
  }
  return p;
}

// Fonts tried in order for each character: the Chinese font first, the standard font for what
// it lacks (the packed font has no Latin letters).
class Face {
  private readonly sets: Set<number>[];

  constructor(private readonly fonts: PDFFont[]) {
    this.sets = fonts.map((f) => new Set(f.getCharacterSet()));
  }

  private pick(cp: number): number {
    return this.sets.findIndex((s) => s.has(cp));
  }

  // The text with characters no font can draw replaced.
  clean(text: string): string {
    let out = '';
    for (const ch of text.replace(/\t/g, '    ')) {
      const cp = ch.codePointAt(0)!;
      if (ch === '\n' || this.pick(cp) >= 0) out += ch;
      else if (cp > 0xffff) continue;
      else out += /\s/.test(ch) ? ' ' : '?';
    }
    return out;
  }

  // Runs of a cleaned text by font.
  private runs(text: string): [PDFFont, string][] {
    const out: [PDFFont, string][] = [];
    let cur = -1;
    for (const ch of text) {
      const i = Math.max(0, this.pick(ch.codePointAt(0)!));
      if (i === cur) out[out.length - 1][1] += ch;
      else out.push([this.fonts[i], ch]);
      cur = i;
    }
    return out;
  }

  width(text: string, size: number): number {
    let w = 0;
    for (const [f, t] of this.runs(text)) w += f.widthOfTextAtSize(t, size);
    return w;
  }

  draw(page: PDFPage, text: string, o: { x: number; y: number; size: number; color: ReturnType<typeof pdfRgb> }): void {
    let x = o.x;
    for (const [font, t] of this.runs(text)) {
      page.drawText(t, { x, y: o.y, size: o.size, font, color: o.color });
      x += font.widthOfTextAtSize(t, o.size);
    }
  }
}

interface Fonts {
  regular: Face;
  bold: Face;
  code: Face;
}

export interface PdfOptions {
  cover?: boolean;
  date?: Date;
}

class Layout {
  page!: PDFPage;
  y = 0;
  readonly pages: PDFPage[] = [];
  readonly width: number;

  constructor(
    readonly doc: PDFDocument,
    readonly t: PdfTheme,
    readonly fonts: Fonts,
  ) {
    this.width = A4[0] - t.margins.left - t.margins.right;
  }

  newPage(): void {
    this.page = this.doc.addPage(A4);
    this.pages.push(this.page);
    this.y = A4[1] - this.t.margins.top;
  }

  // Starts a new page when `h` more points would cross the bottom margin.
  ensure(h: number): void {
    if (this.y - h < this.t.margins.bottom) this.newPage();
  }

  // Lines of at most `width` points; words of Latin text stay whole when they fit.
  wrap(text: string, font: Face, size: number, width: number): string[] {
    const lines: string[] = [];
    for (const para of font.clean(text).split('\n')) {
      const pieces = para.match(/[A-Za-z0-9_.,;:!?'"()\-]+|\s+|./gu) ?? [''];
      let line = '';
      let w = 0;
      for (const piece of pieces) {
        const pw = font.width(piece, size);
        if (w + pw <= width || !line) {
          if (pw > width) {
            for (const ch of piece) {
              const cw = font.width(ch, size);
              if (w + cw > width && line) {
                lines.push(line);
                line = '';
                w = 0;
              }
              line += ch;
              w += cw;
            }
          } else {
            line += piece;
            w += pw;
          }
        } else {
          lines.push(line.trimEnd());
          line = /^\s+$/.test(piece) ? '' : piece;
          w = line ? pw : 0;
        }
      }
      lines.push(line.trimEnd());
    }
    return lines;
  }

  text(text: string, o: { size: number; font?: Face; color?: string; indent?: number; width?: number; after?: number; lineHeight?: number; bar?: string }): void {
    const font = o.font ?? this.fonts.regular;
    const indent = o.indent ?? 0;
    const lh = o.size * (o.lineHeight ?? this.t.lineHeight);
    const lines = this.wrap(text, font, o.size, (o.width ?? this.width) - indent);
    for (const line of lines) {
      this.ensure(lh);
      this.y -= lh;
      if (o.bar) this.page.drawRectangle({ x: this.t.margins.left + indent - 10, y: this.y - o.size * 0.3, width: 3, height: lh, color: color(o.bar) });
      if (line) font.draw(this.page, line, { x: this.t.margins.left + indent, y: this.y, size: o.size, color: color(o.color ?? this.t.colors.text) });
    }
    this.y -= o.after ?? 0;
  }
}

async function embedFonts(doc: PDFDocument, host: ExportHost): Promise<Fonts> {
  const bytes = await cjkFont(host);
  let cjk: PDFFont | null = null;
  if (bytes) {
    try {
      doc.registerFontkit(fontkit);
      cjk = await doc.embedFont(bytes, { subset: true });
    } catch (e) {
      host.log.warn('font unusable: ' + errorText(e));
    }
  }
  if (!cjk) host.log.warn(NO_CJK_FONT);
  const stack = async (name: StandardFonts) => new Face([...(cjk ? [cjk] : []), await doc.embedFont(name)]);
  return { regular: await stack(StandardFonts.Helvetica), bold: await stack(StandardFonts.HelveticaBold), code: await stack(StandardFonts.Courier) };
}

function drawCover(l: Layout, title: string, date: Date): void {
  const { t, page } = l;
  const [W, H] = A4;
  const c = t.colors;
  const dateText = date.toLocaleDateString('zh-CN');
  const titleSize = t.sizes.title;
  const center = (text: string, size: number, y: number, hex: string, font = l.fonts.bold) => {
    for (const [i, line] of l.wrap(text, font, size, W - 120).entries()) {
      font.draw(page, line, { x: (W - font.width(line, size)) / 2, y: y - i * size * 1.3, size, color: color(hex) });
    }
  };
  const left = (text: string, size: number, x: number, y: number, hex: string, font = l.fonts.bold) => {
    for (const [i, line] of l.wrap(text, font, size, W - x - 60).entries()) font.draw(page, line, { x, y: y - i * size * 1.3, size, color: color(hex) });
  };
  switch (t.cover) {
    case 'centered':
      page.drawRectangle({ x: 60, y: H / 2 + 80, width: W - 120, height: 1.5, color: color(c.primary) });
      center(title, titleSize, H / 2 + 30, c.text);
      page.drawRectangle({ x: 60, y: H / 2 - 40, width: W - 120, height: 1.5, color: color(c.primary) });
      center(dateText, 12, H / 2 - 70, c.muted, l.fonts.regular);
      center(t.brand, 11, 60, c.muted, l.fonts.regular);
      break;
    case 'color_block':
      page.drawRectangle({ x: 0, y: H * 0.45, width: W, height: H * 0.55, color: color(c.primary) });
      left(title, titleSize, 60, H * 0.62, '#FFFFFF');
      left(dateText, 12, 60, H * 0.45 - 40, c.muted, l.fonts.regular);
      left(t.brand, 11, 60, 60, c.muted, l.fonts.regular);
      break;
    case 'minimal':
      center(title, titleSize, H * 0.58, c.text);
      page.drawRectangle({ x: W / 2 - 30, y: H * 0.58 - 40, width: 60, height: 1, color: color(c.primary) });
      center(dateText, 12, H * 0.58 - 70, c.muted, l.fonts.regular);
      center(t.brand, 10, 60, c.muted, l.fonts.regular);
      break;
    case 'side_accent':
      page.drawRectangle({ x: 0, y: 0, width: 36, height: H, color: color(c.primary) });
      page.drawRectangle({ x: 36, y: 0, width: 8, height: H, color: color(c.secondary) });
      left(title, titleSize, 80, H * 0.6, c.text);
      left(dateText, 12, 80, H * 0.6 - 80, c.muted, l.fonts.regular);
      left(t.brand, 11, 80, 60, c.primary, l.fonts.regular);
      break;
    default:
      page.drawRectangle({ x: 0, y: H - 16, width: W, height: 16, color: color(c.primary) });
      page.drawRectangle({ x: 60, y: H * 0.6 + titleSize + 20, width: 80, height: 6, color: color(c.primary) });
      left(title, titleSize, 60, H * 0.6, c.text);
      left(dateText, 12, 60, H * 0.6 - 80, c.muted, l.fonts.regular);
      left(t.brand, 11, 60, 60, c.primary, l.fonts.regular);
  }
}

function drawTable(l: Layout, headers: string[], rows: string[][]): void {
  const { t } = l;
  const cols = Math.max(headers.length, ...rows.map((r) => r.length), 1);
  const size = Math.max(8, t.sizes.body - 2);
  const pad = 4;
  const cw = l.width / cols;
  const lh = size * 1.35;
  const drawRow = (cells: string[], header: boolean, index: number) => {
    const font = header ? l.fonts.bold : l.fonts.regular;
    const wrapped = Array.from({ length: cols }, (_, i) => l.wrap(cells[i] ?? '', font, size, cw - pad * 2));
    const h = Math.max(...wrapped.map((w) => w.length)) * lh + pad * 2;
    l.ensure(h);
    const top = l.y;
    const fill = header ? t.colors.primary : t.stripedTables && index % 2 === 1 ? t.colors.secondary : null;
    if (fill) l.page.drawRectangle({ x: t.margins.left, y: top - h, width: l.width, height: h, color: color(fill) });
    l.page.drawRectangle({ x: t.margins.left, y: top - h, width: l.width, height: h, borderColor: color('#D1D5DB'), borderWidth: 0.5 });
    wrapped.forEach((lines, c) => {
      lines.forEach((line, k) => {
        if (line) font.draw(l.page, line, { x: t.margins.left + c * cw + pad, y: top - pad - (k + 1) * lh + size * 0.3, size, color: color(header ? '#FFFFFF' : t.colors.text) });
      });
    });
    l.y = top - h;
  };
  if (headers.length) drawRow(headers, true, 0);
  rows.forEach((r, i) => drawRow(r, false, i));
  l.y -= t.paragraphSpacing;
}

async function drawImage(l: Layout, doc: PDFDocument, url: string, alt: string, host: ExportHost): Promise<void> {
  let img: PDFImage;
  try {
    const loaded = await loadImage(url, host);
    if (loaded.kind !== 'png' && loaded.kind !== 'jpg') {
      l.text(UNSUPPORTED_IMAGE, { size: l.t.sizes.body, color: '#DC2626', after: l.t.paragraphSpacing });
      return;
    }
    img = loaded.kind === 'png' ? await doc.embedPng(loaded.bytes) : await doc.embedJpg(loaded.bytes);
  } catch (e) {
    const line = e instanceof ImageTimeout ? `⚠ 图片加载超时 (${Math.round(e.ms / 1000)}s)` : '⚠ 图片加载失败: ' + (alt || url.slice(0, 50));
    if (!(e instanceof ImageTimeout)) host.log.warn('image failed: ' + errorText(e));
    l.text(line, { size: l.t.sizes.body, color: '#DC2626', after: l.t.paragraphSpacing });
    return;
  }
  const maxH = A4[1] - l.t.margins.top - l.t.margins.bottom - 30;
  const { width, height } = fitInto(img.width, img.height, l.width, maxH);
  l.ensure(height + 6);
  l.y -= height;
  l.page.drawImage(img, { x: l.t.margins.left + (l.width - width) / 2, y: l.y, width, height });
  l.y -= 6;
  if (alt) l.text(alt, { size: l.t.sizes.body - 2, color: l.t.colors.muted, indent: 0, after: l.t.paragraphSpacing });
  else l.y -= l.t.paragraphSpacing;
}

async function drawBlock(l: Layout, doc: PDFDocument, b: Block, host: ExportHost): Promise<void> {
  const { t } = l;
  const s = t.sizes;
  switch (b.type) {
    case 'heading': {
      const size = b.level === 1 ? s.h1 : b.level === 2 ? s.h2 : s.h3;
      const before = b.level === 1 ? 20 : 12;
      l.ensure(before + size * 1.4 * 2);
      l.y -= before;
      l.text(b.text, { size, font: l.fonts.bold, color: b.level <= 2 ? t.colors.primary : t.colors.text, lineHeight: 1.4, bar: t.accentBar && b.level <= 2 ? t.colors.primary : undefined });
      if (b.level === 1 && t.h1Underline) {
        l.y -= 5;
        l.page.drawRectangle({ x: t.margins.left, y: l.y, width: l.width, height: 1.2, color: color(t.colors.primary) });
      }
      l.y -= 8;
      break;
    }
    case 'paragraph': {
      if (b.role === 'quote') {
        const top = l.y;
        const startPage = l.page;
        l.text(b.text, { size: s.body, color: t.colors.muted, indent: 16 });
        if (t.quoteBorder && l.page === startPage) l.page.drawRectangle({ x: t.margins.left + 4, y: l.y - 4, width: 3, height: top - l.y, color: color(t.colors.primary) });
        l.y -= t.paragraphSpacing;
      } else if (b.role === 'note' || b.role === 'summary') {
        const lines = l.wrap(b.text, l.fonts.regular, s.body, l.width - 20);
        const h = lines.length * s.body * t.lineHeight + 12;
        l.ensure(Math.min(h, 200));
        l.page.drawRectangle({ x: t.margins.left, y: l.y - h, width: l.width, height: h, color: color(t.colors.secondary) });
        l.y -= 6;
        l.text(b.text, { size: s.body, indent: 10, width: l.width - 10 });
        l.y -= 6 + t.paragraphSpacing;
      } else {
        l.text(b.text, { size: s.body, font: b.role === 'code' ? l.fonts.code : l.fonts.regular, after: t.paragraphSpacing });
      }
      break;
    }
    case 'list':
      b.items.forEach((item, i) => {
        const marker = b.ordered ? `${i + 1}.` : '•';
        const lh = s.body * t.lineHeight;
        l.ensure(lh);
        const y0 = l.y;
        const page0 = l.page;
        l.text(item, { size: s.body, indent: 18 });
        const markerText = l.fonts.regular.clean(marker);
        l.fonts.regular.draw(page0, markerText === '?' ? '-' : markerText, { x: t.margins.left + 2, y: y0 - lh, size: s.body, color: color(t.colors.primary) });
      });
      l.y -= t.paragraphSpacing;
      break;
    case 'code': {
      const lh = s.code * 1.45;
      const lines = b.code.split('\n').flatMap((line) => l.wrap(line, l.fonts.code, s.code, l.width - 16));
      if (b.language) l.text(b.language, { size: s.code, font: l.fonts.bold, color: t.colors.primary, lineHeight: 1.6 });
      for (let i = 0; i < lines.length; ) {
        l.ensure(lh + 8);
        const room = Math.max(1, Math.floor((l.y - t.margins.bottom - 8) / lh));
        const chunk = lines.slice(i, i + room);
        const h = chunk.length * lh + 8;
        l.page.drawRectangle({ x: t.margins.left, y: l.y - h, width: l.width, height: h, color: color(t.colors.secondary) });
        l.y -= 4;
        for (const line of chunk) {
          l.y -= lh;
          if (line) l.fonts.code.draw(l.page, line, { x: t.margins.left + 8, y: l.y + s.code * 0.3, size: s.code, color: color(t.colors.text) });
        }
        l.y -= 4;
        i += chunk.length;
      }
      l.y -= t.paragraphSpacing;
      break;
    }
    case 'table':
      drawTable(l, b.headers, b.rows);
      break;
    case 'image':
      await drawImage(l, doc, b.url, b.alt, host);
      break;
    case 'chart':
      l.text('📊 ' + (b.chartTitle || 'Chart'), { size: s.body + 1, font: l.fonts.bold, color: t.colors.primary, after: 4 });
      drawTable(l, ['类别', ...b.chartData.datasets.map((d) => d.label)], b.chartData.labels.map((lab, i) => [lab, ...b.chartData.datasets.map((d) => String(d.data[i] ?? ''))]));
      break;
  }
  if (b.slideBreak === 'after') {
    l.ensure(12);
    l.y -= 6;
    l.page.drawRectangle({ x: t.margins.left, y: l.y, width: l.width, height: 0.8, color: color('#D1D5DB') });
    l.y -= 6;
  }
}

// The bytes of a document tree as a PDF file.
export async function pdfBytes(tree: DocTree, themeId: string | undefined, themeColor: string | null | undefined, host: ExportHost, options: PdfOptions = {}): Promise<Uint8Array> {
  const t = pdfTheme(themeId, themeColor);
  const doc = await PDFDocument.create();
  const title = tree.meta.title;
  doc.setTitle(title);
  doc.setCreator(t.brand);
  doc.setProducer(t.brand);
  doc.setLanguage(tree.meta.language);
  const fonts = await embedFonts(doc, host);
  const l = new Layout(doc, t, fonts);
  const cover = options.cover !== false;
  if (cover) {
    l.newPage();
    drawCover(l, title, options.date ?? new Date());
  }
  const coverPage = cover ? l.page : null;
  l.newPage();
  if (!cover) l.text(title, { size: t.sizes.title, font: fonts.bold, color: t.colors.primary, lineHeight: 1.3, after: 16 });
  for (const b of tree.blocks) await drawBlock(l, doc, b, host);
  if (t.pageNumbers) {
    const content = l.pages.filter((p) => p !== coverPage);
    content.forEach((p, i) => {
      const label = `${i + 1} / ${content.length}`;
      const size = 9;
      fonts.regular.draw(p, label, { x: (A4[0] - fonts.regular.width(label, size)) / 2, y: t.margins.bottom / 2, size, color: color(t.colors.muted) });
    });
  }
  return doc.save();
}

export function createPdfExporter(host: ExportHost) {
  const save = (data: Uint8Array, fileName: string | undefined, folder?: string | null) => saveExport(host, { data, fileName, defaultName: PDF_DEFAULT_NAME, kind: KINDS.pdf, folder });
  return {
    exportFromMarkdown(markdown: string, fileName = PDF_DEFAULT_NAME, themeId = 'simple', themeColor?: string | null, folder?: string | null, options: PdfOptions = {}): Promise<string | null> {
      return guarded(host, FAIL, async () => {
        const drawn = await renderChartBlocks(String(markdown ?? ''), host);
        const tree = markdownToTree(drawn, { log: (line) => host.log.warn(line) });
        tree.meta.title = titleFor(tree, fileName, PDF_DEFAULT_NAME);
        return save(await pdfBytes(tree, themeId, themeColor, host, options), fileName, folder);
      });
    },
    exportFromAST(tree: DocTree, fileName = PDF_DEFAULT_NAME, themeId = 'simple', themeColor?: string | null, folder?: string | null, options: PdfOptions = {}): Promise<string | null> {
      return guarded(host, FAIL, async () => save(await pdfBytes(tree, themeId, themeColor, host, options), fileName, folder));
    },
  };
}
export type PdfExporter = ReturnType<typeof createPdfExporter>;
