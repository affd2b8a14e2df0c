// Image helpers for icons: shrinking large pictures, and the rounded square icon.
import type { ParserFiles } from './deps';

export const MAX_IMAGE_SIDE = 1920;
export const ICON_SIDE = 256;

// The size that fits within `max` on both sides, aspect kept; never enlarged.
export function fitWithin(width: number, height: number, max = MAX_IMAGE_SIDE): { width: number; height: number } {
  const scale = Math.min(1, max / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The centred square of an image: its corner and side.
export function centredSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height);
  return { x: (width - side) / 2, y: (height - side) / 2, side };
}

function canvas2d(width: number, height: number): { canvas: OffscreenCanvas; ctx: OffscreenCanvasRenderingContext2D } {
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('无法创建画布');
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  return { canvas, ctx };
}

const asBlob = (data: Uint8Array | Blob) => (data instanceof Blob ? data : new Blob([data as BlobPart]));

// Shrinks an image to at most 1920 pixels a side as PNG; the input is kept when that is not
// smaller or anything fails.
export async function compressImage(data: Uint8Array | Blob): Promise<Blob> {
  const input = asBlob(data);
  try {
    const bitmap = await createImageBitmap(input);
    const size = fitWithin(bitmap.width, bitmap.height);
    const { canvas, ctx } = canvas2d(size.width, size.height);
    ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    bitmap.close();
    const out = await canvas.convertToBlob({ type: 'image/png', quality: 0.85 });
    return out.size < input.size ? out : input;
  } catch {
    return input;
  }
}

export async function applyRoundedCorners(files: Pick<ParserFiles, 'readFile' | 'writeFile'>, sourcePath: string, targetPath: string, radius = 16): Promise<void> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(asBlob(await files.readFile(sourcePath)));
  } catch {
    throw new Error('图片加载失败，可能不是合法的图片格式');
  }
  const sq = centredSquare(bitmap.width, bitmap.height);
  const { canvas, ctx } = canvas2d(ICON_SIDE, ICON_SIDE);
  ctx.beginPath();
  ctx.roundRect(0, 0, ICON_SIDE, ICON_SIDE, radius);
  ctx.clip();
  ctx.drawImage(bitmap, sq.x, sq.y, sq.side, sq.side, 0, 0, ICON_SIDE, ICON_SIDE);
  bitmap.close();
  const png = await canvas.convertToBlob({ type: 'image/png' });
  await files.writeFile(targetPath, new Uint8Array(await png.arrayBuffer()));
}
