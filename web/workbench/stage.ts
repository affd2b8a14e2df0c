// The node stage's record and view: a node's live output merged over the node, the files it
// shows, and which view renders it (text, media, file or system steps).
import { isPlainObject } from '../flow/record';

export interface StageFile {
  name: string;
  path?: string;
  url?: string;
  type?: string;
  category?: string;
  ext?: string;
  [key: string]: unknown;
}

export interface DisplayRecord {
  content?: string;
  data?: unknown;
  files?: StageFile[];
  logs?: unknown;
  code?: unknown;
  url?: unknown;
  steps?: unknown[];
  [key: string]: unknown;
}

export type StageView = 'text' | 'media' | 'file' | 'system';

const VIDEO = /\.(mp4|webm|ogg|mov|mkv|avi)(\?.*)?$/i;
const AUDIO = /\.(mp3|wav|ogg|m4a|aac|flac)(\?.*)?$/i;
const MD_IMAGE = /!\[([^\]]*)\]\(([^)\s]+)\)/g;

export function isHtmlContent(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  const t = text.trimStart().toLowerCase();
  if (t.startsWith('<!doctype html') || t.startsWith('<html')) return true;
  const fenced = /```html\s*([\s\S]*?)```/i.exec(text);
  return !!fenced && /<!doctype html|<html/i.test(fenced[1]);
}

function categoryOf(alt: string, src: string): 'video' | 'audio' | 'image' {
  if (alt.startsWith('generated_video') || src.startsWith('data:video/') || VIDEO.test(src)) return 'video';
  if (alt.startsWith('generated_audio') || src.startsWith('data:audio/') || AUDIO.test(src)) return 'audio';
  return 'image';
}

const EXT_BY_CATEGORY = { image: '.png', video: '.mp4', audio: '.mp3' } as const;

// Markdown images of the content as files.
export function filesOfContent(content: string): StageFile[] {
  const out: StageFile[] = [];
  for (const m of content.matchAll(MD_IMAGE)) {
    const [, alt, src] = m;
    const category = categoryOf(alt, src);
    let name: string;
    if (alt && alt !== 'generated_' + category) name = alt;
    else if (src.startsWith('data:')) name = (alt || category) + EXT_BY_CATEGORY[category];
    else name = decodeURIComponent(src.split(/[?#]/)[0].split(/[\\/]/).pop() || category);
    out.push({ name, path: src, type: category, category });
  }
  return out;
}

function keptOwnFile(f: StageFile): boolean {
  const name = String(f.name ?? '').toLowerCase();
  const ext = (f.ext ?? name.split('.').pop() ?? '').toLowerCase();
  if (name === 'output.md' || ext === 'md') return false;
  if (f.type === 'text' && ext !== 'txt') return false;
  return true;
}

// All fields of the node, then the live output's content, data, files, logs, code, url and steps.
export function displayRecord(node: Record<string, unknown>, output: unknown, nodeDir?: string | null): DisplayRecord {
  const rec: DisplayRecord = { ...node };
  if (typeof output === 'string') rec.content = output;
  else if (isPlainObject(output)) {
    if (output.content !== undefined) rec.content = typeof output.content === 'string' ? output.content : JSON.stringify(output.content, null, 2);
    if (typeof output.stdout === 'string' && output.stdout) rec.content = output.stdout;
    if (Array.isArray(output.data)) rec.data = output.data;
    else if (isPlainObject(output.data)) rec.data = { ...(isPlainObject(rec.data) ? rec.data : {}), ...output.data };
    else if (output.data !== undefined) rec.data = output.data;
    for (const k of ['logs', 'code', 'url', 'steps'] as const) if (output[k] !== undefined) (rec as Record<string, unknown>)[k] = output[k];
  }
  const own = isPlainObject(output) && Array.isArray(output.files) ? (output.files as StageFile[]).filter((f) => isPlainObject(f)) : [];
  const existing = Array.isArray(node.files) ? (node.files as StageFile[]) : [];
  let files: StageFile[] = existing.length ? [...existing] : typeof rec.content === 'string' ? filesOfContent(rec.content) : [];
  const names = new Set(files.map((f) => String(f.name ?? '').toLowerCase()));
  for (const f of own) {
    const n = String(f.name ?? '').toLowerCase();
    if (names.has(n) || !keptOwnFile(f)) continue;
    names.add(n);
    files.push(f);
  }
  if (!files.length && isHtmlContent(rec.content)) files = [{ name: 'output.html', type: 'html', ext: 'html', ...(nodeDir ? { path: nodeDir.replace(/[\\/]+$/, '') + '/output.html' } : {}) }];
  rec.files = files;
  return rec;
}

const SYSTEM_SKILL = /^(fs|sys|input|screen|app|ui)\./;
const MEDIA_FILE = /\.(jpg|jpeg|png|gif|webp|mp4|webm|mov|mp3|wav|ogg)$/i;
const ASKS_FOR_FILE = [/(生成|导出|输出).*文件/i, /导出.*(pdf|word|excel|ppt)/i, /(download|export|generate).*(file|document)/i];

function skillOf(step: unknown): string {
  return isPlainObject(step) ? String(step.skill ?? step.skillId ?? step.id ?? '') : '';
}

export function chooseView(rec: DisplayRecord, output: unknown, prompt = ''): StageView {
  const type = isPlainObject(output) ? output.type : undefined;
  if (type === 'media' || type === 'file' || type === 'system') return type;
  if (type === 'llm' || type === 'text') return 'text';
  const steps = (isPlainObject(output) && Array.isArray(output.steps) ? output.steps : Array.isArray(rec.steps) ? rec.steps : []) as unknown[];
  if (steps.length && steps.filter((s) => SYSTEM_SKILL.test(skillOf(s))).length * 2 >= steps.length) return 'system';
  const files = rec.files ?? [];
  const html = isHtmlContent(rec.content);
  if (files.length) {
    const media = files.some((f) => ['image', 'video', 'audio'].includes(String(f.category ?? f.type ?? '')) || MEDIA_FILE.test(String(f.name ?? f.path ?? '')));
    if (media) return 'media';
    if (files.some((f) => f.type === 'html' || /\.html?$/i.test(String(f.name ?? f.path ?? '')))) return 'file';
    if (html) return 'file';
    const content = typeof rec.content === 'string' ? rec.content : '';
    if (!content) return 'file';
    return ASKS_FOR_FILE.some((r) => r.test(prompt)) && content.length < 100 ? 'file' : 'text';
  }
  return html ? 'file' : 'text';
}

export type MediaKind = 'image' | 'video' | 'audio' | 'web' | 'unknown';
export interface MediaItem {
  address: string;
  kind: MediaKind;
  name: string;
}

const KIND_EXT: [MediaKind, RegExp][] = [
  ['image', /\.(jpg|jpeg|png|gif|webp|bmp|svg)$/i],
  ['video', /\.(mp4|webm|mov|avi|mkv|ogg)$/i],
  ['audio', /\.(mp3|wav|ogg|m4a|flac|aac)$/i],
];
const DEFAULT_EXT: Record<MediaKind, string> = { image: 'png', video: 'mp4', audio: 'mp3', web: 'html', unknown: 'bin' };
const GENERIC = /^(generated|generated_image|generated_video|generated_audio|media|raw)(_\d+)?(\.[a-z0-9]+)?$/i;
const NUMBERED = /^node_\d+_[a-z]+_\d+/i;

function kindOf(item: Record<string, unknown>, address: string, name: string): MediaKind {
  for (const k of [item.category, item.type]) if (k === 'image' || k === 'video' || k === 'audio' || k === 'web') return k;
  const data = /^data:(image|video|audio)\//.exec(address);
  if (data) return data[1] as MediaKind;
  for (const target of [name, address.split(/[?#]/)[0]]) for (const [k, re] of KIND_EXT) if (re.test(target)) return k;
  return 'unknown';
}

const isLocal = (a: string) => !/^(https?:|data:|blob:)/i.test(a);
const fileName = (a: string) => {
  const last = a.split(/[?#]/)[0].split(/[\\/]/).pop() ?? '';
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
};

// The gallery's items: each address once (the first wins), named as shown.
export function mediaItems(rec: DisplayRecord, nodeIndex: number | null): MediaItem[] {
  const raw: { item: Record<string, unknown>; name?: string }[] = [];
  const push = (list: unknown, name?: (i: number) => string) => {
    if (!Array.isArray(list)) return;
    list.forEach((x, i) => raw.push({ item: typeof x === 'string' ? { path: x } : isPlainObject(x) ? x : {}, name: name?.(i) }));
  };
  const data = isPlainObject(rec.data) ? rec.data : {};
  const rawField = isPlainObject(rec.raw) ? rec.raw : {};
  for (const list of [rec.files, rec.media, rec.images, rec.videos, data.images, data.videos, data.media]) push(list);
  push(rawField.urls, (i) => `generated_${i + 1}`);
  if (typeof rawField.url === 'string') push([rawField.url], () => 'generated_1');
  if (typeof rec.content === 'string') for (const m of rec.content.matchAll(MD_IMAGE)) raw.push({ item: { path: m[2] }, name: m[1] || `media_${raw.length + 1}` });
  const seen = new Set<string>();
  const counts = new Map<MediaKind, number>();
  const pos = String(nodeIndex ?? 1).padStart(2, '0');
  const out: MediaItem[] = [];
  for (const { item, name: given } of raw) {
    const address = String(item.path ?? item.url ?? item.src ?? '');
    if (!address || seen.has(address)) continue;
    seen.add(address);
    const name = String(item.name ?? given ?? '') || fileName(address);
    const kind = kindOf(item, address, name);
    const n = (counts.get(kind) ?? 0) + 1;
    counts.set(kind, n);
    let shown = name;
    if (!(NUMBERED.test(name) || (!GENERIC.test(name) && isLocal(address) && name))) {
      const ext = String(item.ext ?? '') || /\.([a-z0-9]+)$/i.exec(address.split(/[?#]/)[0])?.[1] || DEFAULT_EXT[kind];
      shown = `node_${pos}_${kind}_${String(n).padStart(2, '0')}.${address.startsWith('data:') ? DEFAULT_EXT[kind] : ext}`;
    }
    out.push({ address, kind, name: shown });
  }
  return out;
}
