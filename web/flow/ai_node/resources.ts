// A node's resources in its prompt: the text block of each resource (cut at 50,000 characters
// each and in all), and the images and videos chosen as references, sent as URLs.
import type { AdvancedConfig, NodeAsset, NodeFiles } from './types';

export const RESOURCE_TEXT_LIMIT = 50_000;
const CUT_MARK = '\n\n... (截断) ...';

// The largest local file sent as a data URL; a larger one is skipped before it is read.
export const aiNodeLimits = Object.freeze({
  imageReferenceBytes: 10 * 1024 * 1024,
  videoReferenceBytes: 50 * 1024 * 1024,
});

const IMAGE_EXT = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg'];
const MEDIA_EXT = [...IMAGE_EXT, 'mp4', 'webm', 'ogg', 'avi', 'mov', 'mkv'];
const STYLE_NAMES = ['realistic', 'anime', 'cyberpunk', '3d-render', 'oil-painting', 'ink-wash', 'default'];
const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  bmp: 'image/bmp',
  webp: 'image/webp',
  gif: 'image/gif',
  svg: 'image/svg+xml',
  mp4: 'video/mp4',
  webm: 'video/webm',
  ogg: 'video/ogg',
  avi: 'video/x-msvideo',
  mov: 'video/quicktime',
  mkv: 'video/x-matroska',
};

const extOfText = (s: unknown) => /\.([a-z0-9]+)$/i.exec(String(s ?? '').split(/[?#]/)[0])?.[1]?.toLowerCase() ?? '';
const exts = (a: NodeAsset) => [a.path, a.content_path, a.name].map(extOfText);

export const isImageAsset = (a: NodeAsset) => exts(a).some((e) => IMAGE_EXT.includes(e));
export const isMediaAsset = (a: NodeAsset) => exts(a).some((e) => MEDIA_EXT.includes(e));
export function isRuntimeUpload(a: NodeAsset): boolean {
  const m = a.metadata ?? {};
  return isMediaAsset(a) && (m.isRuntimeHmiUpload === true || m.subType === 'hmi_runtime_media');
}

export function mimeOf(path: string): string {
  return MIME[extOfText(path)] ?? 'image/png';
}

function cutResource(text: string): string {
  return text.length > RESOURCE_TEXT_LIMIT ? text.slice(0, RESOURCE_TEXT_LIMIT) + CUT_MARK : text;
}

export function resourceBlock(a: NodeAsset): string {
  const text = typeof a.content === 'string' && a.content !== '' ? cutResource(a.content) : '(无法读取内容)';
  return '\n---\n[资源: ' + (a.name || '未命名资源') + ']\n' + text + '\n---';
}

// What is appended to the prompt for these resources; empty when there are none.
export function resourceTextBlock(assets: readonly NodeAsset[]): string {
  if (!assets.length) return '';
  const whole = assets.map(resourceBlock).join('\n');
  if (whole.length > RESOURCE_TEXT_LIMIT) return '\n\n参考资源内容 (部分):\n' + whole.slice(0, RESOURCE_TEXT_LIMIT) + CUT_MARK;
  return '\n\n参考资源内容:\n' + whole;
}

const ids = (v: unknown) =>
  String(v ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

export function imageReferences(assets: readonly NodeAsset[], adv: AdvancedConfig): NodeAsset[] {
  const uploads = assets.filter((a) => isRuntimeUpload(a) && isImageAsset(a));
  if (uploads.length) return uploads;
  if (adv.imageReferenceDisabled) return [];
  const has = (k: string) => Object.prototype.hasOwnProperty.call(adv, k) && adv[k] !== undefined;
  const value = has('imageReference') ? adv.imageReference : adv.imageStyle;
  const text = String(value ?? '').trim();
  if (text && !STYLE_NAMES.includes(text)) {
    const wanted = ids(text);
    return assets.filter((a) => a.id !== undefined && wanted.includes(String(a.id)) && isImageAsset(a));
  }
  if (has('imageReference') || has('imageStyle')) return [];
  const first = assets.find(isImageAsset);
  return first ? [first] : [];
}

export function videoReferences(assets: readonly NodeAsset[], adv: AdvancedConfig): NodeAsset[] {
  const uploads = assets.filter(isRuntimeUpload);
  if (uploads.length) return uploads;
  if (adv.videoReferenceDisabled) return [];
  const has = Object.prototype.hasOwnProperty.call(adv, 'videoReference') && adv.videoReference !== undefined;
  const text = String(adv.videoReference ?? '').trim();
  if (text && text !== 'default') {
    const wanted = ids(text);
    return assets.filter((a) => a.id !== undefined && wanted.includes(String(a.id)) && isMediaAsset(a));
  }
  if (has) return [];
  const first = assets.find(isMediaAsset);
  return first ? [first] : [];
}

// Whether the start and end frames are in use: switched on, or left unset with a frame chosen.
export function framesEnabled(adv: AdvancedConfig): boolean {
  if (adv.videoStartEndEnabled === true) return true;
  if (adv.videoStartEndEnabled === undefined || adv.videoStartEndEnabled === null) return !!adv.videoStartFrame || !!adv.videoEndFrame;
  return false;
}

export function base64Of(bytes: Uint8Array): string {
  let s = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) s += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(s);
}

// A reference's URL: a web address as it is, a local file as a data URL; null (with a warning)
// when the file cannot be read or is over its cap.
export async function mediaUrl(a: NodeAsset, files: NodeFiles, warn: (m: string) => void): Promise<string | null> {
  const path = String(a.content_path || a.path || '');
  if (/^https?:\/\//i.test(path)) return path;
  if (!path) {
    warn(`参考媒体「${a.name ?? ''}」没有路径，已跳过`);
    return null;
  }
  const cap = isImageAsset(a) ? aiNodeLimits.imageReferenceBytes : aiNodeLimits.videoReferenceBytes;
  try {
    const bytes = await files.readBytes(path, cap);
    if (!bytes) {
      warn(`参考媒体「${a.name ?? path}」超过 ${Math.round(cap / 1024 / 1024)} MB，已跳过`);
      return null;
    }
    return `data:${mimeOf(path)};base64,${base64Of(bytes)}`;
  } catch (e) {
    warn(`读取参考媒体失败「${path}」: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
}
