// PDF documents: structured text per page, with recognition of scanned pages.
import type { PDFDocumentProxy, PDFPageProxy } from 'pdfjs-dist/types/src/display/api';
import { errorText, type Invoke, type ParserFiles } from './deps';
import { OcrParser } from './ocr';

// Beyond this a document is refused: every near-empty page costs a render and a recognition.
export const MAX_PDF_PAGES = 5000;
const BULLETS = ['•', '·', '●', '○', '◆', '▪'];

export interface TextItemLike {
  str: string;
  height?: number;
  transform?: number[];
}

type PdfJs = typeof import('pdfjs-dist/legacy/build/pdf.mjs');

let pdfjsLoaded: Promise<PdfJs> | null = null;
// Rejects when the reader's worker could not be started: the reader would wait for it forever.
let workerFailed: Promise<never> = new Promise<never>(() => {});

// In a page the reader runs in its worker; elsewhere (tests) in the calling thread.
export function loadPdfJs(): Promise<PdfJs> {
  pdfjsLoaded ??= (async () => {
    const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
    if (typeof window !== 'undefined' && typeof Worker !== 'undefined' && !pdfjs.GlobalWorkerOptions.workerPort) {
      const url = (await import('pdfjs-dist/legacy/build/pdf.worker.min.mjs?url')).default;
      const worker = new Worker(url, { type: 'module' });
      workerFailed = new Promise<never>((_, reject) =>
        worker.addEventListener('error', () => {
          // The next document tries a new worker.
          pdfjsLoaded = null;
          pdfjs.GlobalWorkerOptions.workerPort = null;
          reject(new Error('PDF 读取组件未能启动'));
        }),
      );
      workerFailed.catch(() => undefined);
      pdfjs.GlobalWorkerOptions.workerPort = worker;
    }
    return pdfjs;
  })();
  return pdfjsLoaded;
}

const round = (n: number) => Math.round(n * 2) / 2;
const sizeOf = (it: TextItemLike) => round(it.height || it.transform?.[0] || 12);

export function structuredText(items: TextItemLike[]): string {
  const texts = items.filter((it) => it.str !== undefined && it.str !== '');
  const counts = new Map<number, number>();
  for (const it of texts) counts.set(sizeOf(it), (counts.get(sizeOf(it)) ?? 0) + 1);
  let body = 12;
  let best = 0;
  for (const [s, n] of counts) if (n > best) [body, best] = [s, n];

  const lines: string[] = [];
  let line = '';
  let lastSize = body;
  let lastY: number | null = null;
  const finish = () => {
    let l = line.trim();
    if (!l) return;
    if (lastSize >= 1.8 * body) l = '# ' + l;
    else if (lastSize >= 1.4 * body) l = '## ' + l;
    else if (lastSize >= 1.15 * body) l = '### ' + l;
    else if (BULLETS.some((b) => l.startsWith(b))) l = '- ' + l.slice(1).trim();
    lines.push(l);
  };
  for (const it of texts) {
    const y: number = it.transform?.[5] ?? lastY ?? 0;
    const jump = lastY === null ? 0 : Math.abs(y - lastY);
    if (lastY !== null && jump > 0.8 * body) {
      finish();
      if (jump > 1.8 * body) lines.push('');
      line = it.str;
    } else {
      line = line ? line + ' ' + it.str : it.str;
    }
    lastY = y;
    lastSize = sizeOf(it);
  }
  finish();
  return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

// Draws a page at scale 2 and encodes it as PNG.
export async function renderPagePng(page: PDFPageProxy): Promise<Uint8Array> {
  const viewport = page.getViewport({ scale: 2 });
  const canvas = new OffscreenCanvas(Math.ceil(viewport.width), Math.ceil(viewport.height));
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('无法创建画布');
  await page.render({ canvasContext: ctx as unknown as CanvasRenderingContext2D, canvas: canvas as unknown as HTMLCanvasElement, viewport }).promise;
  const blob = await canvas.convertToBlob({ type: 'image/png' });
  return new Uint8Array(await blob.arrayBuffer());
}

export interface PdfDeps {
  invoke: Invoke;
  files: ParserFiles;
  renderPage?: (page: PDFPageProxy) => Promise<Uint8Array>;
  now?: () => number;
}

export class PdfParser {
  private readonly ocr: OcrParser;
  constructor(private readonly deps: PdfDeps) {
    this.ocr = new OcrParser({ invoke: deps.invoke });
  }

  async parse(path: string): Promise<string> {
    let doc: PDFDocumentProxy | null = null;
    try {
      const data = await this.deps.files.readFile(path);
      const pdfjs = await loadPdfJs();
      const task = pdfjs.getDocument({ data, useSystemFonts: true, isEvalSupported: false, verbosity: pdfjs.VerbosityLevel.ERRORS });
      try {
        doc = await Promise.race([task.promise, workerFailed]);
      } catch (e) {
        await task.destroy().catch(() => undefined);
        throw e;
      }
      if (doc.numPages > MAX_PDF_PAGES) throw new Error('页数过多 (' + doc.numPages + ' 页，上限 ' + MAX_PDF_PAGES + ')');
      let out = '';
      for (let n = 1; n <= doc.numPages; n++) {
        const page = await doc.getPage(n);
        const content = await page.getTextContent();
        let text = structuredText(content.items as TextItemLike[]);
        if (text.length < 50) text = await this.recognise(page, n);
        page.cleanup();
        out += '--- Page ' + n + ' ---\n' + text + '\n\n';
      }
      return out;
    } catch (e) {
      throw new Error('无法解析 PDF 文档: ' + errorText(e));
    } finally {
      await doc?.destroy().catch(() => undefined);
    }
  }

  private async recognise(page: PDFPageProxy, n: number): Promise<string> {
    const files = this.deps.files;
    const dir = (await files.tempDir()).replace(/[\\/]+$/, '');
    const path = dir + '/ocr_page_' + (this.deps.now ?? Date.now)() + '_' + n + '.png';
    let written = false;
    try {
      await files.writeFile(path, await (this.deps.renderPage ?? renderPagePng)(page));
      written = true;
      return '[OCR Result]\n' + (await this.ocr.parse(path));
    } catch {
      return '[OCR Result]\n' + '\n[OCR Failed for this page]';
    } finally {
      if (written) await files.remove(path).catch(() => undefined);
    }
  }
}
