// Before a node runs, its resources become text in the run's context: bound files parsed, knowledge
// bases loaded, earlier outputs looked up, prompt names given values, files uploaded through an
// interaction read, and large inputs indexed for retrieval. At the start of a run the outputs that
// earlier runs left are published again, so locked nodes still have data.
import { errorText } from '../engine/errors';
import type { DataContext } from '../data_context';
import { nodeVariable } from '../container';
import { isPlainObject, parseMeta, type FlowNode } from '../record';
import type { SqlDatabase } from '../../storage/db/database';
import { ASSET_SOURCES, ASSET_SUBTYPES } from '../data/assets';
import { HEAVY_EXTENSIONS } from './documents';
import { inBatches, retrievalChunks, type RetrievalChunk } from './chunking';
import { braceNames, displayName, extensionOf, fileNameOf, isAppOutput, isKnowledgeBase, isNodeOutput, isScriptOutput } from './names';

export const assetLimits = Object.freeze({
  kbChars: 50_000,
  uploadChars: 40_000,
  largeTextChars: 512_000,
  largeOtherChars: 5_242_880,
  pollMs: 500,
});

const LARGE_TEXT_EXTENSIONS = ['txt', 'md', 'markdown', 'json'];
const UPLOAD_EXTENSIONS = [
  'epub', 'txt', 'md', 'markdown', 'docx', 'doc', 'pdf', 'pptx', 'ppt', 'xlsx', 'xls', 'json', 'csv', 'html', 'htm', 'xml', 'js', 'ts', 'vue', 'py',
  'java', 'c', 'cpp', 'h', 'go', 'rs', 'sh', 'png', 'jpg', 'jpeg', 'webp',
];
const MEDIA_EXTENSIONS = ['png', 'jpg', 'jpeg', 'bmp', 'webp', 'gif', 'svg', 'mp4', 'webm', 'ogg', 'avi', 'mov', 'mkv'];
const SKIPPED_NOTE = '[系统提示:';
const EPUB_FLAG = '_epubIngesting';
const KB_ID = 'kbProjectId';

// A stored resource as the flow list gives it.
export interface StoredAsset {
  id: string;
  flow_id?: string | null;
  node_id?: string | null;
  type: string;
  name: string | null;
  path: string;
  metadata: Record<string, unknown>;
  bind_type?: string | null;
}

// One element of "$ASSETS_" + node id.
export interface LoadedResource {
  id?: string;
  name?: string | null;
  type?: string;
  path?: string;
  content_path?: string;
  metadata?: Record<string, unknown>;
  variable?: unknown;
  content: string;
  data?: unknown;
}

// The knowledge client's side: knowledge bases of a flow, their chunks, and e-book ingestion. The
// loader works without it (those resources then say why they could not be loaded).
export interface FlowKnowledge {
  getProjectChunks(kbId: string): Promise<{ text?: string; content?: string }[]>;
  createKbAsset(name: string, description: string, flowId: string, nodeId: string): Promise<{ assetId: string; kbId: string }>;
  initProject(kbId: string): Promise<void>;
  // Stores the chunks in the project's keyword store, with progress lines.
  ingestChunks(kbId: string, chunks: RetrievalChunk[], progress: (line: string) => void): Promise<void>;
  ingestEpub(args: { filePath: string; flowId: string; nodeId: string; log: (line: string) => void; isCancelled: () => boolean }): Promise<{ kbId: string; assetId?: string }>;
}

export type LogLevel = 'info' | 'warn' | 'error' | 'debug';

export interface AssetLoaderDeps {
  fetchFlowAssets(flowId: string): Promise<StoredAsset[]>;
  fetchNodeAssets(nodeId: string): Promise<StoredAsset[]>;
  // The flow's own knowledge base added last (its `kb_id`), or null.
  latestFlowKbId(flowId: string): Promise<string | null>;
  // A file's text by its extension (documents parsed, pictures read by OCR).
  parse(path: string): Promise<string>;
  readJson(path: string): Promise<unknown>;
  saveKnowledgeBatch(projectId: string, chunks: RetrievalChunk[]): Promise<void>;
  isMediaModel(model: string): boolean;
  knowledge?: FlowKnowledge | null;
  log(level: LogLevel, message: string, nodeId?: string | number | null): void;
  sleep?(ms: number): Promise<void>;
  uuid?(): string;
}

const text = (v: unknown): string => {
  if (typeof v === 'string') return v;
  if (v === undefined) return '';
  try {
    return JSON.stringify(v, null, 2) ?? String(v);
  } catch {
    return String(v);
  }
};

// A promise's outcome kept for later, so that a failure is not left unhandled meanwhile.
type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };
const settled = <T>(p: Promise<T>): Promise<Settled<T>> => p.then((value) => ({ ok: true as const, value }), (error: unknown) => ({ ok: false as const, error }));

const adv = (n: FlowNode) => (isPlainObject(n.config.advancedConfig) ? n.config.advancedConfig : {});
const titleOf = (n: FlowNode) => n.title || String(n.id);
const isOutputApp = (m: Record<string, unknown>) => isAppOutput(m) || isScriptOutput(m);

export class AssetLoader {
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly uuid: () => string;
  // One ingestion per e-book path, shared by the nodes that ask for it.
  private readonly ingestions = new Map<string, Promise<{ kbId: string }>>();

  constructor(private readonly deps: AssetLoaderDeps) {
    this.sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  }

  private log(level: LogLevel, message: string, nodeId?: string | number | null) {
    this.deps.log(level, message, nodeId);
  }

  async preloadUpstreamOutputs(flowId: string, ctx: DataContext): Promise<void> {
    try {
      const assets = await this.deps.fetchFlowAssets(flowId);
      const actual = assets.filter((a) => a.metadata.subType === ASSET_SUBTYPES.actualOutput && Array.isArray(a.metadata.files));
      if (actual.length) this.log('info', `预加载 ${actual.length} 个上游节点的已有产出`);
      for (const a of actual) {
        const name = a.name ?? '';
        try {
          const m = a.metadata;
          const nodeId = String(m.nodeId ?? a.node_id ?? '');
          if (ctx.getNodeOutput(nodeId) !== undefined) {
            this.log('info', `节点 ${name} 输出已在 DataContext 中，跳过预加载覆盖`);
            continue;
          }
          const variable = typeof m.variable === 'string' && m.variable ? m.variable : nodeVariable(nodeId);
          let result: unknown = '';
          const dataPath = typeof m.dataContainerPath === 'string' ? m.dataContainerPath : '';
          if (dataPath) {
            try {
              const data = await this.deps.readJson(dataPath);
              result = isPlainObject(data) && 'result' in data ? data.result : data;
            } catch {
              this.log('warn', 'data.json 读取失败: ' + dataPath);
            }
          }
          const container = {
            _type: 'data_container',
            variable,
            nodeId,
            nodeTitle: name,
            status: 'completed',
            summary: m.summary ?? '',
            result: result ?? '',
            files: m.files,
            nodeDir: typeof m.localDir === 'string' && m.localDir ? m.localDir : a.path,
          };
          ctx.setNodeOutput(nodeId, container);
          if (name) ctx.setVariable(name, container);
          ctx.setVariable(displayName(a), container);
          this.log('info', `已预加载节点产出: ${name} (${variable})`);
        } catch (e) {
          this.log('warn', `预加载节点产出失败: ${name}: ${errorText(e)}`);
        }
      }
      const apps = assets.filter((a) => isOutputApp(a.metadata) && a.metadata.lastResult !== undefined && a.metadata.lastResult !== null);
      if (apps.length) this.log('info', `预加载 ${apps.length} 个应用输出数据容器`);
      for (const a of apps) {
        const m = a.metadata;
        const name = typeof m.sourceAppName === 'string' && m.sourceAppName ? m.sourceAppName : (a.name ?? '');
        try {
          if (ctx.variables.has(name)) {
            this.log('info', `应用输出 "${name}" 在 DataContext 中已有值，跳过预加载覆盖（保持当次最新结果）`);
            continue;
          }
          const value = m.lastResult;
          ctx.setVariable(name, value);
          ctx.setVariable('preApp_' + name.replace(/\s+/g, '_'), value);
          if (typeof m.variable === 'string' && m.variable) ctx.setVariable(m.variable, value);
          if (a.name) ctx.setVariable(a.name, value);
          ctx.setVariable(displayName(a), value);
          this.log('info', `已预加载应用输出: ${name} (${String(m.variable ?? '')})`);
        } catch (e) {
          this.log('warn', `预加载应用输出失败: ${name}: ${errorText(e)}`);
        }
      }
    } catch (e) {
      this.log('warn', '预加载上游产出失败: ' + errorText(e));
    }
  }

  async injectNodeAssets(node: FlowNode, ctx: DataContext, flowId: string | null, isCancelled: () => boolean = () => false): Promise<void> {
    const nodeId = String(node.id);
    // The flow's assets, the node's bindings and the flow's knowledge base are read together; the
    // base is used when the node has none by the end.
    const kbId = flowId && !ctx.variables.has(KB_ID) ? settled(this.deps.latestFlowKbId(flowId)) : null;
    try {
      const [flowAssets, nodeAssets] = await Promise.all([flowId ? this.deps.fetchFlowAssets(flowId) : [], this.deps.fetchNodeAssets(nodeId)]);
      const selectedApp = String(node.config.appId || adv(node).selectedAppId || '');
      const ownFlow = (a: StoredAsset) => !flowId || !a.flow_id || a.flow_id === flowId;
      const bound = nodeAssets.filter((a) => (!a.bind_type || a.bind_type === 'input') && ownFlow(a) && a.id !== selectedApp);
      const boundIds = new Set(bound.map((a) => a.id));
      const legacy = flowAssets.filter((a) => String(a.metadata.nodeId ?? '') === nodeId && !boundIds.has(a.id) && a.id !== selectedApp);
      this.log('info', `从 node_assets 关联表加载了 ${bound.length} 个资源`, nodeId);
      if (legacy.length) this.log('info', `从 metadata.nodeId 回退加载了 ${legacy.length} 个遗留资源`, nodeId);
      const list = [...bound, ...legacy];
      const seen = new Set(list.map((a) => a.id));
      for (const skill of list.filter((a) => a.type === 'skill')) {
        const children = flowAssets.filter((a) => a.metadata.belongToSkill === skill.id && !seen.has(a.id));
        children.forEach((c) => seen.add(c.id));
        list.push(...children);
        if (children.length) this.log('info', `已自动展开 ${children.length} 个 Skill 子资源用于执行`, nodeId);
      }
      this.log('info', `节点 ${titleOf(node)} 共加载 ${list.length} 个资源（关联表: ${bound.length}, 遗留: ${legacy.length}）`, nodeId);

      const prompt = typeof node.config.prompt === 'string' ? node.config.prompt : '';
      const loaded = await Promise.all(list.map((a) => this.loadOne(a, node, ctx, prompt)));
      ctx.setVariable('$ASSETS_' + nodeId, loaded);

      for (const r of loaded) {
        if (!r.name) continue;
        const names = [...new Set([r.name, displayName(r)])];
        const variable = typeof r.variable === 'string' ? r.variable : '';
        const path = String(r.path ?? '');
        if (variable && ctx.variables.has(variable)) {
          for (const n of names) ctx.setVariable(n, ctx.getVariable(variable));
          this.log('debug', `已建立资源别名: {{${r.name}}} → ${variable}`, nodeId);
        } else if (/^https?:\/\//i.test(path)) {
          for (const n of names) ctx.setVariable(n, path);
          this.log('debug', `已建立 URL 别名: {{${r.name}}} → ${path}`, nodeId);
        } else if (r.content && !r.content.startsWith(SKIPPED_NOTE)) {
          for (const n of names) ctx.setVariable(n, r.content);
          this.log('debug', `已建立文件别名: {{${r.name}}} → [${r.content.length} 字符]`, nodeId);
        }
      }

      if (adv(node).ragEnabled === true || loaded.some((r) => this.isLarge(r))) await this.indexForRAG(loaded, node, flowId, ctx, isCancelled);
      this.resolveRemainingNames(prompt, flowAssets, ctx, nodeId);
      await this.scanUploadedFiles(node, ctx, flowId, prompt, isCancelled, kbId);
    } catch (e) {
      this.log('warn', '资源加载部分失败: ' + errorText(e), nodeId);
    }
  }

  private isLarge(r: LoadedResource): boolean {
    const ext = extensionOf(r.path || r.name);
    if (ext === 'epub') return true;
    const n = typeof r.content === 'string' ? r.content.length : 0;
    return LARGE_TEXT_EXTENSIONS.includes(ext) ? n > assetLimits.largeTextChars : n > assetLimits.largeOtherChars;
  }

  private async loadOne(a: StoredAsset, node: FlowNode, ctx: DataContext, prompt: string): Promise<LoadedResource> {
    const m = a.metadata;
    const base: LoadedResource = { id: a.id, name: a.name, type: a.type, path: a.path, content_path: a.path, metadata: m, variable: m.variable, content: '' };
    try {
      if (isNodeOutput(m)) {
        const variable = typeof m.variable === 'string' ? m.variable : '';
        const value = variable && ctx.variables.has(variable) ? ctx.getVariable(variable) : ctx.getNodeOutput(String(m.nodeId ?? a.node_id ?? ''));
        const o = isPlainObject(value) ? value : null;
        const content = typeof value === 'string' ? value : o && o.result !== undefined ? text(o.result) : o && o.content !== undefined ? text(o.content) : text(value);
        return { ...base, content, data: value };
      }
      if (isOutputApp(m)) {
        const variable = typeof m.variable === 'string' ? m.variable : '';
        const shown = displayName(a);
        const value = variable && ctx.variables.has(variable) ? ctx.getVariable(variable) : ctx.variables.has(shown) ? ctx.getVariable(shown) : m.lastResult;
        return { ...base, content: text(value), data: value };
      }
      if (isKnowledgeBase(a, m)) return { ...base, content: await this.knowledgeText(a, node, ctx) };
      if (typeof m.inlineContent === 'string' && m.inlineContent) {
        this.log('debug', `已从 Skill 导入内联内容加载资源 ${a.name ?? ''} (${m.inlineContent.length} 字符)`, node.id);
        return { ...base, content: m.inlineContent };
      }
      const ext = extensionOf(a.path || a.name);
      if (HEAVY_EXTENSIONS.includes(ext) && node.config.actionType !== 'script' && !this.mentioned(a, prompt)) {
        console.info('[AssetLoader] Skipping heavy asset: ' + (a.name ?? '') + ' (Not referenced in prompt)');
        return { ...base, content: `[系统提示: 该文件内容未加载 (智能优化)。如需分析此文件，请在提示词中明确提及文件名 "${a.name ?? ''}" 或变量名]` };
      }
      return { ...base, content: await this.deps.parse(a.path) };
    } catch (e) {
      return { ...base, content: '读取失败: ' + errorText(e) };
    }
  }

  private mentioned(a: StoredAsset, prompt: string): boolean {
    const p = prompt.toLowerCase();
    return [a.name, a.metadata.variable].some((n) => typeof n === 'string' && n !== '' && p.includes(n.toLowerCase()));
  }

  private async knowledgeText(a: StoredAsset, node: FlowNode, ctx: DataContext): Promise<string> {
    const name = a.name ?? '';
    const kbId = String(a.metadata.kb_id || a.id);
    this.log('info', `检测到知识库资源: ${name} (kbId: ${kbId})，加载完整知识库内容`, node.id);
    ctx.setVariable(KB_ID, kbId);
    ctx.setVariable(titleOf(node) + '_kbProjectId', kbId);
    try {
      if (!this.deps.knowledge) throw new Error('知识库服务不可用');
      const chunks = await this.deps.knowledge.getProjectChunks(kbId);
      const all = chunks.map((c) => c.text ?? c.content ?? '').filter(Boolean).join('\n\n');
      if (!all) return `[知识库 ${name} 中没有找到任何已索引的内容，请确认知识库已完成索引]`;
      if (all.length > assetLimits.kbChars) {
        this.log('info', `知识库 ${name} 内容已截断: ${all.length} → ${assetLimits.kbChars} 字符`, node.id);
        return all.slice(0, assetLimits.kbChars) + `\n\n...(知识库内容过长，已截断。原文共 ${all.length} 字符)`;
      }
      this.log('info', `知识库 ${name} 加载了 ${all.length} 字符的内容`, node.id);
      return all;
    } catch (e) {
      return `[知识库 ${name} 加载失败: ${errorText(e)}]`;
    }
  }

  private resolveRemainingNames(prompt: string, flowAssets: StoredAsset[], ctx: DataContext, nodeId: string): void {
    const open = braceNames(prompt).filter((n) => !/\[\d+\]$/.test(n) && !ctx.variables.has(n));
    if (!open.length) return;
    this.log('info', `发现 ${open.length} 个未解析的资源引用: ${open.join(', ')}`, nodeId);
    for (const name of open) {
      const key = name.trim().toLowerCase();
      const a = flowAssets.find((x) => (x.name ?? '').trim().toLowerCase() === key || displayName(x).trim().toLowerCase() === key);
      if (!a) {
        this.log('warn', `未找到名为 "${name}" 的工作流资源`, nodeId);
        continue;
      }
      const m = a.metadata;
      if (typeof m.url === 'string' && m.url) {
        ctx.setVariable(name, m.url);
        this.log('info', `已解析工作流资源引用: {{${name}}} → ${m.url}`, nodeId);
      } else if (isOutputApp(m) && m.lastResult !== undefined && m.lastResult !== null) {
        const value = text(m.lastResult);
        ctx.setVariable(name, value);
        this.log('info', `已解析应用输出引用: {{${name}}} → [${value.length} 字符]`, nodeId);
      } else if (a.path) {
        ctx.setVariable(name, a.path);
        this.log('info', `已解析工作流资源引用: {{${name}}} → ${a.path}`, nodeId);
      } else this.log('warn', `资源 "${name}" 找到但无可用值（无 URL 或路径）`, nodeId);
    }
  }

  private async waitForIngestion(ctx: DataContext, isCancelled: () => boolean): Promise<void> {
    while (ctx.getVariable(EPUB_FLAG) && !isCancelled()) await this.sleep(assetLimits.pollMs);
  }

  private async scanUploadedFiles(node: FlowNode, ctx: DataContext, flowId: string | null, prompt: string, isCancelled: () => boolean, known: Promise<Settled<string | null>> | null): Promise<void> {
    const nodeId = String(node.id);
    const model = String(node.config.model || adv(node).selectedModel || '');
    const media = model !== '' && this.deps.isMediaModel(model);
    if (ctx.variables.has(KB_ID) && !media) this.log('debug', 'kbProjectId 已存在，跳过 HMI 文件检测', nodeId);
    else if (ctx.getVariable(EPUB_FLAG) && !media) {
      this.log('info', '另一个节点正在执行 EPUB 摄取，等待其处理完成...', nodeId);
      await this.waitForIngestion(ctx, isCancelled);
      this.log('info', 'EPUB 摄取已完成或已终止，继续执行后续步骤', nodeId);
    } else await this.readUpload(node, ctx, flowId, prompt, media, isCancelled);

    if (flowId && !ctx.variables.has(KB_ID)) {
      try {
        const found = await (known ?? settled(this.deps.latestFlowKbId(flowId)));
        if (!found.ok) throw found.error;
        const kbId = found.value;
        if (kbId) {
          ctx.setVariable(KB_ID, kbId);
          this.log('info', '从已有 KB 资产中恢复 kbProjectId: ' + kbId, nodeId);
        }
      } catch (e) {
        this.log('warn', '尝试恢复 kbProjectId 失败: ' + errorText(e), nodeId);
      }
    }
  }

  private async readUpload(node: FlowNode, ctx: DataContext, flowId: string | null, prompt: string, media: boolean, isCancelled: () => boolean): Promise<void> {
    const nodeId = String(node.id);
    const candidates = [...new Set(['上传文件', '应用：上传文件', ...braceNames(prompt)])];
    let found: { name: string; value: string; path: string } | null = null;
    for (const name of candidates) {
      const value = ctx.getVariable(name);
      if (typeof value !== 'string') continue;
      const path = uploadedPath(value);
      if (path) {
        found = { name, value, path };
        break;
      }
    }
    if (!found) return;
    const { name, value, path } = found;
    this.log('info', '检测到 HMI 上传的文件: ' + path, nodeId);
    const same = candidates.filter((c) => c !== name && ctx.getVariable(c) === value);
    const ext = extensionOf(path);
    if (media && MEDIA_EXTENSIONS.includes(ext)) {
      const id = 'hmi_upload_' + nodeId + '_' + path.replace(/[^A-Za-z0-9_-]/g, '_');
      const ref: LoadedResource = {
        id,
        name: fileNameOf(path),
        type: 'file',
        path,
        content_path: path,
        content: path,
        metadata: { source: ASSET_SOURCES.hmiUpload, subType: ASSET_SUBTYPES.hmiRuntimeMedia, sourceVariable: name, isRuntimeHmiUpload: true },
      };
      const key = '$ASSETS_' + nodeId;
      const before = (ctx.getVariable(key) as LoadedResource[] | undefined) ?? [];
      ctx.setVariable(key, [ref, ...before.filter((r) => r.id !== id && r.path !== path)]);
      ctx.setVariable(name, path);
      this.log('info', 'HMI 上传媒体已注册为图生图参考资源: ' + path, nodeId);
      for (const c of same) {
        ctx.setVariable(c, path);
        this.log('debug', `已同步 HMI 上传媒体别名变量 "${c}"`, nodeId);
      }
      this.log('info', 'HMI 上传文件为媒体类型且当前节点为图像/视频生成模型，已跳过 OCR 解析: ' + path, nodeId);
      return;
    }
    ctx.setVariable(EPUB_FLAG, true);
    try {
      const parsed = await this.deps.parse(path);
      let content = parsed;
      if (ext === 'epub') this.log('info', `已解析 EPUB TOC 并更新变量 "${name}": ${content.length} 字符`, nodeId);
      else {
        if (parsed.length > assetLimits.uploadChars) content = parsed.slice(0, assetLimits.uploadChars) + `\n\n...(内容过长，已截断。原文共 ${parsed.length} 字符)`;
        this.log('info', `已解析文件内容并更新变量 "${name}": ${content.length} 字符`, nodeId);
      }
      ctx.setVariable(name, content);
      for (const c of same) {
        ctx.setVariable(c, content);
        this.log('debug', `已同步更新别名变量 "${c}"`, nodeId);
      }
      if (ext === 'epub') {
        const { kbId } = await this.ingestEpub(path, flowId, nodeId, isCancelled);
        this.publishKb(ctx, node, kbId);
        this.log('info', `HMI 上传的 EPUB 已自动创建知识库 (kbId: ${kbId})`, nodeId);
      } else {
        const resource: LoadedResource = { name: fileNameOf(path) || '上传文件', path, content_path: path, type: 'file', content: parsed };
        if (this.isLarge(resource)) {
          this.log('info', 'HMI 文件超出大小阈值，将自动创建知识库', nodeId);
          await this.indexForRAG([resource], node, flowId, ctx, isCancelled);
        }
      }
    } catch (e) {
      this.log('warn', '处理 HMI 上传的文件失败: ' + errorText(e), nodeId);
    } finally {
      ctx.variables.delete(EPUB_FLAG);
    }
  }

  private publishKb(ctx: DataContext, node: FlowNode, kbId: string): void {
    ctx.setVariable(KB_ID, kbId);
    ctx.setVariable(titleOf(node) + '_kbProjectId', kbId);
  }

  private ingestEpub(filePath: string, flowId: string | null, nodeId: string, isCancelled: () => boolean): Promise<{ kbId: string }> {
    let running = this.ingestions.get(filePath);
    if (!running) {
      const knowledge = this.deps.knowledge;
      running = knowledge
        ? knowledge.ingestEpub({ filePath, flowId: flowId ?? '', nodeId, log: (l) => this.log('info', l, nodeId), isCancelled })
        : Promise.reject(new Error('知识库服务不可用'));
      this.ingestions.set(filePath, running);
      running.catch(() => this.ingestions.delete(filePath));
    }
    return running;
  }

  async indexForRAG(resources: LoadedResource[], node: FlowNode, flowId: string | null, ctx: DataContext, isCancelled: () => boolean = () => false): Promise<void> {
    const nodeId = String(node.id);
    this.log('info', 'RAG (本地知识库) 已启用，正在创建知识库资产...', nodeId);
    try {
      const usable = resources.filter((r) => typeof r.content === 'string' && r.content.length > 50 && !r.content.startsWith(SKIPPED_NOTE) && r.path);
      if (!usable.length) {
        this.log('info', '无有效文档可索引，跳过知识库创建', nodeId);
        return;
      }
      const books = usable.filter((r) => extensionOf(r.path) === 'epub');
      const others = usable.filter((r) => extensionOf(r.path) !== 'epub');
      if (books.length) {
        if (!ctx.variables.has(KB_ID) && !ctx.getVariable(EPUB_FLAG)) {
          ctx.setVariable(EPUB_FLAG, true);
          try {
            for (const b of books) {
              const { kbId } = await this.ingestEpub(String(b.path), flowId, nodeId, isCancelled);
              this.publishKb(ctx, node, kbId);
              this.log('info', '已注入 kbProjectId 到 DataContext: ' + kbId, nodeId);
            }
          } catch (e) {
            this.log('warn', 'EPUB 摄取管线失败: ' + errorText(e), nodeId);
          } finally {
            ctx.variables.delete(EPUB_FLAG);
          }
        } else {
          this.log('info', 'EPUB 文件已由其他节点摄取（kbProjectId 或 _epubIngesting 已存在），等待其处理完成...', nodeId);
          await this.waitForIngestion(ctx, isCancelled);
          this.log('info', 'EPUB 文件摄取已完成或已终止，继续执行后续步骤', nodeId);
        }
      }
      if (others.length) await this.indexFiles(others, node, flowId, ctx);
    } catch (e) {
      this.log('warn', '知识库创建/索引失败: ' + errorText(e), nodeId);
    }
  }

  // Chunks come from each file's parsed text: for a document that is its words, never its bytes.
  private async indexFiles(files: LoadedResource[], node: FlowNode, flowId: string | null, ctx: DataContext): Promise<void> {
    const nodeId = String(node.id);
    const knowledge = this.deps.knowledge;
    if (!knowledge) throw new Error('知识库服务不可用');
    const first = fileNameOf(String(files[0].path || files[0].name || ''));
    const dot = first.lastIndexOf('.');
    let name = (dot > 0 ? first.slice(0, dot) : first) || '未命名';
    if (files.length > 1) name += ` 等 ${files.length} 个文件`;
    this.log('info', `准备创建知识库: ${name}，包含 ${files.length} 个文件`, nodeId);
    const { assetId, kbId } = await knowledge.createKbAsset(name, `由工作流节点自动创建 (flowId: ${flowId ?? ''}, nodeId: ${nodeId})`, flowId ?? '', nodeId);
    this.log('info', `知识库已创建: ${name} (assetId: ${assetId}, kbId: ${kbId})，已在列表中显示`, nodeId);
    try {
      await knowledge.initProject(kbId);
      this.log('info', `开始向量化索引: ${files.length} 个文件 → projectId: ${kbId}`, nodeId);
      for (const f of files) {
        const file = String(f.path);
        this.log('info', `正在索引: ${file}...`, nodeId);
        try {
          if (!f.content.trim()) {
            this.log('warn', '文件内容为空，跳过索引: ' + file, nodeId);
            continue;
          }
          const chunks = retrievalChunks(f.content, file, this.uuid);
          if (!chunks.length) {
            this.log('warn', '未提取到任何有效分块，跳过文件: ' + file, nodeId);
            continue;
          }
          this.log('info', `准备双写索引: ${file} → ${chunks.length} 个分块...`, nodeId);
          for (const batch of inBatches(chunks)) await this.deps.saveKnowledgeBatch(kbId, batch);
          await knowledge.ingestChunks(kbId, chunks, (p) => this.log('debug', 'SQLite 索引: ' + p, nodeId));
          this.log('info', `常规文件已同步至 SQLite: ${chunks.length} 分块`, nodeId);
          this.log('info', '文件索引全部完成: ' + file, nodeId);
        } catch (e) {
          this.log('warn', `文件索引失败 (${file}): ${errorText(e)}`, nodeId);
        }
      }
      this.log('info', '向量化索引全部完成，RAG 查询已就绪', nodeId);
    } catch (e) {
      this.log('warn', '向量化索引失败（KB 卡片已创建但 RAG 可能不可用）: ' + errorText(e), nodeId);
    }
    this.publishKb(ctx, node, kbId);
  }
}

// A file path in an uploaded value (web addresses are blanked out first): "X:\…", "X:/…" or one
// starting with one or two "/", ending in a readable extension.
const UPLOAD_PATH = new RegExp(String.raw`(?<![\w.\\/])(?:[A-Za-z]:[\\/]|\/{1,2})[^\s"'<>|*?]*?\.(?:` + UPLOAD_EXTENSIONS.join('|') + String.raw`)(?![A-Za-z0-9])`, 'i');

export function uploadedPath(value: string): string | null {
  const blanked = value.replace(/[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]*/gi, (u) => ' '.repeat(u.length));
  return UPLOAD_PATH.exec(blanked)?.[0] ?? null;
}


// The `kb_id` of the flow's own knowledge base added last. Only the flow's own: another flow's
// base would put another project's text into this prompt.
export async function latestFlowKbId(db: Pick<SqlDatabase, 'select'>, flowId: string): Promise<string | null> {
  const [row] = await db.select<{ metadata: unknown }[]>(`SELECT metadata FROM assets WHERE type = 'kb' AND flow_id = $1 ORDER BY ROWID DESC LIMIT 1`, [flowId]);
  const id = row ? parseMeta(row.metadata).kb_id : null;
  return typeof id === 'string' && id ? id : null;
}
