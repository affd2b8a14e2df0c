// What the resource panel does to a flow's resources: importing chosen or dropped files and
// folders, deleting, binding to a node, and creating web resources, conditions and applications.
import { Logger } from '../../pages/runtime/logger';
import { joinPath } from '../../storage/profiles/files';
import { errorText } from '../engine/errors';
import type { AssetEntry, AssetInput } from '../list_store';
import { fileNameOf } from '../assets/names';
import { detectFileType, isIgnoredName, LOCAL_APP, outputContainerFields, type ResourceRecord } from './types';

const TAG = 'ResourcePanel';

export const RESOURCE_TEXTS = {
  needName: '请先在主窗口配置工作流名称，然后再导入资源。',
  needNameForApp: '请先在主窗口配置工作流名称，然后再创建应用。',
  dropNotReady: '流程信息未完成配置',
  imported: '导入成功',
  deleted: '删除成功',
  saved: '保存成功',
  saveFailed: '保存失败，请重试',
} as const;

// How many files one dropped folder brings in; a larger folder is cut and the user told.
export const DROP_FILE_CAP = 500;

export interface ResourceFs {
  stat(path: string): Promise<{ isFile?: boolean; isDirectory?: boolean; isSymlink?: boolean; size?: number; mode?: number } | null>;
  readDir(path: string): Promise<{ name: string; isDirectory?: boolean; isFile?: boolean }[]>;
  readFile(path: string): Promise<Uint8Array>;
  readTextFile(path: string): Promise<string>;
  writeFile(path: string, data: Uint8Array): Promise<void>;
  mkdir(path: string): Promise<void>;
  removeTree(path: string): Promise<void>;
}

// The flow list store's part the panel writes through.
export interface ResourceStore {
  fetchFlowAssets(flowId: string): Promise<AssetEntry[]>;
  saveAsset(a: AssetInput): Promise<void>;
  saveAssets(list: readonly AssetInput[]): Promise<void>;
  removeAsset(id: string): Promise<void>;
  bindAssetToNode(flowId: string, nodeId: string, assetId: string, bindType?: string): Promise<void>;
  unbindAssetFromNode(nodeId: string, assetId: string, bindType?: string): Promise<void>;
  fetchFlowNodeAssetBindings(flowId: string): Promise<(AssetEntry & { bound_node_id?: string })[]>;
}

// The open flow as the workflow store holds it.
export interface OpenFlow {
  activeFlowId: string | null;
  name: string;
  // Whether the flow row exists in the database.
  isSaved(): boolean;
  save(): Promise<void>;
  notifyResourceImport(type: string, details?: Record<string, unknown>): void;
}

// Knowledge bases are deleted through the knowledge client.
export interface KnowledgeBases {
  deleteBase(record: ResourceRecord): Promise<void>;
}

export interface ResourceDeps {
  store(): ResourceStore;
  flow(): OpenFlow;
  fs: ResourceFs;
  resolvePath(path: string): Promise<string>;
  ask(message: string, title: string, ok: string, cancel: string): Promise<boolean>;
  message(text: string, title: string): Promise<void>;
  toast(message: string, kind: 'success' | 'error'): void;
  userDataPath(): string | null;
  knowledge?: KnowledgeBases | null;
  uuid?(): string;
  now?(): Date;
}

export interface ImportResult {
  count: number;
  skipped: number;
  capped: boolean;
}

const APP_TYPES = ['app', 'application', 'exe', 'lnk'];
const isApp = (type: string) => APP_TYPES.includes(type.toLowerCase());
const lower = (s: unknown) => String(s ?? '').trim().toLowerCase();

export class ResourceRepository {
  private readonly uuid: () => string;
  private readonly now: () => Date;

  constructor(private readonly deps: ResourceDeps) {
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
    this.now = deps.now ?? (() => new Date());
  }

  // The flow the panel works on, saved first when it is not in the database yet; null (and the
  // user told) when it has no name.
  private async readyFlow(needName: string, title = '提示'): Promise<string | null> {
    const flow = this.deps.flow();
    if (!flow.name.trim() || !flow.activeFlowId) {
      await this.deps.message(needName, title);
      return null;
    }
    if (!flow.isSaved()) await flow.save();
    return flow.activeFlowId;
  }

  // Resources of the same name ask once for the whole batch: replace them all or keep them all.
  private async replaceDecision(flowId: string, names: string[], folder: boolean): Promise<{ replace: boolean; clashes: AssetEntry[] }> {
    const assets = await this.deps.store().fetchFlowAssets(flowId);
    const wanted = new Set(names.map(lower));
    const clashes = assets.filter((a) => a.flow_id === flowId && wanted.has(lower(a.name)) && (folder ? a.metadata.subType === 'folder' : a.metadata.subType !== 'folder'));
    if (!clashes.length) return { replace: false, clashes };
    const first = clashes[0].name ?? '';
    const more = clashes.length > 1 ? ` 等 ${clashes.length} 个` : '';
    const replace = folder
      ? await this.deps.ask(`检测到资源仓库中已存在名为 "${first}"${more} 的文件夹。是否替换现有文件夹及其内容？`, '发现同名文件夹', '替换', '取消上传')
      : await this.deps.ask(`检测到资源仓库中已存在名为 "${first}"${more} 的文件。是否替换现有文件？`, '发现同名文件', '替换', '取消上传');
    return { replace, clashes };
  }

  // A replaced resource that other nodes still use keeps its record and file: only the importing
  // node lets go of it.
  private async retire(flowId: string, old: AssetEntry, nodeId: string | null): Promise<void> {
    const store = this.deps.store();
    const bindings = await store.fetchFlowNodeAssetBindings(flowId);
    const users = new Set(bindings.filter((b) => b.id === old.id).map((b) => String(b.bound_node_id ?? '')));
    if (nodeId) users.delete(String(nodeId));
    if (users.size > 0) {
      if (nodeId) await store.unbindAssetFromNode(nodeId, old.id);
      Logger.info(TAG, `资源 ${old.name ?? old.id} 仍被 ${users.size} 个节点使用，仅解除当前绑定`);
      return;
    }
    if (old.metadata.subType === 'folder') {
      const all = await store.fetchFlowAssets(flowId);
      for (const child of all.filter((a) => a.metadata.folderParentId === old.id)) await store.removeAsset(child.id);
    }
    await store.removeAsset(old.id);
  }

  private async fileRecord(flowId: string, path: string, extra: Record<string, unknown>, nodeId: string | null): Promise<AssetInput> {
    const st = await this.deps.fs.stat(path).catch(() => null);
    const executable = !!st?.isFile && typeof st.mode === 'number' && (st.mode & 0o111) !== 0;
    const detected = detectFileType(path, { executable });
    let realPath = path;
    if (detected.type === 'application' || st?.isSymlink) {
      try {
        realPath = (await this.deps.resolvePath(path)) || path;
      } catch (e) {
        Logger.warn(TAG, '解析快捷方式失败:', e);
      }
    }
    const metadata: Record<string, unknown> = { importDate: this.now().toISOString(), subType: detected.subType, size: st?.size ?? 0, real_path: realPath, ...extra };
    if (detected.type === 'application') metadata.original_path = path;
    if (nodeId) metadata.nodeId = nodeId;
    return { id: this.uuid(), flow_id: flowId, node_id: nodeId, type: detected.type, name: fileNameOf(path), path, metadata };
  }

  // Files chosen in the dialog.
  async importFiles(paths: string[], nodeId: string | null = null): Promise<ImportResult | null> {
    const flowId = await this.readyFlow(RESOURCE_TEXTS.needName);
    if (!flowId) return null;
    const files = paths.filter((p) => !isIgnoredName(fileNameOf(p)));
    const result = await this.importBatch(flowId, files, nodeId, {});
    if (result.count) {
      this.deps.flow().notifyResourceImport('import', { count: result.count });
      this.deps.toast(RESOURCE_TEXTS.imported, 'success');
    }
    return result;
  }

  private async importBatch(flowId: string, paths: string[], nodeId: string | null, extra: Record<string, unknown>): Promise<ImportResult> {
    const store = this.deps.store();
    const { replace, clashes } = await this.replaceDecision(flowId, paths.map(fileNameOf), false);
    const clashNames = new Set(clashes.map((c) => lower(c.name)));
    let count = 0;
    let skipped = 0;
    for (const path of paths) {
      if (clashNames.has(lower(fileNameOf(path)))) {
        if (!replace) {
          skipped++;
          continue;
        }
        for (const old of clashes.filter((c) => lower(c.name) === lower(fileNameOf(path)))) await this.retire(flowId, old, nodeId);
      }
      try {
        const record = await this.fileRecord(flowId, path, extra, nodeId);
        await store.saveAsset(record);
        if (nodeId) await store.bindAssetToNode(flowId, nodeId, record.id, 'input');
        count++;
      } catch (e) {
        Logger.warn(TAG, `导入失败: ${path}`, e);
        skipped++;
      }
    }
    return { count, skipped, capped: false };
  }

  // Files and whole folders dropped onto the panel.
  async importDropped(paths: string[], nodeId: string | null = null): Promise<ImportResult | null> {
    const flow = this.deps.flow();
    if (!flow.name.trim() || !flow.activeFlowId) {
      this.deps.toast(RESOURCE_TEXTS.dropNotReady, 'error');
      return null;
    }
    if (!flow.isSaved()) await flow.save();
    const flowId = flow.activeFlowId;
    const marks = { importSource: 'drag-drop' };
    const plain: string[] = [];
    const folders: string[] = [];
    for (const p of paths) {
      if (isIgnoredName(fileNameOf(p))) continue;
      const st = await this.deps.fs.stat(p).catch(() => null);
      (st?.isDirectory ? folders : plain).push(p);
    }
    const total: ImportResult = await this.importBatch(flowId, plain, nodeId, marks);
    if (folders.length) {
      const { replace, clashes } = await this.replaceDecision(flowId, folders.map(fileNameOf), true);
      const clashNames = new Set(clashes.map((c) => lower(c.name)));
      for (const folder of folders) {
        const name = fileNameOf(folder);
        if (clashNames.has(lower(name))) {
          if (!replace) continue;
          for (const old of clashes.filter((c) => lower(c.name) === lower(name))) await this.retire(flowId, old, nodeId);
        }
        const r = await this.importFolder(flowId, folder, nodeId, marks);
        total.count += r.count;
        total.skipped += r.skipped;
        total.capped ||= r.capped;
      }
    }
    if (total.capped) await this.deps.message(`文件夹中的文件超过 ${DROP_FILE_CAP} 个，仅导入了前 ${DROP_FILE_CAP} 个文件。`, '提示');
    flow.notifyResourceImport('import', { count: total.count });
    this.deps.toast(nodeId ? `已导入 ${total.count} 个资源至当前节点` : '资源处理完成，已存入仓库', 'success');
    return total;
  }

  // The files below a folder, breadth first, at most `cap`; `capped` when more were there.
  async listFolder(folder: string, cap = DROP_FILE_CAP): Promise<{ files: string[]; capped: boolean }> {
    const files: string[] = [];
    const queue = [folder];
    while (queue.length) {
      const dir = queue.shift()!;
      let entries: { name: string; isDirectory?: boolean; isFile?: boolean }[];
      try {
        entries = await this.deps.fs.readDir(dir);
      } catch (e) {
        Logger.warn(TAG, `读取文件夹失败: ${dir}`, e);
        continue;
      }
      for (const e of entries) {
        if (isIgnoredName(e.name)) continue;
        const p = joinPath(dir, e.name);
        if (e.isDirectory) queue.push(p);
        else if (e.isFile !== false) {
          if (files.length >= cap) return { files, capped: true };
          files.push(p);
        }
      }
    }
    return { files, capped: false };
  }

  private async importFolder(flowId: string, folder: string, nodeId: string | null, marks: Record<string, unknown>): Promise<ImportResult> {
    const store = this.deps.store();
    const name = fileNameOf(folder);
    const { files, capped } = await this.listFolder(folder);
    const counts = new Map<string, number>();
    for (const f of files) {
      const t = detectFileType(f).type;
      counts.set(t, (counts.get(t) ?? 0) + 1);
    }
    const summary = files.length ? `共 ${files.length} 个文件 (` + [...counts].map(([t, n]) => `${n} ${t}`).join(', ') + ')' : '空文件夹';
    const folderId = this.uuid();
    await store.saveAsset({
      id: folderId,
      flow_id: flowId,
      node_id: nodeId,
      type: 'other',
      name,
      path: '',
      metadata: { subType: 'folder', childCount: files.length, childrenSummary: summary, original_path: folder, importDate: this.now().toISOString(), ...marks, ...(nodeId ? { nodeId } : {}) },
    });
    if (nodeId) await store.bindAssetToNode(flowId, nodeId, folderId, 'input');
    const records: AssetInput[] = [];
    for (const f of files) records.push(await this.fileRecord(flowId, f, { ...marks, folderPath: folder, folderName: name, folderParentId: folderId }, nodeId));
    await store.saveAssets(records);
    return { count: 1 + records.length, skipped: 0, capped };
  }

  // Deletes one resource or several, with what belongs to them.
  async deleteResources(records: ResourceRecord[]): Promise<void> {
    const store = this.deps.store();
    const flowId = this.deps.flow().activeFlowId;
    const all = flowId ? await store.fetchFlowAssets(flowId) : [];
    for (const r of records) {
      const type = r.type.toLowerCase();
      if (type === 'kb') {
        if (!this.deps.knowledge) throw new Error('知识库服务不可用');
        await this.deps.knowledge.deleteBase(r);
        continue;
      }
      if (type === 'skill') {
        for (const child of all.filter((a) => a.metadata.belongToSkill === r.id)) await store.removeAsset(child.id);
        await this.removeSkillFolder(r.metadata.physicalDir);
      }
      if (isApp(type)) for (const out of all.filter((a) => a.metadata.sourceAppId === r.id)) await store.removeAsset(out.id);
      if (r.metadata.subType === 'folder') for (const child of all.filter((a) => a.metadata.folderParentId === r.id)) await store.removeAsset(child.id);
      await store.removeAsset(r.id);
    }
    this.deps.flow().notifyResourceImport('delete', { count: records.length });
    this.deps.toast(RESOURCE_TEXTS.deleted, 'success');
  }

  // Only a skill's own unpacked folder is ever removed: metadata copied from elsewhere (a shared
  // flow) could name any folder.
  async removeSkillFolder(dir: unknown): Promise<boolean> {
    const root = this.deps.userDataPath();
    if (typeof dir !== 'string' || !dir || !root || !isSkillFolder(root, dir)) {
      if (dir) Logger.warn(TAG, `跳过删除不在技能目录内的文件夹: ${String(dir)}`);
      return false;
    }
    try {
      await this.deps.fs.removeTree(dir);
      return true;
    } catch (e) {
      Logger.warn(TAG, `删除技能目录失败: ${dir}`, e);
      return false;
    }
  }

  // Binding (select mode, a node's inputs): one skill per node, a skill's parts along with it.
  async toggleBinding(record: ResourceRecord, nodeId: string, bound: boolean): Promise<void> {
    const store = this.deps.store();
    const flowId = this.deps.flow().activeFlowId;
    if (!flowId) return;
    const all = await store.fetchFlowAssets(flowId);
    const children = (id: string) => all.filter((a) => a.metadata.belongToSkill === id);
    const stamp = this.now().toISOString();
    if (bound) {
      const meta: Record<string, unknown> = { ...record.metadata, nodeId: null, lastRemovedDate: stamp };
      await store.saveAsset({ ...record, node_id: null, metadata: meta });
      await store.unbindAssetFromNode(nodeId, record.id);
      if (record.type === 'skill') for (const c of children(record.id)) await store.unbindAssetFromNode(nodeId, c.id);
      this.deps.flow().notifyResourceImport('bind', { assetId: record.id, nodeId: null });
      return;
    }
    if (record.type === 'skill') {
      const bindings = await store.fetchFlowNodeAssetBindings(flowId);
      for (const other of bindings.filter((b) => String(b.bound_node_id) === String(nodeId) && b.type === 'skill' && b.id !== record.id)) {
        Logger.info(TAG, 'Skill limit reached, auto-unbinding existing skill');
        await store.unbindAssetFromNode(nodeId, other.id);
        for (const c of children(other.id)) await store.unbindAssetFromNode(nodeId, c.id);
      }
    }
    const meta: Record<string, unknown> = { ...record.metadata, lastAssignedDate: stamp };
    if (!meta.icon) meta.icon = record.type === 'skill' ? 'ph:lightning' : 'ph:file';
    if (!meta.color) meta.color = 'text-blue-400';
    await store.saveAsset({ ...record, flow_id: record.flow_id ?? flowId, metadata: meta });
    await store.bindAssetToNode(flowId, nodeId, record.id, 'input');
    if (record.type === 'skill') for (const c of children(record.id)) await store.bindAssetToNode(flowId, nodeId, c.id, 'input');
    this.deps.flow().notifyResourceImport('bind', { assetId: record.id, nodeId });
  }

  // Web resources and folders of the web tree.
  async saveWebResource(input: { id?: string; name: string; url?: string; subType: string; parentId?: string | null; folder?: boolean }): Promise<string | null> {
    const flowId = await this.readyFlow(RESOURCE_TEXTS.needName);
    if (!flowId) return null;
    const id = input.id ?? this.uuid();
    let url = (input.url ?? '').trim();
    if (!input.folder && input.subType === '网址' && url && !/^http/i.test(url)) url = 'https://' + url;
    const metadata: Record<string, unknown> = input.folder
      ? { subType: 'folder', parentId: input.parentId ?? null, icon: 'ph:folder-simple', color: 'text-amber-500' }
      : { url, subType: input.subType, parentId: input.parentId ?? null };
    // Only web addresses go in the path: any other text there would be taken for a file.
    const path = !input.folder && /^https?:\/\//i.test(url) ? url : '';
    await this.deps.store().saveAsset({ id, flow_id: flowId, type: input.folder ? 'folder' : 'url', name: input.name, path, metadata });
    this.deps.flow().notifyResourceImport('import', { assetId: id });
    return id;
  }

  async moveWebResource(record: ResourceRecord, parentId: string | null): Promise<void> {
    if (record.id === parentId) return;
    await this.deps.store().saveAsset({ ...record, metadata: { ...record.metadata, parentId } });
  }

  // A logic condition of the condition editor.
  async saveCondition(input: { id?: string; name: string; condition: Record<string, unknown> }): Promise<string | null> {
    if (!input.name.trim()) throw new Error('请输入条件名称');
    const kind = input.condition.variableType;
    if ((kind === '数据' || kind === '时间') && !String(input.condition.targetValue ?? '').trim()) throw new Error('请输入判断目标');
    const flowId = await this.readyFlow(RESOURCE_TEXTS.needNameForApp);
    if (!flowId) return null;
    const id = input.id ?? this.uuid();
    await this.deps.store().saveAsset({ id, flow_id: flowId, type: 'logic', name: input.name.trim(), path: '', metadata: { ...input.condition, subType: '逻辑判断' } });
    this.deps.flow().notifyResourceImport('import', { assetId: id });
    return id;
  }

  // An application of the app builder: a local program, an interaction or a script; interaction
  // and script applications get their output container at once.
  async saveApplication(input: { id?: string; kind: '本地应用程序' | '人机交互' | '脚本程序'; name: string; path?: string; args?: string; code?: string; interactionConfig?: Record<string, unknown>; reviewed?: boolean }): Promise<string | null> {
    const flowId = await this.readyFlow(RESOURCE_TEXTS.needNameForApp);
    if (!flowId) return null;
    const store = this.deps.store();
    const id = input.id ?? this.uuid();
    let metadata: Record<string, unknown> = { subType: input.kind };
    let path = '';
    let name = input.name.trim();
    try {
      if (input.kind === LOCAL_APP) {
        path = input.path ?? '';
        if (!path) throw new Error('应用程序路径不能为空');
        let real = path;
        try {
          real = (await this.deps.resolvePath(path)) || path;
        } catch {
          real = path;
        }
        const base = fileNameOf(path);
        name ||= base.replace(/\.[^.]+$/, '');
        metadata = { ...metadata, original_path: path, real_path: real, args: input.args ?? '' };
      } else if (input.kind === '人机交互') {
        const config = input.interactionConfig ?? {};
        const fields = Array.isArray((config.config as Record<string, unknown> | undefined)?.fields) ? ((config.config as Record<string, unknown>).fields as { name?: string; label?: string }[]) : [];
        const names = fields.map((f) => f.label || f.name).filter(Boolean);
        metadata = { ...metadata, interactionConfig: config, code_content: JSON.stringify(config), hmiType: 'interaction_config', returnValue: names.length ? '产生数据: ' + names.join(', ') : '无固定输出' };
      } else {
        metadata = { ...metadata, code_content: input.code ?? '', returnValue: '基于执行结果返回' };
        if (input.reviewed) metadata = { ...metadata, requiresReview: false, scriptLanguage: 'javascript', executionState: 'approved_after_review', reviewedAt: this.now().toISOString() };
      }
      const existing = input.id ? (await store.fetchFlowAssets(flowId)).find((a) => a.id === input.id) : undefined;
      await store.saveAsset({ id, flow_id: flowId, type: 'app', name, path: path || existing?.path || '', metadata: { ...(existing?.metadata ?? {}), ...metadata } });
      if (input.kind !== LOCAL_APP) {
        const kind = input.kind === '人机交互' ? 'app' : 'script';
        const all = await store.fetchFlowAssets(flowId);
        const out = all.find((a) => a.metadata.sourceAppId === id);
        const fields = outputContainerFields({ id, name }, kind);
        await store.saveAsset({ id: out?.id ?? this.uuid(), flow_id: flowId, path: '', ...fields, metadata: { ...(out?.metadata ?? {}), ...fields.metadata, updateTime: this.now().toISOString() } });
      }
      this.deps.flow().notifyResourceImport('import', { assetId: id });
      this.deps.toast(RESOURCE_TEXTS.saved, 'success');
      return id;
    } catch (e) {
      Logger.error(TAG, '保存应用失败:', errorText(e));
      this.deps.toast(RESOURCE_TEXTS.saveFailed, 'error');
      return null;
    }
  }

  // Output containers whose names do not follow the rule get their rule names (and are saved).
  async normaliseOutputContainers(flowId: string): Promise<number> {
    const store = this.deps.store();
    const all = await store.fetchFlowAssets(flowId);
    let fixed = 0;
    for (const app of all.filter((a) => a.type === 'app' && ['人机交互', '脚本程序', '脚本', 'interactive_form'].includes(String(a.metadata.subType)))) {
      const kind = app.metadata.subType === '脚本程序' || app.metadata.subType === '脚本' ? 'script' : 'app';
      const out = all.find((a) => a.metadata.sourceAppId === app.id && (a.metadata.subType === 'app_output' || a.metadata.subType === 'script_output'));
      if (!out) continue;
      const fields = outputContainerFields(app, kind);
      if (out.name === fields.name && out.metadata.sourceAppName === fields.metadata.sourceAppName && out.metadata.source === fields.metadata.source) continue;
      await store.saveAsset({ ...out, name: fields.name, metadata: { ...out.metadata, ...fields.metadata } });
      fixed++;
    }
    return fixed;
  }
}

// Whether `dir` is one folder "skill_…" directly inside the user's skills folder.
export function isSkillFolder(userData: string, dir: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+/g, '/').replace(/\/$/, '');
  const root = norm(joinPath(userData, 'skills')) + '/';
  const d = norm(dir);
  if (!d.startsWith(root)) return false;
  const rest = d.slice(root.length);
  return /^skill_[^/]+$/.test(rest) && rest !== 'skill_' && !rest.includes('..');
}
