// The flow package (".obpkg"): one ZIP with the flow record, the resource files of its flow folder
// and a manifest that lets the receiver rebuild asset rows and node bindings.
import { strToU8, zipSync } from 'fflate';
import type JSZip from 'jszip';
import type { SqlDatabase } from '../../storage/db/database';
import type { AssetEntry, FlowListStore } from '../list_store';
import { InflateBudget, openZip, readEntryBytes, readEntryText } from '../parsers/zip_budget';
import type { ResourceFs } from '../resources/repository';
import { safeEntryPath } from '../resources/skill_import';
import { flowFolderName, generateShortId, isPlainObject, isSafeShortId, parseMeta, readJsonObject, readNodes, type FlowEntry, type RandomBytes } from '../record';
import { withoutSchedules } from '../schedules';

const TAG = '[ObpkgService]';
export const PACKAGE_FOLDERS = ['assets', 'images', 'files', 'apps', 'db', 'data', 'kb'] as const;
// The largest package the cloud takes; a bigger one is refused before it is opened.
export const PACKAGE_MAX_BYTES = 50 * 1024 * 1024;

export const MISSING_FLOW_JSON = '不是有效的 .obpkg 文件，缺少 flow.json';
export const TOO_LARGE = '工作流包过大，请控制在 50MB 以内';
export const versionRefused = (version: string) => '此 .obpkg 包的格式版本为 v' + version + '，当前客户端仅支持 v1.x。请升级 Orbitane 后重试。';

export interface PackageMeta {
  version: string;
  createdAt: string;
  generator: string;
}

export interface ManifestEntry {
  asset_id: string;
  type: string;
  original_name: string | null;
  local_path: string;
  metadata: unknown;
  content_path: unknown;
  used_by_node: string | null;
  owner_node_id: string | null;
  bind_type: string | null;
}

export interface PackageFile {
  name: string;
  file: Uint8Array;
}

export interface UnpackedFlow {
  flowData: Record<string, unknown>;
  meta: PackageMeta;
  assets: PackageFile[];
  packedIcon: PackageFile | null;
  manifest: ManifestEntry[];
}

// The files the packer reads, with absolute paths: the resource panel's file access serves.
export type PackageFs = Pick<ResourceFs, 'stat' | 'readDir' | 'readFile'>;

export interface PackDeps {
  store: Pick<FlowListStore, 'flows' | 'fetchNodeAssets' | 'fetchFlowAssets'>;
  db(): SqlDatabase | null;
  userDataPath(): string | null;
  fs: PackageFs;
  now?(): Date;
}

const json = (v: unknown) => strToU8(JSON.stringify(v, null, 2));
const slashes = (p: string) => p.replace(/\\/g, '/');
const lastSegment = (p: string) => slashes(p).split('/').filter(Boolean).pop() ?? '';

// A package entry that may be written below the flow folder: relative, "/"-separated, no "." or
// ".." segment, no NUL, and inside one of the resource folders; null for any other.
export function safePackageEntry(name: string): string | null {
  if (name.includes('\\')) return null;
  let clean: string;
  try {
    clean = safeEntryPath(name);
  } catch {
    return null;
  }
  const top = clean.split('/')[0];
  return clean.includes('/') && (PACKAGE_FOLDERS as readonly string[]).includes(top) ? clean : null;
}

// A root entry name that is a plain file name.
export function isPlainFileName(name: unknown): name is string {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name) && !/^[A-Za-z]:/.test(name);
}

// An asset's path as the manifest carries it: relative to its flow folder where it can be.
export function manifestLocalPath(path: unknown, folderName: string): string {
  if (typeof path !== 'string' || !path) return '';
  if (path.startsWith('http')) return path;
  const p = slashes(path);
  const own = p.indexOf('/' + folderName + '/');
  if (own >= 0) return p.slice(own + folderName.length + 2);
  const any = /\/flow_[^/]+\/(.+)$/.exec(p);
  return any ? any[1] : lastSegment(p);
}

function entryOf(a: AssetEntry, folderName: string, usedBy: string | null, bindType: string | null): ManifestEntry {
  return {
    asset_id: a.id,
    type: a.type,
    original_name: a.name ?? null,
    local_path: manifestLocalPath(a.path, folderName),
    metadata: a.metadata,
    content_path: a.content_path ?? null,
    used_by_node: usedBy,
    owner_node_id: a.node_id ?? null,
    bind_type: bindType,
  };
}

const isLocal = (path: unknown): path is string => typeof path === 'string' && path !== '' && !path.startsWith('http');

// The flow's icon as a root entry, when it is a file in the user's folder.
async function packIcon(flow: FlowEntry, root: string, fs: PackageFs): Promise<PackageFile | null> {
  const icon = typeof flow.icon === 'string' ? flow.icon : '';
  if (!icon.startsWith('flows/') && !icon.includes('\\flows\\')) return null;
  try {
    const p = slashes(icon);
    const rel = safeEntryPath(p.startsWith('flows/') ? p : p.slice(p.indexOf('/flows/') + 1));
    const name = lastSegment(rel) || 'icon.png';
    return { name, file: await fs.readFile(root + '/' + rel) };
  } catch (e) {
    console.warn(TAG + ' 打包图标文件失败:', e);
    return null;
  }
}

export async function packFlow(flowId: string, deps: PackDeps): Promise<Uint8Array> {
  const flow = deps.store.flows.find((f) => f.id === flowId);
  if (!flow) throw new Error('工作流不存在');
  const root = deps.userDataPath() ?? '';
  const config = flow.flow_config ?? {};
  const folderName = flowFolderName(flow.id, config.shortId);
  const files: Record<string, Uint8Array> = {};

  const meta: PackageMeta = { version: '1.0', createdAt: (deps.now?.() ?? new Date()).toISOString(), generator: 'Orbitane Desktop' };
  files['obpkg_meta.json'] = json(meta);
  const record: Record<string, unknown> = {
    id: flow.id,
    name: flow.title || flow.name,
    description: flow.description,
    category: flow.category,
    icon: flow.icon,
    canvas_data: flow.canvas_data,
    flow_config: flow.flow_config,
  };
  const icon = await packIcon(flow, root, deps.fs);
  if (icon) {
    files[icon.name] = icon.file;
    record._packed_icon = icon.name;
  }
  files['flow.json'] = json(record);

  const manifest: ManifestEntry[] = [];
  const referenced = new Set<string>();
  const packedPaths: string[] = [];
  const { nodes, ok } = readNodes(flow.canvas_data);
  if (!ok) console.warn(TAG + ' 解析 Canvas Data 获取节点失败');
  for (const node of nodes) {
    const nodeId = String(node.id);
    try {
      for (const a of await deps.store.fetchNodeAssets(nodeId)) {
        manifest.push(entryOf(a, folderName, nodeId, typeof a.bind_type === 'string' && a.bind_type ? a.bind_type : 'input'));
        referenced.add(a.id);
        if (isLocal(a.path)) packedPaths.push(slashes(a.path));
      }
    } catch {
      continue;
    }
    for (const item of [...(node.config?.preCheckItems ?? []), ...(node.config?.postActionItems ?? [])]) {
      for (const k of ['originalId', 'assetId']) if (typeof item?.[k] === 'string' && item[k]) referenced.add(item[k] as string);
    }
  }
  const preApps = readJsonObject(flow.flow_config).value.preApps;
  if (Array.isArray(preApps)) for (const app of preApps) if (isPlainObject(app) && typeof app.id === 'string') referenced.add(app.id);
  try {
    for (const a of await deps.store.fetchFlowAssets(flow.id)) referenced.add(a.id);
  } catch (e) {
    console.warn(TAG + ' 读取工作流资源失败', e);
  }

  const listed = new Set(manifest.map((m) => m.asset_id));
  const missing = [...referenced].filter((id) => !listed.has(id));
  const d = deps.db();
  if (missing.length && d) {
    try {
      const marks = missing.map((_, i) => '$' + (i + 1)).join(', ');
      const rows = await d.select<Record<string, unknown>[]>(`SELECT * FROM assets WHERE id IN (${marks})`, missing);
      for (const row of rows) {
        const a = { ...(row as unknown as AssetEntry), metadata: parseMeta(row.metadata) };
        manifest.push(entryOf(a, folderName, a.node_id ?? null, null));
        if (isLocal(a.path)) packedPaths.push(slashes(a.path));
      }
      console.info(TAG + ' 成功补充打包了 ' + rows.length + ' 个遗漏关联资源/数据容器。');
    } catch (e) {
      console.warn(TAG + ' 补充查询遗漏资源失败', e);
    }
  }

  const flowDir = root + '/flows/' + folderName;
  for (const folder of PACKAGE_FOLDERS) await walkFolder(deps.fs, flowDir, folder, packedPaths, files);
  files['assets_manifest.json'] = json(manifest);
  return zipSync(files, { level: 6 });
}

// Packs the entries of one resource folder that some packed asset is or lies in, each whole.
async function walkFolder(fs: PackageFs, flowDir: string, folder: string, packedPaths: string[], files: Record<string, Uint8Array>): Promise<void> {
  const dir = flowDir + '/' + folder;
  try {
    if (!(await fs.stat(dir))?.isDirectory) return;
    for (const entry of await fs.readDir(dir)) {
      const at = '/' + folder + '/' + entry.name;
      const used = packedPaths.some((p) => p.endsWith(at) || p.includes(at + '/'));
      if (!used) {
        console.info(TAG + ' 跳过冗余资源/目录: ' + folder + '/' + entry.name);
        continue;
      }
      await packEntry(fs, dir + '/' + entry.name, folder + '/' + entry.name, entry.isDirectory === true, files);
    }
  } catch {
    // A folder that cannot be read ends here; what was added stays.
  }
}

async function packEntry(fs: PackageFs, path: string, name: string, isDirectory: boolean, files: Record<string, Uint8Array>): Promise<void> {
  if (!isDirectory) {
    files[name] = await fs.readFile(path);
    return;
  }
  for (const e of await fs.readDir(path)) await packEntry(fs, path + '/' + e.name, name + '/' + e.name, e.isDirectory === true, files);
}

export async function unpackFlow(bytes: Uint8Array): Promise<UnpackedFlow> {
  if (bytes.length > PACKAGE_MAX_BYTES) throw new Error(TOO_LARGE);
  let zip: JSZip;
  try {
    zip = await openZip(bytes);
  } catch {
    throw new Error(MISSING_FLOW_JSON);
  }
  const budget = new InflateBudget();
  const meta = await readMeta(zip, budget);
  const major = Number.parseInt(meta.version.split('.')[0], 10);
  if (major > 1) throw new Error(versionRefused(meta.version));

  const flowText = await readEntryText(zip, 'flow.json', budget);
  if (flowText === null) throw new Error(MISSING_FLOW_JSON);
  const flowData = readJsonObject(flowText);
  if (!flowData.ok) throw new Error(MISSING_FLOW_JSON);

  const assets: PackageFile[] = [];
  const original = (f: JSZip.JSZipObject) => (f as unknown as { unsafeOriginalName?: string }).unsafeOriginalName ?? f.name;
  for (const entry of Object.values(zip.files)) {
    const raw = original(entry);
    if (entry.dir || !(PACKAGE_FOLDERS as readonly string[]).some((f) => slashes(raw).replace(/^\/+/, '').startsWith(f + '/'))) continue;
    const name = safePackageEntry(raw);
    if (!name) {
      console.warn(TAG + ' 跳过不安全的包内路径: ' + JSON.stringify(raw));
      continue;
    }
    const file = await readEntryBytes(zip, entry.name, budget);
    if (file) assets.push({ name, file });
  }

  const iconName = flowData.value._packed_icon;
  let packedIcon: PackageFile | null = null;
  if (isPlainFileName(iconName)) {
    const file = await readEntryBytes(zip, iconName, budget);
    if (file) packedIcon = { name: iconName, file };
  }

  let manifest: ManifestEntry[] = [];
  const manifestText = await readEntryText(zip, 'assets_manifest.json', budget);
  try {
    const parsed: unknown = manifestText === null ? [] : JSON.parse(manifestText);
    if (!Array.isArray(parsed)) throw new Error('not a list');
    manifest = parsed.filter(isPlainObject).map((m) => m as unknown as ManifestEntry);
  } catch (e) {
    console.warn(TAG + ' 解压读取资源清单失败', e);
  }
  return { flowData: flowData.value, meta, assets, packedIcon, manifest };
}

async function readMeta(zip: JSZip, budget: InflateBudget): Promise<PackageMeta> {
  const defaults: PackageMeta = { version: '1.0', createdAt: '', generator: 'unknown' };
  const text = await readEntryText(zip, 'obpkg_meta.json', budget);
  if (text === null) return defaults;
  try {
    const m: unknown = JSON.parse(text);
    if (!isPlainObject(m)) throw new Error('not an object');
    return {
      version: m.version === undefined || m.version === null ? '1.0' : String(m.version),
      createdAt: typeof m.createdAt === 'string' ? m.createdAt : '',
      generator: typeof m.generator === 'string' ? m.generator : 'unknown',
    };
  } catch {
    console.warn(TAG + ' 解析 obpkg_meta.json 失败，使用默认值');
    return defaults;
  }
}

// The flow record of a package received from someone else, ready to store: the sender's schedules
// and reminders dropped, and a folder id that is safe and no other local flow's (an unusable one
// is replaced).
export function flowForImport(flowData: Record<string, unknown>, localFlows: readonly Pick<FlowEntry, 'id' | 'flow_config'>[], random?: RandomBytes): Record<string, unknown> {
  const config: Record<string, unknown> = withoutSchedules(readJsonObject(flowData.flow_config).value);
  let shortId: string;
  if (isSafeShortId(config.shortId)) {
    shortId = config.shortId;
    const holder = localFlows.find((f) => f.id !== flowData.id && f.flow_config?.shortId === shortId);
    if (holder) throw new Error('工作流包的文件夹标识 ' + shortId + ' 已被本地另一个工作流使用，无法导入');
  } else {
    const taken = new Set<unknown>(localFlows.map((f) => f.flow_config?.shortId));
    do shortId = generateShortId(random);
    while (taken.has(shortId));
  }
  return { ...flowData, flow_config: { ...config, shortId } };
}

// Where an imported manifest entry's file lives: a web address as it is, else below the flow
// folder; empty when the entry has no path or its path has a ".." segment.
export function importedAssetPath(localPath: unknown, userDataPath: string, folderName: string): string {
  if (typeof localPath !== 'string' || !localPath) return '';
  if (localPath.startsWith('http')) return localPath;
  let rel = slashes(localPath);
  if (rel.split('/').includes('..') || rel.includes('\0')) return '';
  const inFlow = /flows\/flow_[^/]+\/(.+)$/.exec(rel);
  if (inFlow) rel = inFlow[1];
  if (rel.startsWith('/') || /^[A-Za-z]:/.test(rel)) rel = lastSegment(rel);
  rel = rel.split('/').filter((s) => s && s !== '.').join('/');
  return rel ? userDataPath.replace(/\/+$/, '') + '/flows/' + folderName + '/' + rel : '';
}
