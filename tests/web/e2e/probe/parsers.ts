// The document parsers at the test's hand, over the program's files and commands as a window
// has them: the PDF reader in its worker, scanned pages drawn on a canvas and read by OCR.
import { invoke } from '../../../../web/pages/runtime/bridge';
import { documentFiles as files } from '../../../../web/entries/flow_services';
import { PdfParser, loadPdfJs } from '../../../../web/flow/parsers/pdf';
import { applyRoundedCorners, compressImage } from '../../../../web/flow/parsers/images';

// A picture of `width` × `height` (a colour gradient), as PNG.
async function picture(width: number, height: number): Promise<Blob> {
  const c = new OffscreenCanvas(width, height);
  const ctx = c.getContext('2d')!;
  const g = ctx.createLinearGradient(0, 0, width, height);
  g.addColorStop(0, '#1e88e5');
  g.addColorStop(1, '#fdd835');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, width, height);
  return c.convertToBlob({ type: 'image/png' });
}
const sizeOf = async (b: Blob) => {
  const bm = await createImageBitmap(b);
  return { width: bm.width, height: bm.height };
};
// The alpha of pixel (x, y).
async function alphaAt(data: Uint8Array, x: number, y: number): Promise<number> {
  const bm = await createImageBitmap(new Blob([data as BlobPart]));
  const ctx = new OffscreenCanvas(bm.width, bm.height).getContext('2d')!;
  ctx.drawImage(bm, 0, 0);
  return ctx.getImageData(x, y, 1, 1).data[3];
}

const api = {
  pdf: (path: string) => new PdfParser({ invoke, files }).parse(path),
  async compress(width: number, height: number) {
    const input = await picture(width, height);
    const out = await compressImage(input);
    return { ...(await sizeOf(out)), smaller: out.size < input.size, type: out.type };
  },
  async roundIcon(source: string, target: string) {
    await files.writeFile(source, new Uint8Array(await (await picture(400, 300)).arrayBuffer()));
    await applyRoundedCorners(files, source, target);
    const icon = await files.readFile(target);
    return { ...(await sizeOf(new Blob([icon as BlobPart]))), corner: await alphaAt(icon, 0, 0), centre: await alphaAt(icon, 128, 128) };
  },
  inWorker: async () => !!(await loadPdfJs()).GlobalWorkerOptions.workerPort,
};
export type ParsersProbe = typeof api;
(window as unknown as { __parsers: ParsersProbe }).__parsers = api;
