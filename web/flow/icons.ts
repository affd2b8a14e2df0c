// A flow's icon: a font icon name ("ph:" + name) or a picture file in the flow's folder, kept as
// the path relative to the user's folder. Pictures come from the user's file or a data URL.
import { joinPath } from '../storage/profiles/files';
import { normaliseIconPictureName } from '../pages/widgets/icon_names';
import { CATEGORY_ICONS, FALLBACK_ICON } from './data/assets';

export const ICON_EXTENSIONS = ['png', 'jpg', 'jpeg', 'svg', 'webp'] as const;
export const MAX_ICON_BYTES = 2 * 1024 * 1024;
export const ICON_TOO_LARGE = '图片大小不能超过 2MB';
export const NO_DATA_ROOT = 'Data root path is not configured. Please set it in settings.';

export function iconTooLarge(bytes: number): boolean {
  return bytes > MAX_ICON_BYTES;
}

export function generateDefaultIcon(category?: string | null, iconName?: string | null): string {
  if (iconName && iconName.trim()) return 'ph:' + normaliseIconPictureName(iconName.trim());
  return CATEGORY_ICONS[category ?? ''] ?? FALLBACK_ICON;
}

export interface IconFiles {
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>; // with parents
  remove(path: string): Promise<void>;
  writeFile(path: string, data: Uint8Array): Promise<void>;
}

// Writes the picture as the flow folder's only icon file; answers its relative path.
export async function saveIconFile(files: IconFiles, root: string | null, folder: string, bytes: Uint8Array, ext: string): Promise<string> {
  if (!root) throw new Error(NO_DATA_ROOT);
  const e = ext.toLowerCase().replace(/^\./, '');
  if (!(ICON_EXTENSIONS as readonly string[]).includes(e)) throw new Error(`不支持的图标格式: ${ext}`);
  const dir = joinPath(root, 'flows', folder);
  await files.mkdir(dir);
  for (const other of ICON_EXTENSIONS) {
    if (other === e) continue;
    const p = joinPath(dir, 'icon.' + other);
    if (await files.exists(p)) await files.remove(p);
  }
  await files.writeFile(joinPath(dir, 'icon.' + e), bytes);
  return `flows/${folder}/icon.${e}`;
}

// The bytes and file extension of an image data URL, or null when it is none.
export function decodeDataUrl(url: string): { bytes: Uint8Array; ext: string } | null {
  const m = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(url);
  if (!m) return null;
  const ext = m[1].toLowerCase().includes('svg') ? 'svg' : 'png';
  const bytes = m[2] ? Uint8Array.from(atob(m[3]), (c) => c.charCodeAt(0)) : new TextEncoder().encode(decodeURIComponent(m[3]));
  return { bytes, ext };
}

export function toDataUrl(bytes: Uint8Array, ext: string): string {
  const mime = ext === 'svg' ? 'image/svg+xml' : ext === 'jpg' ? 'image/jpeg' : 'image/' + ext;
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${mime};base64,${btoa(bin)}`;
}
