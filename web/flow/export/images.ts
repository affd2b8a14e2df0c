// Images of a document: data URLs, or downloads with a time limit, with their kind and size.
import type { ExportHost } from './host';

// How long a download of an image may take; tests shorten it.
export const imageTimings = Object.freeze({ timeoutMs: 8000 });

export type ImageKind = 'png' | 'jpg' | 'gif' | 'bmp';

export interface LoadedImage {
  bytes: Uint8Array;
  kind: ImageKind;
  width: number;
  height: number;
}

export class ImageTimeout extends Error {
  constructor(readonly ms: number) {
    super('image timed out');
  }
}

export function imageKind(b: Uint8Array): ImageKind | null {
  if (b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'png';
  if (b[0] === 0xff && b[1] === 0xd8) return 'jpg';
  if (b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return 'gif';
  if (b[0] === 0x42 && b[1] === 0x4d) return 'bmp';
  return null;
}

// Pixel size from the file's header; 0 × 0 when it cannot be read.
export function imageSize(b: Uint8Array, kind: ImageKind): { width: number; height: number } {
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  try {
    if (kind === 'png') return { width: dv.getUint32(16), height: dv.getUint32(20) };
    if (kind === 'gif') return { width: dv.getUint16(6, true), height: dv.getUint16(8, true) };
    if (kind === 'bmp') return { width: Math.abs(dv.getInt32(18, true)), height: Math.abs(dv.getInt32(22, true)) };
    for (let i = 2; i + 9 < b.length; ) {
      if (b[i] !== 0xff) return { width: 0, height: 0 };
      const marker = b[i + 1];
      const len = dv.getUint16(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { width: dv.getUint16(i + 7), height: dv.getUint16(i + 5) };
      }
      i += 2 + len;
    }
  } catch {
    // A cut file: no size.
  }
  return { width: 0, height: 0 };
}

function fromDataUrl(url: string): Uint8Array | null {
  const m = /^data:[^;,]*(;base64)?,(.*)$/s.exec(url);
  if (!m) return null;
  if (!m[1]) return new TextEncoder().encode(decodeURIComponent(m[2]));
  return Uint8Array.from(atob(m[2].replace(/\s+/g, '')), (c) => c.charCodeAt(0));
}

async function download(url: string, host: Pick<ExportHost, 'fetch'>, timeoutMs: number): Promise<Uint8Array> {
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      ctl.abort();
      reject(new ImageTimeout(timeoutMs));
    }, timeoutMs);
  });
  try {
    return await Promise.race([
      (async () => {
        const r = await host.fetch(url, { signal: ctl.signal });
        if (!r.ok) throw new Error(`HTTP ${r.status}`);
        return new Uint8Array(await r.arrayBuffer());
      })(),
      limit,
    ]);
  } finally {
    clearTimeout(timer);
  }
}

// Loads an image; throws ImageTimeout or an Error saying why it could not be used.
export async function loadImage(url: string, host: Pick<ExportHost, 'fetch' | 'imageTimeoutMs'>, timeoutMs = host.imageTimeoutMs ?? imageTimings.timeoutMs): Promise<LoadedImage> {
  const bytes = url.startsWith('data:') ? fromDataUrl(url) : await download(url, host, timeoutMs);
  if (!bytes) throw new Error('bad data URL');
  const kind = imageKind(bytes);
  if (!kind) throw new Error('unknown image format');
  return { bytes, kind, ...imageSize(bytes, kind) };
}

// Fits an image into a box, keeping its proportions.
export function fitInto(width: number, height: number, maxW: number, maxH: number): { width: number; height: number } {
  const w = width || maxW;
  const h = height || Math.round(maxW * 0.6);
  const s = Math.min(1, maxW / w, maxH / h);
  return { width: Math.max(1, Math.round(w * s)), height: Math.max(1, Math.round(h * s)) };
}
