// The knowledge-base records: local bases indexed from files by three workers, remote ones tested
// at their /health, both kept as assets of type "kb" (older ones as chats). A remote base's key
// lives in the credential store, never in the record, so a record copied anywhere carries none.
import { reactive } from 'vue';
import type { SecretStore } from '../../storage/credentials';
import { parseMetadata } from './keyword_search';
import { testRemoteConnection, type HttpGet, type RemoteTestResult, type RemoteTiming } from './remote';
import type { KnowledgeGraphService } from './store';
import { errorText, fileNameOf, type KnowledgeLog, type SqlDatabase } from './types';

const TAG = 'useKnowledgeBase';
export const INDEX_TIMEOUT_TEXT = '索引超时（10分钟），请检查文件是否过大或重试';
const WORKERS = 3;

export type Persistence = 'asset' | 'chat';

export interface KnowledgeBaseEntry {
  id: string;
  name: string;
  type: 'local' | 'remote';
  docCount: number;
  persistenceType: Persistence;
  status: string;
  metadata: Record<string, unknown>;
}

export interface KnowledgeBaseInfo {
  name: string;
  description?: string;
  type?: 'local' | 'remote';
  files?: string[];
  remoteUrl?: string;
  remoteKey?: string | null;
  remoteEngine?: string;
  autoSync?: boolean;
  // Made for a node's own retrieval, not listed among the user's bases.
  hidden?: boolean;
}

export type IndexProgress = (kbId: string, done: number, total: number, file: string) => void;

export interface KnowledgeTimings extends RemoteTiming {
  // How long an indexing run may take before its base shows the timeout.
  indexMs: number;
  // The pause before a new remote base is tested.
  testDelayMs: number;
}

export const KNOWLEDGE_TIMINGS: KnowledgeTimings = Object.freeze({ indexMs: 600_000, testDelayMs: 1_500, timeoutMs: 5_000, retryMs: 1_000 });

export interface KnowledgeBasesDeps {
  store: KnowledgeGraphService;
  // The open user database, or null.
  userDb(): SqlDatabase | null;
  assets: {
    save(asset: { id: string; name: string; type: 'kb'; metadata: Record<string, unknown>; path: string; flow_id?: null; created_at?: string }): Promise<void>;
    remove(id: string): Promise<void>;
    // The flow list reloads its assets and the workflow store announces a "batch" import.
    refresh(): Promise<void>;
  };
  deleteChat(id: string): Promise<void>;
  // Patches the assistant's open pages of a base, when the assistant is there.
  patchArtifacts?(id: string, changes: Record<string, unknown>): void;
  secrets: SecretStore;
  userId(): string;
  http: HttpGet;
  fileSize(path: string): Promise<number>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  dataRoot(): string | null;
  removeTree(path: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  joinPath(a: string, b: string): string;
  log: KnowledgeLog;
  timings?: Partial<KnowledgeTimings>;
  uuid?(): string;
  sleep?(ms: number): Promise<void>;
  now?(): number;
}

export const remoteKeyName = (userId: string, kbId: string): string => `orbitane_kb_remote_key_${userId}_${kbId}`;

const sizeMb = (bytes: number) => Math.round((bytes / 1024 / 1024) * 100) / 100;

export function createKnowledgeBases(deps: KnowledgeBasesDeps) {
  const t: KnowledgeTimings = { ...KNOWLEDGE_TIMINGS, ...deps.timings };
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = deps.now ?? Date.now;
  const state = reactive({ knowledgeBases: [] as KnowledgeBaseEntry[], isLoading: false, error: null as string | null });

  const db = () => {
    const d = deps.userDb();
    if (!d) throw new Error('数据库未初始化');
    return d;
  };
  const keyName = (id: string) => remoteKeyName(deps.userId(), id);

  async function readMeta(id: string, persistence: Persistence): Promise<Record<string, unknown>> {
    const table = persistence === 'asset' ? 'assets' : 'ai_chats';
    const [row] = await db().select<{ metadata: unknown }[]>(`SELECT metadata FROM ${table} WHERE id = $1`, [id]);
    return parseMetadata(row?.metadata);
  }

  async function writeMeta(id: string, persistence: Persistence, meta: Record<string, unknown>): Promise<void> {
    if (persistence === 'asset') {
      const name = typeof meta.name === 'string' ? meta.name : null;
      await db().execute('UPDATE assets SET metadata = $1, name = COALESCE($2, name) WHERE id = $3', [JSON.stringify(meta), name, id]);
    } else await db().execute('UPDATE ai_chats SET metadata = $1, updated_at = CURRENT_TIMESTAMP WHERE id = $2', [JSON.stringify(meta), id]);
  }

  async function fetchKnowledgeBases(): Promise<void> {
    state.isLoading = true;
    try {
      const rows = await deps.store.getKnowledgeBases();
      const list: KnowledgeBaseEntry[] = [];
      for (const r of rows) {
        const persistenceType: Persistence = r.type === 'asset' ? 'asset' : 'chat';
        let metadata = parseMetadata(r.metadata);
        // A key kept in the record by an older version moves to the credential store.
        if (typeof metadata.remoteKey === 'string') {
          const { remoteKey, ...rest } = metadata;
          if (remoteKey) await deps.secrets.set(keyName(r.id), remoteKey as string);
          await writeMeta(r.id, persistenceType, rest);
          metadata = rest;
        }
        list.push({
          id: r.id,
          name: r.name || (metadata.name as string) || 'Untitled KB',
          type: (metadata.kbType ?? metadata.kb_type) === 'remote' ? 'remote' : 'local',
          docCount: Number(r.doc_count) || 0,
          persistenceType,
          status: (metadata.status as string) || 'ready',
          metadata,
        });
      }
      state.knowledgeBases = list;
      state.error = null;
    } catch (e) {
      state.error = errorText(e) || '获取知识库列表失败';
    } finally {
      state.isLoading = false;
    }
  }

  async function refreshStores(): Promise<void> {
    await deps.assets.refresh();
    await fetchKnowledgeBases();
  }

  async function updateKBMetadata(id: string, changes: Record<string, unknown>, persistence: Persistence = 'asset'): Promise<void> {
    const meta = { ...(await readMeta(id, persistence)), ...changes };
    await writeMeta(id, persistence, meta);
    deps.patchArtifacts?.(id, changes);
  }

  const updateKBStatus = (id: string, persistence: Persistence, status: string, extra: Record<string, unknown> = {}) => updateKBMetadata(id, { status, ...extra }, persistence);

  // A new id: "kb_" and four characters of a UUID, drawn again while a base has it.
  async function newId(): Promise<string> {
    for (let i = 0; ; i++) {
      const id = 'kb_' + uuid().slice(-4);
      const [a] = await db().select<{ n: number }[]>('SELECT (SELECT COUNT(*) FROM assets WHERE id = $1) + (SELECT COUNT(*) FROM ai_chats WHERE id = $1) AS n', [id]);
      if (!Number(a?.n) || i >= 50) return id;
    }
  }

  async function fileStats(files: string[]) {
    let bytes = 0;
    for (const f of files) bytes += await deps.fileSize(f).catch(() => 0);
    return { fileCount: files.length, size: sizeMb(bytes), paths: files };
  }

  // The files taken by three workers in list order; the sum of their chunks and the files that
  // failed (the others go on).
  async function indexFiles(id: string, files: string[], onProgress?: IndexProgress): Promise<{ chunks: number; failed: string[] }> {
    let next = 0;
    let done = 0;
    let chunks = 0;
    const failed: string[] = [];
    const worker = async () => {
      while (next < files.length) {
        const file = files[next++];
        onProgress?.(id, done, files.length, fileNameOf(file));
        try {
          // Read after the wait: the workers add to one sum.
          const n = await deps.store.ingestFile(file, id, { isProject: false, vectors: true });
          chunks += n;
        } catch (e) {
          deps.log.error(TAG, '[useKnowledgeBase] 文件索引失败: ' + file, errorText(e));
          failed.push(fileNameOf(file) + ': ' + errorText(e));
        }
        done++;
        onProgress?.(id, done, files.length, fileNameOf(file));
      }
    };
    await Promise.all(Array.from({ length: Math.min(WORKERS, files.length) }, worker));
    onProgress?.(id, files.length, files.length, '完成');
    return { chunks, failed };
  }

  // An indexing run in the background, raced against the time limit: when the limit comes first
  // the base shows the timeout while the run goes on and may still finish it.
  function startIndexing(id: string, persistence: Persistence, files: string[], base: number, onProgress?: IndexProgress, onDone?: (id: string) => void) {
    let settled = false;
    const run = (async () => {
      try {
        const { chunks, failed } = await indexFiles(id, files, onProgress);
        if (failed.length) await updateKBStatus(id, persistence, 'error', { chunkCount: base + chunks, errorMessage: failed.join('\n') });
        else await updateKBStatus(id, persistence, 'ready', { chunkCount: base + chunks, errorMessage: null });
      } catch (e) {
        deps.log.error(TAG, '[useKnowledgeBase] 索引失败:', errorText(e));
        await updateKBStatus(id, persistence, 'error', { errorMessage: errorText(e) }).catch(() => {});
      } finally {
        settled = true;
        await refreshStores().catch(() => {});
        onDone?.(id);
      }
    })();
    void sleep(t.indexMs).then(async () => {
      if (!settled) await updateKBStatus(id, persistence, 'error', { errorMessage: INDEX_TIMEOUT_TEXT }).then(refreshStores).catch(() => {});
    });
    return run;
  }

  async function testRemote(url: string, key: string | null | undefined, attempts = 3): Promise<RemoteTestResult> {
    return testRemoteConnection(deps.http, url, key, attempts, t, sleep);
  }

  // A test's result in the record, the note that a test runs removed.
  async function recordRemoteTest(id: string, r: RemoteTestResult, persistence: Persistence = 'asset'): Promise<void> {
    const meta = await readMeta(id, persistence);
    delete meta.connectionTestStatus;
    Object.assign(meta, { syncStatus: r.success ? 'success' : 'failed', responseTime: r.responseTime, lastSyncTime: new Date(now()).toLocaleString('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' }), syncError: r.error ?? null });
    await writeMeta(id, persistence, meta);
    await refreshStores();
  }

  async function recordTest(id: string, persistence: Persistence, url: string, onDone?: (id: string) => void) {
    try {
      await updateKBMetadata(id, { connectionTestStatus: '正在连接测试...' }, persistence);
      await sleep(t.testDelayMs);
      const r = await testRemote(url, await deps.secrets.get(keyName(id)));
      await recordRemoteTest(id, r, persistence);
    } catch (e) {
      deps.log.error(TAG, '[useKnowledgeBase] 连接测试失败:', errorText(e));
    } finally {
      onDone?.(id);
    }
  }

  async function createKnowledgeBase(info: KnowledgeBaseInfo, onProgress?: IndexProgress, onDone?: (id: string) => void): Promise<string> {
    try {
      const id = await newId();
      const type = info.type ?? 'local';
      const files = type === 'local' ? (info.files ?? []) : [];
      const stats = type === 'local' && files.length ? await fileStats(files) : {};
      const created = now();
      const metadata: Record<string, unknown> = {
        name: info.name,
        description: info.description ?? '',
        kb_type: type,
        created_at: created,
        updated_at: created,
        remoteUrl: info.remoteUrl ?? '',
        remoteEngine: info.remoteEngine ?? 'generic',
        autoSync: info.autoSync ?? false,
        paths: files,
        fileCount: files.length,
        size: 0,
        ...stats,
        chunkCount: 0,
        status: type === 'local' && files.length ? 'indexing' : 'ready',
        isKnowledgeBase: true,
        ...(info.hidden ? { hidden: true } : {}),
      };
      if (info.remoteKey) await deps.secrets.set(keyName(id), info.remoteKey);
      await deps.assets.save({ id, name: info.name, type: 'kb', metadata, path: '', created_at: new Date(created).toISOString() });
      await refreshStores();
      if (type === 'local' && files.length) void startIndexing(id, 'asset', files, 0, onProgress, onDone);
      else if (type === 'remote' && info.remoteUrl) void recordTest(id, 'asset', info.remoteUrl, onDone);
      else onDone?.(id);
      return id;
    } catch (e) {
      deps.log.error(TAG, '[useKnowledgeBase] 创建知识库失败:', e);
      state.error = errorText(e);
      throw e;
    }
  }

  async function updateKnowledgeBase(id: string, info: Partial<KnowledgeBaseInfo>, persistence: Persistence = 'asset', onProgress?: IndexProgress, onDone?: (id: string) => void): Promise<void> {
    const old = await readMeta(id, persistence);
    const type = (info.type ?? old.kb_type ?? old.kbType ?? 'local') as 'local' | 'remote';
    const files = info.files ?? (old.paths as string[] | undefined) ?? [];
    const oldPaths = new Set((old.paths as string[] | undefined) ?? []);
    const added = type === 'local' ? files.filter((f) => !oldPaths.has(f)) : [];
    const meta: Record<string, unknown> = {
      ...old,
      ...(info.name !== undefined ? { name: info.name } : {}),
      ...(info.description !== undefined ? { description: info.description } : {}),
      kb_type: type,
      ...(info.remoteUrl !== undefined ? { remoteUrl: info.remoteUrl } : {}),
      ...(info.remoteEngine !== undefined ? { remoteEngine: info.remoteEngine } : {}),
      ...(info.autoSync !== undefined ? { autoSync: info.autoSync } : {}),
      ...(type === 'local' ? await fileStats(files) : {}),
      status: added.length ? 'indexing' : 'ready',
      updated_at: now(),
    };
    delete meta.remoteKey;
    if (info.remoteKey) await deps.secrets.set(keyName(id), info.remoteKey);
    if (persistence === 'asset') {
      const [row] = await db().select<{ path: string | null }[]>('SELECT path FROM assets WHERE id = $1', [id]);
      await deps.assets.save({ id, name: String(meta.name ?? ''), type: 'kb', metadata: meta, path: row?.path ?? '', flow_id: null });
    } else {
      await db().execute('UPDATE ai_chats SET title = $1, summary = $2, metadata = $3, updated_at = CURRENT_TIMESTAMP WHERE id = $4', [meta.name ?? null, meta.description ?? null, JSON.stringify(meta), id]);
    }
    await refreshStores();
    if (added.length) void startIndexing(id, persistence, added, Number(old.chunkCount) || 0, onProgress, onDone);
    else onDone?.(id);
  }

  async function deleteKnowledgeBase(id: string, persistence: Persistence = 'asset'): Promise<void> {
    const logged = (what: string) => (e: unknown) => deps.log.warn(TAG, `[useKnowledgeBase] ${what}失败:`, errorText(e));
    const meta = await readMeta(id, persistence).catch(() => ({}) as Record<string, unknown>);
    const second = typeof meta.kb_id === 'string' && meta.kb_id && meta.kb_id !== id ? meta.kb_id : null;
    await deps.store.deleteProjectIndices(id, false).catch(logged('删除索引'));
    if (second) await deps.store.deleteProjectIndices(second, false).catch(logged('删除索引'));
    if (persistence === 'asset') await deps.assets.remove(id).catch(logged('删除记录'));
    else await deps.deleteChat(id).catch(logged('删除记录'));
    await deps.secrets.delete(keyName(id)).catch(logged('删除密钥'));
    const root = deps.dataRoot();
    for (const sid of second ? [second, id] : [id]) await deps.invoke('delete_chat_dir', { sessionId: sid, isProject: false, customRoot: root }).catch(logged('删除目录'));
    if (root) {
      const dir = deps.joinPath(deps.joinPath(root, 'kb'), id);
      if (await deps.exists(dir).catch(() => false)) await deps.removeTree(dir).catch(logged('删除目录'));
    }
    await fetchKnowledgeBases();
  }

  // The stored key of a remote base, for its connection test.
  const remoteKey = (id: string) => deps.secrets.get(keyName(id));

  return { state, fetchKnowledgeBases, createKnowledgeBase, updateKnowledgeBase, deleteKnowledgeBase, testRemoteConnection: testRemote, recordRemoteTest, updateKBStatus, updateKBMetadata, refreshStores, remoteKey };
}

export type KnowledgeBases = ReturnType<typeof createKnowledgeBases>;
