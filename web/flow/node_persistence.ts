// A node's result kept as files of this run: the cleaned text (Markdown or an HTML document), the
// media it refers to, manifest.json and data.json (the data container later nodes read), and the
// node's planned output record turned into its actual one. Persisting never fails a node: what
// cannot be kept is left out with a warning.
//
// Model output is untrusted: local files are copied only when they are media inside the allowed
// folders, remote ones only from public addresses, and downloads must be media of bounded size.
import { Logger } from '../pages/runtime/logger';
import { artifactsDirName, formatDateTime, localISO } from '../pages/runtime/time';
import { joinPath, type ShellFiles } from '../storage/profiles/files';
import { nodeVariable, type ContainerFile, type DataContainer } from './container';
import { AUDIO_EXT, MEDIA_FILE, MIME_EXTENSIONS, TYPE_EXTENSIONS, VIDEO_EXT } from './data/media';
import type { AssetEntry } from './list_store';
import { cleanText, detectHtmlDocument, extractSections } from './output_text';
import { isPublicUrl } from './public_address';
import { flowFolderName, isPlainObject, isSafeShortId, type FlowEntry } from './record';

const TAG = 'NodePersistence';
export const RAW_FILE = 'output.raw.txt';

export type PersistenceFiles = Pick<ShellFiles, 'exists' | 'mkdir' | 'readTextFile' | 'writeTextFile' | 'copyFile'> & {
  writeFile(path: string, data: Uint8Array): Promise<void>;
};

export interface PersistenceDeps {
  userDataPath(): string | null;
  // Folders local media may be copied from (the user's folder is always one).
  mediaRoots?(): string[];
  files: PersistenceFiles;
  // Fetches a remote medium into `targetPath`: refuses what is not media or too large.
  download(url: string, targetPath: string, id: string): Promise<void>;
  flow(flowId: string): FlowEntry | undefined;
  // The asset records of one node of the flow.
  fetchNodeRecords(flowId: string, nodeId: string): Promise<AssetEntry[]>;
  saveAsset(asset: AssetEntry): Promise<void>;
  // The two mini-app SDK scripts, inlined into HTML outputs that refer to them.
  sdkScripts?(): Promise<{ app: string; components: string } | null>;
  now?(): Date;
}

export interface PersistOptions {
  flowId?: string | null;
  currentArtifactsDir?: string | null;
  nodeTitle?: string;
}

export interface MediaEntry {
  type: string;
  path: string;
  name?: string;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

function urlPath(address: string): string {
  try {
    return new URL(address).pathname;
  } catch {
    return '';
  }
}

// Separators of either kind, "." and ".." resolved; null when ".." would climb above the root.
export function normalisePath(path: string): string | null {
  const absolute = /^[\\/]/.test(path);
  const drive = /^[A-Za-z]:/.exec(path)?.[0] ?? '';
  const parts: string[] = [];
  for (const p of path.slice(drive.length).split(/[\\/]+/)) {
    if (p === '' || p === '.') continue;
    if (p === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(p);
  }
  return (drive + (absolute || drive ? '/' : '') + parts.join('/')) || '/';
}

export function isInside(path: string, root: string): boolean {
  const p = normalisePath(path);
  const r = normalisePath(root);
  if (!p || !r) return false;
  const base = r.endsWith('/') ? r : r + '/';
  return p === r || p.startsWith(base);
}

// The run folder "artifacts_" + MMDD_HHmmss below the flow folder; a run that starts in the same
// second as another gets "_2", "_3"... so no two runs share node folders.
export async function createRunFolder(files: PersistenceFiles, flowDir: string, now: Date = new Date()): Promise<string> {
  const base = artifactsDirName(now);
  for (let k = 1; ; k++) {
    const name = k === 1 ? base : `${base}_${k}`;
    const dir = joinPath(flowDir, name);
    if (await files.exists(dir)) continue;
    await files.mkdir(dir);
    return name;
  }
}

export function mediaTypeOf(alt: string, target: string): string {
  if (/video/i.test(alt) || VIDEO_EXT.test(target)) return 'video';
  if (/audio/i.test(alt) || AUDIO_EXT.test(target)) return 'audio';
  return 'image';
}

function textOf(result: unknown): string {
  if (typeof result === 'string') return result;
  if (isPlainObject(result)) {
    if (result.content !== undefined && result.content !== null) return typeof result.content === 'string' ? result.content : JSON.stringify(result.content, null, 2);
    if (result.data !== undefined && result.data !== null) return typeof result.data === 'string' ? result.data : JSON.stringify(result.data, null, 2);
  }
  return JSON.stringify(result ?? null, null, 2);
}

function summaryOf(textFile: string | null, counters: Map<string, number>, sections: number): string {
  const parts: string[] = [];
  if (textFile === 'output.html') parts.push('1份HTML文档(output.html)');
  else if (textFile) parts.push('1份文本(output.md)');
  const names: Record<string, string> = { image: '图片', video: '视频', audio: '音频' };
  const order = ['image', 'video', 'audio', ...[...counters.keys()].filter((t) => !(t in names))];
  for (const t of order) {
    const n = counters.get(t) ?? 0;
    if (n > 0) parts.push(`${n}份${names[t] ?? t}`);
  }
  if (sections) parts.push(`${sections}个段落(可通过[N]索引引用)`);
  return parts.length ? '包含 ' + parts.join(', ') : '无产出文件';
}

function inlineSdk(html: string, sdk: { app: string; components: string }): string {
  let out = html;
  for (const [file, text] of [['orbitane-app-sdk.js', sdk.app], ['ob-components.js', sdk.components]] as const) {
    const re = new RegExp(`<script\\b[^>]*\\bsrc\\s*=\\s*["'][^"']*${file.replace(/[.-]/g, '\\$&')}["'][^>]*>\\s*</script>`, 'i');
    // A "</script" inside the text would end the inline element early.
    out = out.replace(re, () => `<script>${text.replace(/<\/script/gi, '<\\/script')}</script>`);
  }
  if (out !== html) Logger.info(TAG, '✅ SDK 脚本已内联到 HTML（安全兜底）');
  return out;
}

export class NodePersistence {
  constructor(private readonly deps: PersistenceDeps) {}

  // The run folder's name, made on the first node of a run.
  createRunFolder(flowId: string): Promise<string> | null {
    const root = this.deps.userDataPath();
    const shortId = this.deps.flow(flowId)?.flow_config.shortId;
    if (!root || !isSafeShortId(shortId)) return null;
    return createRunFolder(this.deps.files, joinPath(root, 'flows', flowFolderName(flowId, shortId)), this.deps.now?.() ?? new Date());
  }

  async persistNodeOutput(nodeId: string | number, position: number, result: unknown, options: PersistOptions = {}): Promise<DataContainer | null> {
    const id = String(nodeId);
    const title = options.nodeTitle ?? '';
    const root = this.deps.userDataPath();
    const shortId = options.flowId ? this.deps.flow(options.flowId)?.flow_config.shortId : undefined;
    if (!root || !isSafeShortId(shortId) || !options.currentArtifactsDir || !/^artifacts_[\d_]+$/.test(options.currentArtifactsDir)) {
      Logger.warn(TAG, '无法持久化节点产物: userDataPath 或 shortId 未配置');
      return null;
    }
    const dir = joinPath(root, 'flows', flowFolderName(options.flowId, shortId), options.currentArtifactsDir, `node_${position}`);
    const files = this.deps.files;
    try {
      // A new run's node folder: made with its parents, no look first.
      await files.mkdir(dir);
      Logger.info(TAG, '创建节点目录: ' + dir);
      const raw = textOf(result);
      let text: string;
      let isHtml: boolean;
      let textFile: string | null;
      const handlerHtml = isPlainObject(result) && Array.isArray(result.files) && result.files.some((f) => isPlainObject(f) && String(f.name ?? '').toLowerCase() === 'output.html');
      if (handlerHtml) {
        text = await this.readHandlerHtml(dir, result as Record<string, unknown>);
        isHtml = true;
        textFile = text.trim() ? 'output.html' : null;
      } else {
        const cleaned = cleanText(raw);
        const doc = detectHtmlDocument(cleaned);
        isHtml = doc !== null;
        if (doc !== null) {
          const sdk = await this.deps.sdkScripts?.().catch(() => null);
          text = sdk ? inlineSdk(doc, sdk) : doc;
        } else text = cleaned;
        textFile = text.trim() ? (isHtml ? 'output.html' : 'output.md') : null;
        if (textFile && cleaned.length < raw.length) Logger.info(TAG, `内容清洗: ${raw.length}字 → ${cleaned.length}字 (移除${raw.length - cleaned.length}字脏数据)`);
      }
      const counters = new Map<string, number>();
      const pulled = await this.pullMedia(text, dir, id, position, counters);
      const pulledAny = pulled.text !== text;
      if (pulledAny) {
        text = pulled.text;
        if (isPlainObject(result) && 'content' in result) result.content = text;
      }
      // The files are written together, with the node's output record: the text once, with the
      // media it names already local.
      const writes: Promise<void>[] = [];
      if (textFile && (!handlerHtml || pulledAny)) {
        const path = joinPath(dir, textFile);
        writes.push(
          files.writeTextFile(path, text).then(() => {
            if (!handlerHtml) Logger.info(TAG, `节点 ${title} 产物已保存: ${path}${isHtml ? ' (HTML 文档)' : ''}`);
            if (pulledAny) Logger.info(TAG, `${textFile} 已更新（远程 URL 已替换为本地路径）`);
          }),
        );
      }
      // The answer as it came, beside what was kept of it (cleaning drops lines for good).
      let rawFile: string | null = null;
      if (!handlerHtml && raw.trim() && raw !== text) {
        rawFile = RAW_FILE;
        writes.push(files.writeTextFile(joinPath(dir, rawFile), raw));
      }
      const now = this.deps.now?.() ?? new Date();
      const executedAt = localISO(now);
      const media = pulled.media;
      writes.push(
        files.writeTextFile(
          joinPath(dir, 'manifest.json'),
          JSON.stringify({ nodeId: id, nodeIndex: position, nodeTitle: title, executedAt, isHtmlOutput: isHtml, outputs: { textFile, mediaFiles: media } }, null, 2),
        ),
      );
      const sections = extractSections(text);
      const listed: ContainerFile[] = [];
      if (textFile) listed.push({ name: textFile, type: isHtml ? 'html' : 'text', ext: isHtml ? 'html' : 'md', path: joinPath(dir, textFile) });
      for (const m of media) listed.push({ name: m.name ?? m.path.split(/[\\/]/).pop() ?? m.path, type: m.type, path: m.path });
      const counted = new Map([...counters].map(([t]) => [t, media.filter((m) => m.type === t && m.name).length]));
      const container: DataContainer = {
        _type: 'data_container',
        variable: nodeVariable(id),
        nodeId: id,
        nodeIndex: position,
        nodeTitle: title,
        executedAt,
        status: 'completed',
        summary: summaryOf(textFile, counted, sections.length),
        result: text,
        ...(rawFile ? { rawResultFile: rawFile } : {}),
        sections,
        files: listed,
        nodeDir: dir,
      };
      const dataPath = joinPath(dir, 'data.json');
      writes.push(files.writeTextFile(dataPath, JSON.stringify(container, null, 2)).then(() => Logger.info(TAG, '数据容器已保存: ' + dataPath)));
      if (options.flowId) writes.push(this.updateOutputRecord(options.flowId, id, dir, container, dataPath, now));
      await Promise.all(writes);
      Logger.info(TAG, `节点 ${title} 产物持久化完成: ${dir}`);
      return container;
    } catch (e) {
      Logger.warn(TAG, '节点产物持久化失败 (不影响执行状态): ', e);
      return null;
    }
  }

  private async readHandlerHtml(dir: string, result: Record<string, unknown>): Promise<string> {
    try {
      const text = await this.deps.files.readTextFile(joinPath(dir, 'output.html'));
      if (text.trim()) {
        Logger.info(TAG, `检测到 tryWrapHtmlAsFile 已保存 HTML，从磁盘读取完整内容（${text.length} 字符，含 SDK 注入），跳过清洗和覆写`);
        return text;
      }
    } catch (e) {
      const raw = isPlainObject(result.raw) ? result.raw : null;
      const content = (raw?.choices as { message?: { content?: unknown } }[] | undefined)?.[0]?.message?.content;
      if (typeof content === 'string') {
        Logger.warn(TAG, '磁盘读取失败，降级使用 output.raw 内容（不含 SDK 注入）: ', e);
        return content;
      }
    }
    return '';
  }

  private allowedRoots(): string[] {
    const roots = [this.deps.userDataPath(), ...(this.deps.mediaRoots?.() ?? [])];
    return roots.filter((r): r is string => !!r);
  }

  private async pullMedia(text: string, dir: string, nodeId: string, position: number, counters: Map<string, number>): Promise<{ text: string; media: MediaEntry[] }> {
    const media: MediaEntry[] = [];
    let out = text;
    const next = (type: string, ext: string) => {
      const n = (counters.get(type) ?? 0) + 1;
      counters.set(type, n);
      const clean = type.toLowerCase().replace(/[^a-z0-9_-]/g, '') || 'media';
      const e = ext.toLowerCase().replace(/^\./, '') || 'bin';
      const name = `node_${pad2(position)}_${clean}_${pad2(n)}.${e}`;
      return { name, path: joinPath(dir, name) };
    };
    const replace = (target: string, path: string) => {
      const i = out.indexOf(target);
      if (i >= 0) out = out.slice(0, i) + path + out.slice(i + target.length);
    };
    for (const m of text.matchAll(/!\[([^\]]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
      const [, alt, target] = m;
      const type = mediaTypeOf(alt, target);
      if (target.startsWith('asset:')) continue;
      if (target.startsWith('data:')) {
        const file = next(type, MIME_EXTENSIONS[/^data:([^;,]+)/.exec(target)?.[1]?.toLowerCase() ?? ''] ?? TYPE_EXTENSIONS[type] ?? '.bin');
        try {
          const i = target.indexOf(';base64,');
          if (i < 0) throw new Error('不是 Base64 数据');
          const bin = atob(target.slice(i + 8));
          await this.deps.files.writeFile(file.path, Uint8Array.from(bin, (c) => c.charCodeAt(0)));
          Logger.info(TAG, `Data URI ${type}已保存到 node_${position}: ${file.name}`);
          replace(target, file.path);
          media.push({ type, path: file.path, name: file.name });
        } catch (e) {
          Logger.warn(TAG, `Data URI ${type}保存失败: `, e);
        }
      } else if (/^https?:\/\//i.test(target)) {
        const ext = /\.(\w{2,5})$/.exec(urlPath(target))?.[0] ?? TYPE_EXTENSIONS[type] ?? '.bin';
        const file = next(type, ext);
        try {
          if (!isPublicUrl(target)) throw new Error('只下载公网地址的媒体文件');
          const id = `node-media-${nodeId}-${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
          Logger.info(TAG, `下载远程${type}: ${target.slice(0, 80)}... → ${file.path}`);
          await this.deps.download(target, file.path, id);
          Logger.info(TAG, `远程${type}已下载到 node_${position}: ${file.name}`);
          replace(target, file.path);
          media.push({ type, path: file.path, name: file.name });
        } catch (e) {
          Logger.warn(TAG, `远程${type}下载失败 (保留远程 URL): `, e);
          media.push({ type, path: target });
        }
      } else {
        const root = this.deps.userDataPath() ?? '';
        // A relative path names a file of the user's folder.
        const source = normalisePath(/^([\\/]|[A-Za-z]:)/.test(target) ? target : joinPath(root, target));
        if (source && isInside(source, dir)) {
          media.push({ type, path: target, name: source.split('/').pop() });
          continue;
        }
        // Only media, and only from the user's folders: the model names the path.
        if (!source || !MEDIA_FILE.test(source) || !this.allowedRoots().some((r) => isInside(source, r))) {
          Logger.warn(TAG, `本地${type}不是允许目录中的媒体文件，未复制: ${target}`);
          continue;
        }
        if (!(await this.deps.files.exists(source))) {
          Logger.warn(TAG, `本地${type}源文件不存在: ${target}`);
          media.push({ type, path: target });
          continue;
        }
        const file = next(type, /\.(\w{2,5})$/.exec(source)?.[0] ?? '.bin');
        try {
          await this.deps.files.copyFile(source, file.path);
          Logger.info(TAG, `本地${type}已复制到 node_${position}: ${source.split('/').pop()}`);
          replace(target, file.path);
          media.push({ type, path: file.path, name: file.name });
        } catch (e) {
          Logger.warn(TAG, `本地${type}复制到 node_${position} 失败: `, e);
          media.push({ type, path: target });
        }
      }
    }
    return { text: out, media };
  }

  private async updateOutputRecord(flowId: string, nodeId: string, dir: string, c: DataContainer, dataPath: string, now: Date): Promise<void> {
    try {
      const assets = await this.deps.fetchNodeRecords(flowId, nodeId);
      const record = assets.find((a) => a.flow_id === flowId && String(a.node_id) === nodeId && (a.metadata.subType === 'expected_output' || a.metadata.subType === 'actual_output'));
      if (!record) return;
      await this.deps.saveAsset({
        ...record,
        path: dir,
        metadata: { ...record.metadata, subType: 'actual_output', updateTime: formatDateTime(now), localDir: dir, files: c.files, summary: c.summary, dataContainerPath: dataPath, managed: true },
      });
      Logger.info(TAG, '资产记录已更新: expected_output → actual_output (含文件清单)');
    } catch (e) {
      Logger.warn(TAG, '资产记录更新失败 (不影响执行): ', e);
    }
  }

  // What a node's run record keeps as its output: the result with the container's files first.
  buildFinalOutput(result: unknown, container: DataContainer | null): unknown {
    if (!container || !container.files.length) return result;
    const base = isPlainObject(result) ? result : { content: result };
    const own = Array.isArray(base.files) ? base.files.filter(isPlainObject) : [];
    const names = new Set(container.files.map((f) => String(f.name ?? '').toLowerCase()));
    return { ...base, files: [...container.files, ...own.filter((f) => !names.has(String(f.name ?? '').toLowerCase()))] };
  }
}
