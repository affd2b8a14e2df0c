// What the node stage does beyond showing: locking a node (and its cached output), the media
// viewer's steps, names for saving, the file list's icons, the desktop shortcut of the flow and
// the counts of a node's input resources.
import type { AssetEntry } from '../flow/list_store';
import { isPlainObject, type FlowNode } from '../flow/record';
import type { MediaItem } from './stage';

// --- lock and the locked cache

export const LOCK_LOADING = '> 🔒 内容已锁定，正在加载缓存数据...';

const metaOf = (a: AssetEntry) => (isPlainObject(a.metadata) ? a.metadata : {});

// The output asset of a node: its actual output, else its expected one.
export function nodeOutputAsset(assets: AssetEntry[], flowId: string | null, nodeId: string): AssetEntry | null {
  const mine = assets.filter((a) => (!flowId || a.flow_id === flowId) && String(a.node_id ?? metaOf(a).nodeId ?? '') === nodeId);
  return mine.find((a) => metaOf(a).subType === 'actual_output') ?? mine.find((a) => metaOf(a).subType === 'expected_output' && typeof metaOf(a).dataContainerPath === 'string') ?? null;
}

export interface CachedResult {
  content: string;
  files: unknown[];
  data: unknown;
}

// The stored result of a locked node from its data container; null when there is none.
export async function loadLockedCache(asset: AssetEntry | null, readText: (path: string) => Promise<string>, nodeId: string, log: (m: string) => void): Promise<CachedResult | null> {
  const path = asset ? metaOf(asset).dataContainerPath : undefined;
  if (typeof path !== 'string' || !path) return null;
  const parsed: unknown = JSON.parse(await readText(path));
  if (!isPlainObject(parsed)) return null;
  const r = parsed.result;
  const content = typeof r === 'string' ? r : r === undefined || r === null ? '' : JSON.stringify(r, null, 2);
  log(`[NodeExecutionStage] 锁定节点 ${nodeId} 已从数据容器加载内容（${content.length} 字符）`);
  return { content, files: Array.isArray(parsed.files) ? parsed.files : [], data: parsed.data };
}

export interface LockDeps {
  nodes(): FlowNode[];
  setNodes(nodes: FlowNode[]): void;
  save(): Promise<void>;
  assets(): AssetEntry[];
  flowId: string | null;
  saveAsset(a: AssetEntry): Promise<void>;
  notifyBind(assetId: string, nodeId: string): void;
  warn(m: string, e?: unknown): void;
  toast(m: string, kind: 'success' | 'error'): void;
}

// Flips the node's lock, saves the flow, then marks its output asset to match.
export async function toggleLock(node: FlowNode, deps: LockDeps): Promise<boolean> {
  const copy = JSON.parse(JSON.stringify(node)) as FlowNode;
  const config = (copy.config ??= {}) as Record<string, unknown>;
  const adv = (isPlainObject(config.advancedConfig) ? config.advancedConfig : {}) as Record<string, unknown>;
  const locked = adv.isLocked !== true;
  config.advancedConfig = { ...adv, isLocked: locked };
  const list = deps.nodes();
  const at = list.findIndex((n) => String(n.id) === String(node.id));
  if (at < 0) deps.warn('[NodeExecutionStage] 节点不在工作流列表中: ' + String(node.id));
  else deps.setNodes(list.map((n, i) => (i === at ? copy : n)));
  await deps.save();
  const nodeId = String(node.id);
  try {
    const asset = nodeOutputAsset(deps.assets(), deps.flowId, nodeId);
    if (asset) {
      const meta: Record<string, unknown> = { ...metaOf(asset), isLocked: locked, managed: true };
      if (locked && meta.subType === 'expected_output') Object.assign(meta, { subType: 'actual_output', source: '节点输出' });
      await deps.saveAsset({ ...asset, metadata: meta });
      deps.notifyBind(asset.id, nodeId);
    }
  } catch (e) {
    deps.warn('[NodeExecutionStage] 更新输出资源失败:', e);
  }
  deps.toast(locked ? '🔒 内容已锁定，后续执行将跳过此节点' : '🔓 已解锁，后续执行将重新运行此节点', 'success');
  return locked;
}

// --- the media viewer

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 10;

export function zoomBy(scale: number, wheelDeltaY: number): number {
  const next = scale + (wheelDeltaY < 0 ? 0.1 : -0.1);
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next)) * 10) / 10;
}

export const playable = (m: MediaItem) => m.kind === 'image' || m.kind === 'video' || m.kind === 'audio';

// The previous or next playable item from `at`, wrapping round.
export function stepPlayable(items: MediaItem[], at: number, dir: 1 | -1): number {
  const n = items.length;
  for (let k = 1; k <= n; k++) {
    const i = (((at + dir * k) % n) + n) % n;
    if (playable(items[i])) return i;
  }
  return at;
}

// The name offered when an image is saved.
export function saveAsName(item: MediaItem, now: number): string {
  if (item.address.startsWith('data:')) return item.name || `image_${now}.png`;
  const last = item.address.split(/[?#]/)[0].split(/[\\/]/).pop() ?? '';
  let name = last;
  try {
    name = decodeURIComponent(last);
  } catch {
    // kept as written
  }
  return name || `image_${now}.png`;
}

export function dataUrlBytes(url: string): Uint8Array {
  const comma = url.indexOf(',');
  const head = url.slice(0, comma);
  const body = url.slice(comma + 1);
  if (/;base64$/i.test(head)) return Uint8Array.from(atob(body), (c) => c.charCodeAt(0));
  return new TextEncoder().encode(decodeURIComponent(body));
}

// --- the file list

const FILE_ICONS: [RegExp, string, string][] = [
  [/^html?$/, 'ph:globe', '#2563eb'],
  [/^pdf$/, 'ph:file-pdf', '#ef4444'],
  [/^docx?$/, 'ph:file-doc', '#3b82f6'],
  [/^xlsx?$/, 'ph:file-xls', '#16a34a'],
  [/^csv$/, 'ph:file-csv', '#15803d'],
  [/^pptx?$/, 'ph:file-ppt', '#f97316'],
  [/^(png|jpe?g|gif|webp|bmp|svg)$/, 'ph:file-image', '#a855f7'],
  [/^(mp4|avi|mov)$/, 'ph:file-video', '#ec4899'],
  [/^(zip|rar|7z)$/, 'ph:file-zip', '#ca8a04'],
  [/^(js|ts|py|rs)$/, 'ph:file-code', '#4f46e5'],
  [/^md$/, 'ph:file-md', '#64748b'],
];

export function fileIcon(name: string): { icon: string; color: string } {
  const ext = /\.([a-z0-9]+)$/i.exec(name)?.[1]?.toLowerCase() ?? '';
  const hit = FILE_ICONS.find(([re]) => re.test(ext));
  return hit ? { icon: hit[1], color: hit[2] } : { icon: 'ph:file', color: '#6b7280' };
}

export const isHtmlFile = (f: { name?: unknown; type?: unknown; ext?: unknown; path?: unknown }) =>
  f.type === 'html' || /^html?$/i.test(String(f.ext ?? '')) || /\.html?$/i.test(String(f.name ?? f.path ?? ''));

export function appletName(fileName: string): string {
  return fileName.replace(/\.html?$/i, '') || 'applet';
}

export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MB';
}

export const parentDir = (p: string) => p.replace(/[\\/][^\\/]*$/, '') || p;

// --- the flow's desktop shortcut

export interface ShortcutDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  userDataPath(): string | null;
  roundCorners(source: string, target: string): Promise<void>;
  warn(m: string, e?: unknown): void;
  toast(m: string, kind: 'success' | 'error', ms?: number): void;
}

// The icon file a shortcut shows: a local icon's absolute path, or none for icon names and
// addresses.
export function localIconPath(icon: unknown, root: string | null): string | null {
  if (typeof icon !== 'string' || !icon || !root) return null;
  if (/^(data:|https?:)/i.test(icon)) return null;
  // An icon name ("ph:cards-three") has neither a folder nor a picture's extension.
  if (!/[\\/]/.test(icon) && !/\.(png|svg|jpe?g|webp|gif|ico|bmp)$/i.test(icon)) return null;
  const base = root.replace(/[\\/]+$/, '');
  if (icon.startsWith(base + '/')) return icon;
  return root.replace(/[\\/]+$/, '') + '/' + icon.replace(/^[\\/]+/, '').replace(/\\/g, '/');
}

// Adds or removes the flow's desktop shortcut; the answer is whether one exists afterwards.
export async function toggleShortcut(flow: { id: string | null; name: string; icon?: unknown }, exists: boolean, deps: ShortcutDeps): Promise<boolean> {
  if (!flow.id || !flow.name) {
    deps.toast('工作流信息不完整，无法操作快捷方式', 'error');
    return exists;
  }
  try {
    if (exists) {
      await deps.invoke('remove_desktop_shortcut', { flowName: flow.name });
      deps.toast('已从桌面移除快捷方式', 'success');
      return false;
    }
    let iconPath = localIconPath(flow.icon, deps.userDataPath());
    if (iconPath) {
      const rounded = iconPath.replace(/\.(png|svg|jpe?g|webp)$/i, '') + '_shortcut.png';
      try {
        await deps.roundCorners(iconPath, rounded);
        iconPath = rounded;
      } catch (e) {
        deps.warn('[WorkbenchGuide] 圆角处理失败，退回使用原始图片:', e);
      }
    }
    await deps.invoke('create_desktop_shortcut', { flowId: flow.id, flowName: flow.name, iconPath });
    deps.toast('快捷方式已添加到桌面', 'success');
    return true;
  } catch (e) {
    deps.toast('快捷方式操作失败: ' + (e instanceof Error ? e.message : String(e)), 'error', 4000);
    return exists;
  }
}

// --- the inspector's input resources

const KINDS = ['folder', 'word', 'excel', 'pdf', 'epub', 'txt', 'markdown', 'json', 'code', 'data', 'kb', 'logic', 'ppt', 'url', 'application', 'image', 'music', 'video'] as const;
export type ResourceKind = (typeof KINDS)[number];

const KIND_OF: Record<string, ResourceKind> = {
  folder: 'folder', directory: 'folder', word: 'word', doc: 'word', docx: 'word', excel: 'excel', xls: 'excel', xlsx: 'excel', csv: 'excel', pdf: 'pdf', epub: 'epub',
  txt: 'txt', text: 'txt', markdown: 'markdown', md: 'markdown', json: 'json', code: 'code', script: 'code', py: 'code', js: 'code', ts: 'code', data: 'data',
  kb: 'kb', knowledge: 'kb', logic: 'logic', ppt: 'ppt', pptx: 'ppt', url: 'url', link: 'url', app: 'application', application: 'application',
  image: 'image', img: 'image', music: 'music', audio: 'music', video: 'video',
};

// An input resource's label in the hover list.
export function resourceLabel(a: AssetEntry): string {
  const m = metaOf(a);
  const name = String(a.name ?? m.name ?? '');
  if (m.subType === '脚本' || m.subType === '脚本程序' || m.source === '脚本输出') return '脚本：' + String(m.application ?? m.appName ?? name);
  if (m.source === '应用输出') return '应用：' + String(m.application ?? m.appName ?? name);
  return name.replace(/^节点\d+：/, '');
}

// The node's input resources by kind; a resource inside a bound folder is not counted again.
export function resourceCounts(assets: AssetEntry[]): { kind: ResourceKind; items: string[] }[] {
  const folders = assets.filter((a) => KIND_OF[String(a.type).toLowerCase()] === 'folder').map((a) => a.path.replace(/[\\/]+$/, ''));
  const by = new Map<ResourceKind, string[]>();
  for (const a of assets) {
    const kind = KIND_OF[String(a.type).toLowerCase()] ?? KIND_OF[String(metaOf(a).fileType ?? '').toLowerCase()];
    if (!kind) continue;
    if (kind !== 'folder' && folders.some((f) => a.path.startsWith(f + '/') || a.path.startsWith(f + '\\'))) continue;
    by.set(kind, [...(by.get(kind) ?? []), resourceLabel(a)]);
  }
  return KINDS.filter((k) => by.has(k)).map((kind) => ({ kind, items: by.get(kind)! }));
}
