// The node configuration panel's rules: a shown node's config made whole, the inputs it lists and
// their names, the "/" menu over the prompt, references and their automatic binding, long inputs,
// the optimiser's summary, the media of a test run, and the pre-check and post-action items.
import { advancedConfigDefaults, nodeConfigDefaults } from '../data/node_config';
import type { AssetEntry } from '../list_store';
import type { FlowNode, NodeConfig } from '../record';
import { NODE_OUTPUT_SOURCE, NODE_OUTPUT_SUBTYPE } from './nodes';

// Fills what a shown node lacks; the action type stays what it is.
export function normalizeNodeConfig(node: FlowNode): void {
  if (!node.config || typeof node.config !== 'object') {
    node.config = { ...nodeConfigDefaults(), advancedConfig: { ...advancedConfigDefaults() } };
    delete node.config.advancedConfig!.timeout;
  }
  const c = node.config;
  const adv = (c.advancedConfig ??= {});
  const defaults: Record<string, unknown> = advancedConfigDefaults();
  delete defaults.timeout;
  for (const [k, v] of Object.entries(defaults)) if (adv[k] === undefined || adv[k] === null) adv[k] = v;
  if (c.actionType === 'script' && c.appId) {
    adv.executionMode = 'app';
    if (!adv.selectedAppId) adv.selectedAppId = c.appId;
  } else adv.executionMode = 'ai';
}

// The action type after the user chose a mode or an application; the id of an application to take
// out of the node's inputs, if any.
export function syncActionType(c: NodeConfig): void {
  const adv = (c.advancedConfig ??= {});
  if (adv.executionMode === 'app') {
    c.actionType = 'script';
    if (adv.selectedAppId) c.appId = String(adv.selectedAppId);
    else delete c.appId;
  } else {
    c.actionType = 'semantic';
    delete c.appId;
  }
}

const meta = (a: Pick<AssetEntry, 'metadata'>) => a.metadata ?? {};

// The node's inputs: its bound assets, then the flow's assets attached to it and not bound.
export function nodeInputs(nodeId: string | number, bound: readonly AssetEntry[], flowAssets: readonly AssetEntry[]): AssetEntry[] {
  const ids = new Set(bound.map((a) => a.id));
  return [...bound, ...flowAssets.filter((a) => !ids.has(a.id) && meta(a).nodeId !== undefined && meta(a).nodeId !== null && String(meta(a).nodeId) === String(nodeId))];
}

export function visibleInputs(inputs: readonly AssetEntry[], selectedAppId?: unknown): AssetEntry[] {
  return inputs.filter((a) => {
    const m = meta(a);
    if (selectedAppId && a.id === selectedAppId) return false;
    if (a.type === 'skill' || m.belongToSkill) return false;
    return m.source !== 'SKILL_IMPORT' || m.isSkillManifest === true;
  });
}

export function displayName(a: Pick<AssetEntry, 'name' | 'metadata'>): string {
  const name = a.name ?? '';
  if (!name) return '未命名资源';
  const m = meta(a);
  const fromApp = (prefix: string) => (prefix + (typeof m.sourceAppName === 'string' && m.sourceAppName ? m.sourceAppName : name.replace(/输出数据$/, ''))).trim();
  if (m.source === '脚本输出' || m.subType === 'script_output') return fromApp('脚本：');
  if (m.source === '应用输出' || m.subType === 'app_output') return fromApp('应用：');
  const stripped = name.replace(/^节点\d+[：:]\s*/, '');
  return stripped || name;
}

// The text of each "{{…}}" of a prompt.
export function references(prompt: string): string[] {
  return [...prompt.matchAll(/\{\{([^{}]*)\}\}/g)].map((m) => m[1]);
}

export function nodeReferences(prompt: string, nodes: readonly FlowNode[]): string[] {
  const titles = new Set(nodes.map((n) => n.title).filter((t): t is string => !!t));
  const out = new Set<string>();
  for (const r of references(prompt)) {
    const t = r.trim();
    if (t.startsWith('$F_NODE_') || titles.has(t)) out.add(t);
  }
  return [...out];
}

const isOutput = (a: AssetEntry) => meta(a).source === NODE_OUTPUT_SOURCE || meta(a).subType === NODE_OUTPUT_SUBTYPE;

// The node output assets a prompt refers to that are not bound yet; references nothing answers
// come back as `missing`.
export function assetsToLink(prompt: string, nodes: readonly FlowNode[], flowAssets: readonly AssetEntry[], bound: readonly { id: string }[]): { link: AssetEntry[]; missing: string[] } {
  const have = new Set(bound.map((a) => a.id));
  const link: AssetEntry[] = [];
  const missing: string[] = [];
  for (const ref of nodeReferences(prompt, nodes)) {
    const hit = flowAssets.find((a) => isOutput(a) && (ref.startsWith('$F_NODE_') ? meta(a).variable === ref : a.name === ref));
    if (!hit) missing.push(ref);
    else if (!have.has(hit.id) && !link.includes(hit)) link.push(hit);
  }
  return { link, missing };
}

// " {{name}}" appended to a prompt, without a second blank.
export function appendReference(prompt: string, name: string): string {
  const gap = prompt === '' || /\s$/.test(prompt) ? '' : ' ';
  return `${prompt}${gap}{{${name}}}`;
}

// The "/" menu's filter: the text from the last "/" before the caret, unless it holds a blank.
export function slashQuery(text: string, caret: number): { start: number; filter: string } | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('/');
  if (at < 0) return null;
  const filter = before.slice(at + 1);
  return /\s/.test(filter) ? null : { start: at, filter };
}

export function slashMatches(inputs: readonly AssetEntry[], filter: string): AssetEntry[] {
  const f = filter.toLowerCase();
  return inputs.filter((a) => [a.name ?? '', displayName(a), String(meta(a).variable ?? '')].some((s) => s.toLowerCase().includes(f)));
}

export function insertReference(text: string, start: number, caret: number, name: string): { text: string; caret: number } {
  const ref = `{{${name}}}`;
  return { text: text.slice(0, start) + ref + text.slice(caret), caret: start + ref.length };
}

// Where the menu opens, from the text area's box and the caret's line.
export function slashMenuPosition(area: { left: number; top: number }, caretLine: number, windowHeight: number): { left: number; top: number } {
  const top = area.top + 20 * caretLine + 10;
  return { left: area.left + 16, top: top + 280 > windowHeight ? area.top - 210 : top };
}

const TEXT_TYPES = new Set(['txt', 'md', 'markdown', 'json', 'code', 'js', 'ts', 'py', 'rs', 'epub']);
const DOC_TYPES = new Set(['pdf', 'word', 'doc', 'docx', 'ppt', 'pptx']);
const KIB = 1024;

export function isLongInput(a: Pick<AssetEntry, 'type' | 'name' | 'metadata'>): boolean {
  const type = String(a.type ?? '').toLowerCase();
  const name = String(a.name ?? '').toLowerCase();
  const size = Number(meta(a).size ?? 0) || 0;
  if (TEXT_TYPES.has(type) || /\.(txt|md|markdown|epub)$/.test(name)) return size > 500 * KIB;
  if (DOC_TYPES.has(type) || /\.(pdf|doc|docx)$/.test(name)) return size > 5 * KIB * KIB;
  return false;
}

// What the optimiser is told about the node's inputs, one numbered line each.
export function resourceSummary(inputs: readonly Pick<AssetEntry, 'type' | 'name' | 'metadata'>[]): string {
  return inputs
    .map((a, i) => {
      const v = String(meta(a).variable ?? '');
      return v.startsWith('$F_NODE_') ? `${i + 1}. [节点输出] ${v} — ${a.name ?? ''}` : `${i + 1}. [${a.type || '未知类型'}] ${a.name || '未命名资源'}`;
    })
    .join('\n');
}

export const TIPS = [
  '💡  小技巧：想要处理特定文件？直接在提示词中输入文件名即可，如：会议纪要.pdf。',
  '💡  小技巧：点击上方资源列表的文件名，即可快速复制文件全名。',
  '💡  提示：您可以要求 AI 输出特定的格式，例如 Markdown 表格或 JSON。',
  '💡  建议：描述越具体，AI 的处理效果越好。',
  '💡  进阶：使用【AI 优化】按钮可以让您的简单指令变得更加专业。',
  '💡  新功能：支持自动解析 EPUB 电子书，智能合并所有章节内容。',
  '💡  新功能：支持自动解析 PPT 演示文稿（.pptx），可提取每页的幻灯片文本。',
  '💡  新功能：支持自动解析 HTML 网页文件，并智能提取核心内容。',
  '💡  提示：AI 可以同时处理多个文件，试着让它对比分析不同文档。',
  '💡  提示：不同AI模型的处理能力不同，请根据实际需求进行选择。',
  '💡  实验性功能：对于复杂任务，试着点击"预览计划"来看看 AI 的解题思路。',
] as const;

export interface MediaItem {
  type: 'image' | 'video';
  url: string;
  local: boolean;
}

const MEDIA_EXT = '(png|jpe?g|webp|gif|mp4|webm|mov|ogg|mkv|avi)';
const VIDEO_EXT = /\.(mp4|webm|mov|ogg|mkv|avi)$/i;
const WEB_MEDIA = new RegExp(`https?://[^\\s"'<>()]+?\\.${MEDIA_EXT}(?=$|[\\s"'<>()?#])`, 'gi');
// A drive-letter path, or an absolute POSIX one, at the start, after a blank, a quote or "(".
const LOCAL_MEDIA = new RegExp(`(?:^|(?<=[\\s"'(]))((?:[A-Za-z]:[\\\\/]|/)[^\\s"'<>()]*?\\.${MEDIA_EXT})(?=$|[\\s"'<>()])`, 'gim');

function texts(v: unknown, out: string[] = []): string[] {
  if (typeof v === 'string') out.push(v);
  else if (Array.isArray(v)) v.forEach((x) => texts(x, out));
  else if (v && typeof v === 'object') Object.values(v).forEach((x) => texts(x, out));
  return out;
}

// The pictures and clips a test run's result names: web addresses (`imageHosts` are the AI
// handler's picture services, whose addresses need no extension) and local paths.
export function collectMedia(result: unknown, imageHosts: readonly string[] = []): MediaItem[] {
  const seen = new Set<string>();
  const found: MediaItem[] = [];
  const add = (url: string, local: boolean) => {
    if (seen.has(url)) return;
    seen.add(url);
    found.push({ type: VIDEO_EXT.test(url) ? 'video' : 'image', url, local });
  };
  for (const t of texts(result)) {
    for (const m of t.matchAll(WEB_MEDIA)) add(m[0], false);
    for (const h of imageHosts) for (const m of t.matchAll(new RegExp(`https?://${h.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}[^\\s"'<>()]*`, 'gi'))) add(m[0], false);
    for (const m of t.matchAll(LOCAL_MEDIA)) add(m[1], true);
  }
  return found.length > 1 && found.some((f) => f.local) ? found.filter((f) => f.local) : found;
}

export const stripMarkdownImages = (text: string) => text.replace(/!\[[^\]]*\]\([^)]*\)/g, '').trim();

// The text a test run shows: the result's own text, or the result as JSON.
export function resultText(result: unknown): string {
  if (typeof result === 'string') return result;
  if (result && typeof result === 'object') {
    const r = result as Record<string, unknown>;
    for (const k of ['content', 'text', 'output', 'result']) if (typeof r[k] === 'string') return r[k] as string;
  }
  return JSON.stringify(result ?? '', null, 2);
}

export interface ActionItem {
  id: string;
  originalId: string;
  type: string;
  label: string;
  icon: string;
  iconColor: string;
  metadata: Record<string, unknown>;
}

export function actionItem(asset: AssetEntry, type: string, now: number, random: number): ActionItem {
  const m = meta(asset);
  return { id: String(now + random), originalId: asset.id, type, label: asset.name ?? '未知', icon: String(m.icon ?? ''), iconColor: String(m.iconColor ?? m.color ?? ''), metadata: { ...m } };
}

// The icon and label an item shows, following its asset while the asset is there.
export function itemLook(item: Pick<ActionItem, 'label' | 'icon'>, asset: Pick<AssetEntry, 'type' | 'name' | 'metadata'> | undefined): { label: string; icon: string; twoTone: boolean } {
  if (!asset) return { label: item.label || '未知', icon: item.icon || 'ph:app-window', twoTone: false };
  const m = meta(asset);
  const label = asset.name || item.label || '未知';
  if (asset.type === 'logic') return { label, icon: String(m.icon || 'ph:git-branch'), twoTone: false };
  if (m.subType === '人机交互' || m.subType === 'interactive_form') return { label, icon: 'ph:chat', twoTone: true };
  if (m.subType === '脚本程序' || m.subType === '脚本') return { label, icon: 'ph:code-simple', twoTone: true };
  if (m.source === 'AI_GEN') return { label, icon: 'ph:sparkle', twoTone: true };
  const own = String(m.icon ?? '');
  return { label, icon: own.startsWith('ph:') ? own : 'ph:app-window', twoTone: false };
}

// Script applications of the flow the script mode offers.
export const scriptApps = (flowAssets: readonly AssetEntry[], flowId: string | null) =>
  flowAssets.filter((a) => a.type === 'app' && (meta(a).subType === '脚本程序' || meta(a).subType === '脚本') && a.flow_id === flowId);

// The badge of a model in the drop-down.
export function capabilityBadge(capabilities: readonly string[]): string {
  if (!capabilities.length || capabilities.includes('chat')) return '文本';
  if (capabilities.includes('image')) return '图片';
  if (capabilities.includes('video')) return '视频';
  if (capabilities.includes('audio')) return '语音';
  return '文本';
}

export interface ChosenItem {
  id?: string;
  name?: string;
  title?: string;
  label?: string;
  path?: string;
  content_path?: string;
  type?: string;
  subType?: string;
  [key: string]: unknown;
}

export interface ImportDeps {
  flows: {
    saveAsset(a: { id: string; flow_id: string; type: string; name: string; content_path: string; metadata: Record<string, unknown> }): Promise<void>;
    removeAsset(id: string): Promise<void>;
    bindAssetToNode(flowId: string, nodeId: string, assetId: string, bindType?: string): Promise<void>;
    unbindAssetFromNode(nodeId: string, assetId: string, bindType?: string): Promise<void>;
  };
  flowId: string;
  nodeId: string;
  uuid(): string;
  now(): Date;
  classify(name: string): { type: string; subType?: string };
  resolveShortcut(path: string): Promise<string>;
  fileSize(path: string): Promise<number>;
  // Whether the user lets the same-name inputs be replaced; `count` of them in this batch.
  confirmReplace(name: string, count: number): Promise<boolean>;
  // Whether an asset is bound to a node other than this one (it is then only unbound here).
  usedElsewhere(assetId: string): Promise<boolean>;
  warn(message: string, e?: unknown): void;
}

// Whether an asset is an input of a node other than `nodeId`, by the flow's input bindings.
export function boundElsewhere(bindings: readonly { id: string; bound_node_id?: unknown }[], assetId: string, nodeId: string): boolean {
  return bindings.some((b) => b.id === assetId && String(b.bound_node_id) !== String(nodeId));
}

export const itemName = (i: ChosenItem) => i.name || i.title || i.label || '未命名资源';

// Binds or creates the node's inputs for the chosen items, in order; answers how many were taken.
// Same-name inputs are replaced after one question for the batch.
export async function importInputs(items: readonly ChosenItem[], existing: readonly AssetEntry[], d: ImportDeps): Promise<number> {
  const sameName = (i: ChosenItem) => existing.find((a) => (a.name ?? '').toLowerCase() === itemName(i).toLowerCase() && a.id !== i.id);
  const clashes = items.filter(sameName);
  const replace = clashes.length ? await d.confirmReplace(itemName(clashes[0]), clashes.length) : true;
  let taken = 0;
  for (const item of items) {
    const old = sameName(item);
    if (old && !replace) continue;
    if (old) {
      try {
        if (await d.usedElsewhere(old.id)) await d.flows.unbindAssetFromNode(d.nodeId, old.id);
        else await d.flows.removeAsset(old.id);
      } catch (e) {
        d.warn('移除同名资源失败:', e);
      }
    }
    if (item.id) {
      await d.flows.bindAssetToNode(d.flowId, d.nodeId, item.id, 'input');
      taken++;
      continue;
    }
    const path = String(item.path ?? item.content_path ?? '');
    let real = '';
    if (/\.lnk$/i.test(path)) real = await d.resolveShortcut(path).catch((e: unknown) => (d.warn('解析快捷方式失败:', e), ''));
    const kind = item.type ? { type: item.type, subType: item.subType } : d.classify(itemName(item));
    const size = await d.fileSize(real || path).catch(() => 0);
    const id = d.uuid();
    const metadata: Record<string, unknown> = { importDate: d.now().toISOString(), subType: kind.subType, size };
    if (real) metadata.real_path = real;
    await d.flows.saveAsset({ id, flow_id: d.flowId, type: kind.type, name: itemName(item), content_path: path, metadata });
    await d.flows.bindAssetToNode(d.flowId, d.nodeId, id, 'input');
    taken++;
  }
  return taken;
}

// The groups of the input list, in order; the first also takes every type no other names.
export const INPUT_GROUPS: readonly { key: string; label: string; icon: string; types: readonly string[] }[] = [
  { key: 'folder', label: '文件夹', icon: 'ph:folder', types: [] },
  { key: 'word', label: 'Word 文档', icon: 'ph:file-doc', types: ['word'] },
  { key: 'excel', label: 'Excel 表格', icon: 'ph:file-xls', types: ['excel'] },
  { key: 'pdf', label: 'PDF 文档', icon: 'ph:file-pdf', types: ['pdf'] },
  { key: 'epub', label: '电子书', icon: 'ph:book-open', types: ['epub'] },
  { key: 'txt', label: '文本文件', icon: 'ph:file-text', types: ['txt'] },
  { key: 'markdown', label: 'Markdown', icon: 'ph:file-md', types: ['markdown'] },
  { key: 'json', label: 'JSON', icon: 'ph:brackets-curly', types: ['json'] },
  { key: 'code', label: '代码', icon: 'ph:file-code', types: ['code'] },
  { key: 'data', label: '数据', icon: 'ph:database', types: ['data'] },
  { key: 'kb', label: '知识库', icon: 'ph:books', types: ['kb'] },
  { key: 'logic', label: '逻辑', icon: 'ph:git-branch', types: ['logic'] },
  { key: 'ppt', label: '幻灯片', icon: 'ph:presentation', types: ['ppt'] },
  { key: 'url', label: '网址', icon: 'ph:link', types: ['url', 'folder'] },
  { key: 'application', label: '应用', icon: 'ph:app-window', types: ['application', 'app'] },
  { key: 'image', label: '图片文件', icon: 'ph:image', types: ['image'] },
  { key: 'music', label: '音频文件', icon: 'ph:music-notes', types: ['music'] },
  { key: 'video', label: '视频文件', icon: 'ph:video', types: ['video'] },
];

const insideFolder = (a: Pick<AssetEntry, 'metadata'>) => !!(meta(a).folderPath || meta(a).folderName);

// The groups that hold at least one input; assets inside an imported folder count in none.
export function inputGroups(inputs: readonly AssetEntry[]): { key: string; label: string; icon: string; items: AssetEntry[] }[] {
  const out = INPUT_GROUPS.map((g) => ({ key: g.key, label: g.label, icon: g.icon, items: [] as AssetEntry[] }));
  for (const a of inputs) {
    if (insideFolder(a)) continue;
    const at = INPUT_GROUPS.findIndex((g) => g.types.includes(String(a.type)));
    out[at >= 0 ? at : 0].items.push(a);
  }
  return out.filter((g) => g.items.length);
}

export const isFolderAsset = (a: Pick<AssetEntry, 'metadata'>) => meta(a).subType === 'folder' || meta(a).childCount !== undefined;
export function folderChildren(folder: Pick<AssetEntry, 'path'> & { content_path?: unknown }, all: readonly AssetEntry[]): AssetEntry[] {
  const where = String(folder.content_path ?? folder.path ?? '');
  return where ? all.filter((a) => meta(a).folderPath === where) : [];
}
