// The knowledge client of a page that runs flows: the global service, the per-id store, the
// knowledge-base records and e-book ingestion, over the program's commands, the user database,
// the document readers, the credential store and the flow stores; and the sides of it that the
// asset loader and the resource panel reach.
import { createKnowledgeBases, EpubIngestionService, KnowledgeBaseService, KnowledgeGraphService, type KnowledgeChunk, type SqlDatabase } from '../ai/knowledge';
import { defaultAiServiceDeps } from '../ai/service/deps';
import { knowledgeText, type FlowKnowledge } from '../flow/assets';
import { EpubParser } from '../flow/parsers/epub';
import { invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { shellSecrets } from '../storage/credentials';
import { getDB, resetDB, useDBStore } from '../storage/db/connection';
import { AiChatService } from '../storage/chat/ai_chat_service';
import { openDatabase, sqlPlugin } from '../storage/db/database';
import { joinPath, shellFiles } from '../storage/profiles/files';
import type { Settings } from '../storage/settings/settings';
import type { PanelKnowledge } from '../windows/flow-editor/resources/context';
import { aiService } from './ai_service';
import { documentFiles } from './flow_services';
import { shellFs, type flowStores } from './services';

const call = (cmd: string, args?: Record<string, unknown>) => invoke(cmd as never, args as never) as Promise<unknown>;

// One per page: the skills, the AI node handler and the resource panel share its preparation.
let globalService: KnowledgeBaseService | null = null;
export const globalKnowledge = () => (globalService ??= new KnowledgeBaseService({ invoke: call, appDataDir: () => shellFiles.appDataDir(), log: Logger }));

export function pageKnowledge(settings: Settings, stores: ReturnType<typeof flowStores>) {
  const { useFlowStore, useWorkflowStore } = stores;
  const dataRoot = () => settings.useSettingsStore().userDataPath ?? null;
  const sessions = new Map<string, Promise<SqlDatabase>>();
  const sessionDb = (path: string) => {
    let db = sessions.get(path);
    if (!db) {
      const plugin = sqlPlugin();
      if (!plugin) return Promise.reject(new Error('the SQL plug-in is not available outside the shell'));
      db = openDatabase(plugin, 'sqlite:' + path);
      db.catch(() => sessions.delete(path));
      sessions.set(path, db);
    }
    return db;
  };
  const global = globalKnowledge();
  const chats = new AiChatService({ invoke: call, getDB, resetDB, open: sessionDb, userDataPath: dataRoot, log: Logger });
  const store = new KnowledgeGraphService({
    invoke: call,
    userDb: () => getDB(),
    sessionDb,
    dataRoot,
    extract: (path) => knowledgeText(path, { invoke, files: documentFiles, readText: (p) => shellFs().readTextFile(p), warn: (l) => Logger.warn('KG', l) }),
    fs: {
      stat: async (p) => (await shellFs().stat(p)) as { isDirectory?: boolean } | null,
      readDir: async (p) => (await shellFs().readDir(p)) as { name: string; isDirectory?: boolean }[],
    },
    joinPath,
    checkHealth: () => chats.checkHealth(),
    log: Logger,
  });
  const fetch = defaultAiServiceDeps().fetch;
  const bases = createKnowledgeBases({
    store,
    userDb: () => useDBStore().db,
    assets: {
      save: (a) => useFlowStore().saveAsset(a),
      remove: (id) => useFlowStore().removeAsset(id),
      refresh: async () => {
        await useFlowStore().reloadAssets();
        useWorkflowStore().notifyResourceImport('batch');
      },
    },
    deleteChat: async (id) => void (await useDBStore().db?.execute('DELETE FROM ai_chats WHERE id = $1', [id])),
    secrets: shellSecrets,
    userId: () => settings.user.settingsUser() ?? 'local',
    http: async (url, headers, timeoutMs) => {
      const r = await fetch(url, { method: 'GET', headers, signal: AbortSignal.timeout(timeoutMs) });
      return { ok: r.ok, status: r.status, text: await r.text() };
    },
    fileSize: async (p) => Number(((await shellFs().stat(p)) as { size?: number } | null)?.size ?? 0),
    invoke: call,
    dataRoot,
    exists: (p) => shellFs().exists(p),
    removeTree: (p) => shellFs().remove(p, { recursive: true }),
    joinPath,
    log: Logger,
  });
  const epub = new EpubIngestionService({
    invoke: call,
    createKbAsset: ({ name, description, paths }) => bases.createKnowledgeBase({ name, description, type: 'local', files: paths }),
    prepare: (id) => store.ensureInitialized(id, false),
    userDb: () => getDB(),
    readChapters: async (path) => new EpubParser().parseForVectorDB(await shellFs().readFile(path)),
    joinPath,
    chat: (messages) => aiService.chat(messages),
    log: Logger,
  });

  // The asset loader's side.
  const flow: FlowKnowledge = {
    getProjectChunks: async (kbId) => {
      const text = await store.getProjectChunks(kbId, false);
      return text ? [{ content: text }] : [];
    },
    createKbAsset: async (name, description) => {
      const id = await bases.createKnowledgeBase({ name, description, type: 'local' });
      return { assetId: id, kbId: id };
    },
    initProject: (kbId) => store.ensureInitialized(kbId, false),
    ingestChunks: async (kbId, chunks, progress) => {
      const list = chunks.map((c) => ({ ...c, metadata: JSON.parse(c.metadata) }) as KnowledgeChunk);
      await store.saveBatch(kbId, list, [], [], [], false);
      progress(`常规文件已同步至 SQLite: ${list.length} 分块`);
    },
    ingestEpub: (args) => epub.ingest(args),
  };

  // The resource panel's side.
  const panel: PanelKnowledge = {
    prepare: async () => {
      await global.init();
      await global.loadModel('');
    },
    create: (info, onProgress, onDone) => bases.createKnowledgeBase(info, onProgress, onDone),
    update: (id, info, onProgress, onDone) => bases.updateKnowledgeBase(id, info, 'asset', onProgress, onDone),
    testRemote: (url, key) => bases.testRemoteConnection(url, key),
    remoteKey: (id) => bases.remoteKey(id),
    recordTest: (id, r) => bases.recordRemoteTest(id, r),
    remove: (id) => bases.deleteKnowledgeBase(id, 'asset'),
  };

  return { global, store, bases, epub, flow, panel };
}

export type PageKnowledge = ReturnType<typeof pageKnowledge>;
