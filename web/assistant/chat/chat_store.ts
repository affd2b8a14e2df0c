// The assistant's store ("aiChat"): the artifacts it shows (chats, projects, its own pages), the
// selection, the panels, the indexing of attached files, and the queue that writes chats and
// messages without making the interface wait. A chat opens on its newest messages and pages back.
import { defineStore } from 'pinia';
import { computed, reactive, ref, watch } from 'vue';
import { OperationQueue, type QueuedOperation } from './operation_queue';

export const DRAFT_ID = 'draft-session';
export const SNAPSHOT_KEY = 'ai_chat_artifacts_snapshot';
export const PAGE_SIZE = 100;
const TAG = 'AiChatStore';

export type ArtifactType = 'chat' | 'project_creator' | 'kb_creator' | 'kb_detail' | 'kb_graph_view' | 'code' | 'markdown' | 'image' | 'json' | 'video' | 'web' | 'file';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  metadata: Record<string, unknown>;
  isStreaming?: boolean;
  isAborted?: boolean;
  versions?: unknown[];
  currentVersion?: number;
}

export interface Artifact {
  id: string;
  type: ArtifactType;
  title: string;
  summary?: string;
  content: { messages?: ChatMessage[] } & Record<string, unknown>;
  metadata: Record<string, unknown>;
  createdAt: number;
}

export interface AttachedFile {
  name: string;
  path: string;
  type: string;
  uploadedAt: string;
  indexingStatus: 'none' | 'pending' | 'indexing' | 'completed' | 'error';
  source: string;
}

export interface ChatRepository {
  checkHealth(): Promise<boolean>;
  getChats(): Promise<{ id: string; title: string | null; type: string | null; summary: string | null; metadata: Record<string, unknown>; created_at: string }[]>;
  getMessages(chatId: string, isProject: boolean, limit?: number, offset?: number): Promise<{ id: number; role: string; content: string; metadata: Record<string, unknown> }[]>;
  createChat(chat: { id?: string; title?: string; type?: string; summary?: string; metadata?: unknown }): Promise<string>;
  addMessage(message: { chat_id: string; role: string; content: string; metadata?: unknown }, isProject: boolean): Promise<number>;
  updateChat(id: string, updates: { title?: string; summary?: string; metadata?: unknown }): Promise<void>;
  updateMessage(rowId: number, chatId: string, isProject: boolean, content: string, metadata: unknown): Promise<void>;
  deleteChat(id: string): Promise<void>;
}

export interface ChatKnowledge {
  ensureInitialized(id: string, isProject?: boolean): Promise<void>;
  ingestText(text: string, name: string, id: string, isProject?: boolean): Promise<unknown>;
  ingestFile(path: string, id: string, options: { isProject?: boolean }): Promise<unknown>;
  deleteProjectIndices(id: string, isProject?: boolean): Promise<void>;
}

export interface ChatStoreTimings {
  dbPollMs: number;
  dbWaitMs: number;
  // The pause before a deleted chat's folder is removed, and the base of the folder retries.
  deletePauseMs: number;
  folderRetryMs: number;
  graphCloseMs: number;
}

export const CHAT_STORE_TIMINGS: ChatStoreTimings = Object.freeze({ dbPollMs: 200, dbWaitMs: 10_000, deletePauseMs: 2_000, folderRetryMs: 2_000, graphCloseMs: 300 });

export interface ChatStoreDeps {
  repo: ChatRepository;
  dbStatus(): 'checking' | 'connected' | 'mock' | 'error';
  knowledge: ChatKnowledge;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  userDataPath(): string | null;
  storage(): Storage | null;
  fileType(name: string): string;
  openKnowledgeGraphWindow?(target: string, isProject: boolean): Promise<void> | void;
  // Tells the user a write was given up.
  notify?(text: string): void;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
  timings?: Partial<ChatStoreTimings>;
  sleep?(ms: number): Promise<void>;
  now?(): number;
  uuid?(): string;
  random?(): number;
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));
const FOLDER_RETRY = ['os error 32', 'file used by another process', 'closed pool', 'database is locked'];

const lastComponent = (p: string) => p.split(/[\\/]/).filter(Boolean).pop() || 'unknown';

export function defineAiChatStore(deps: ChatStoreDeps) {
  const t: ChatStoreTimings = { ...CHAT_STORE_TIMINGS, ...deps.timings };
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = deps.now ?? Date.now;
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const random = deps.random ?? Math.random;

  return defineStore('aiChat', () => {
    const artifacts = ref<Artifact[]>([]);
    const activeArtifactId = ref<string | null>(DRAFT_ID);
    const isVisible = ref(false);
    const focusedMessageIndex = ref(-1);
    const inputBuffer = ref('');
    const starredMessageIndices = ref(new Set<number>());
    const hiddenMessageIndices = ref(new Set<number>());
    const isRightPanelOpen = ref(false);
    const chatLeftPanelMode = ref<'questions' | 'sessions'>('questions');
    const chatLeftPanelTab = ref<'chat' | 'projects' | 'kb'>('chat');
    const chatLeftPanelSubTab = ref<'all' | 'starred'>('all');
    const isOperating = ref(false);
    const operatingMessage = ref('');
    const indexingKbs = ref<Record<string, { kbId: string; current: number; total: number; file: string }>>({});
    const isDatabaseReady = ref(true);
    const dbStatusMessage = ref('');
    const isInitializing = ref(false);
    const initializingArtifactId = ref<string | null>(null);
    const initProgress = ref({ current: 0, total: 0, file: '' });
    const graphRefreshTrigger = ref(0);
    const isGraphOpen = ref(false);
    const graphTargetId = ref<string | null>(null);
    const graphIsProject = ref(true);
    // Chats with older messages than those loaded, and writes given up.
    const olderMessages = reactive<Record<string, boolean>>({});
    const droppedOperations = ref<{ type: string; error: string; at: number }[]>([]);
    let initialised = false;
    let selection = 0;
    const ingesting = new Set<string>();
    // Messages shown before their write ran, by their "msg-" id.
    const unstored = new Map<string, ChatMessage>();
    let snapshot: { leftPanelMode: string; leftPanelSubTab: string; activeArtifactId: string | null; isRightPanelOpen: boolean } | null = null;

    const find = (id: string) => artifacts.value.find((a) => a.id === id);
    const isProject = (a: Artifact | undefined) => a?.metadata.isProject === true;

    const queue = new OperationQueue({
      run: (op) => runOperation(op),
      checkHealth: () => deps.repo.checkHealth(),
      storage: deps.storage,
      dropped: (op, error) => {
        droppedOperations.value = [...droppedOperations.value, { type: op.type, error, at: now() }];
        deps.notify?.(`有一条记录未能保存（${op.type}）：${error}`);
      },
      stored: (localId, rowId) => {
        const m = unstored.get(localId);
        unstored.delete(localId);
        if (m) m.id = String(rowId);
      },
      log: deps.log,
      sleep,
      now,
      uuid,
    });

    async function runOperation(op: QueuedOperation): Promise<unknown> {
      const d = op.data;
      if (op.type === 'create_chat') return deps.repo.createChat(d as Parameters<ChatRepository['createChat']>[0]);
      if (op.type === 'persist_message') return deps.repo.addMessage(d.payload as Parameters<ChatRepository['addMessage']>[0], d.isProject === true);
      if (op.type === 'update_chat') return deps.repo.updateChat(String(d.id), d.updates as Parameters<ChatRepository['updateChat']>[1]);
      const rowId = Number(d.rowId);
      // Its message was never stored: there is nothing to update.
      if (!Number.isFinite(rowId) || rowId <= 0) throw Object.assign(new Error('消息尚未保存'), { final: true });
      return deps.repo.updateMessage(rowId, String(d.chatId), d.isProject === true, String(d.content ?? ''), d.metadata ?? {});
    }

    const draft = (): Artifact => ({ id: DRAFT_ID, type: 'chat', title: 'New Chat', summary: 'New Conversation', content: { messages: [] }, metadata: {}, createdAt: now() });
    const activeArtifact = computed<Artifact | null>(() => (activeArtifactId.value === DRAFT_ID ? draft() : (activeArtifactId.value ? (find(activeArtifactId.value) ?? null) : null)));

    const projects = computed(() =>
      artifacts.value
        .filter((a) => a.metadata.isProject === true)
        .map((a) => ({
          ...a.metadata,
          id: a.id,
          name: a.title,
          description: a.summary ?? '',
          updatedAt: new Date(a.createdAt).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
          longTermMemory: a.metadata.longTermMemory === true,
          knowledgeGraph: a.metadata.knowledgeGraph === true,
        })),
    );

    async function waitForDatabase(): Promise<boolean> {
      for (let waited = 0; waited < t.dbWaitMs; waited += t.dbPollMs) {
        const s = deps.dbStatus();
        if (s === 'connected' || s === 'mock') return true;
        if (s === 'error') return false;
        await sleep(t.dbPollMs);
      }
      deps.log.warn(TAG, '[AiChatStore] 等待 DB 初始化超时');
      return true;
    }

    async function loadChatList(): Promise<void> {
      const rows = await deps.repo.getChats();
      const before = new Map(artifacts.value.map((a) => [a.id, a]));
      artifacts.value = rows.map((r) => {
        const kept = before.get(r.id);
        return {
          id: r.id,
          type: (r.type as ArtifactType) || 'chat',
          title: r.title ?? 'New Chat',
          summary: r.summary ?? '',
          content: { messages: kept?.content.messages?.length ? kept.content.messages : [] },
          metadata: r.metadata ?? {},
          createdAt: new Date(r.created_at).getTime() || now(),
        };
      });
    }

    async function init(): Promise<void> {
      if (initialised) return;
      initialised = true;
      if (!(await waitForDatabase())) return;
      queue.resume();
      try {
        await loadChatList();
      } catch (e) {
        deps.log.error(TAG, '[AiChatStore] 从 DB 加载话题列表失败:', e);
      }
      if (!activeArtifactId.value) activeArtifactId.value = DRAFT_ID;
    }

    async function checkSystemReady(): Promise<boolean> {
      const ok = await deps.repo.checkHealth();
      isDatabaseReady.value = ok;
      dbStatusMessage.value = ok ? '' : '系统后台正在维护数据库连接，请稍候...';
      return ok;
    }

    const messageOf = (r: { id: number; role: string; content: string; metadata: Record<string, unknown> }): ChatMessage => ({ id: String(r.id), role: r.role as ChatMessage['role'], content: r.content, metadata: r.metadata ?? {} });

    async function loadMessages(id: string): Promise<void> {
      const mine = ++selection;
      const a = find(id);
      if (!a || a.type !== 'chat') return;
      starredMessageIndices.value = new Set((a.content.messages ?? []).flatMap((m, i) => (m.metadata?.isStarred ? [i] : [])));
      if (a.content.messages?.length) return;
      if (queue.has((op) => op.type === 'create_chat' && op.data.id === id)) {
        deps.log.info(TAG, `[Store] Skipping DB message load for ${id} - chat is syncing creation.`);
        return;
      }
      try {
        const rows = await deps.repo.getMessages(id, isProject(a), PAGE_SIZE, 0);
        if (mine !== selection) return;
        if (a.content.messages?.length && !rows.length) return;
        a.content.messages = rows.map(messageOf);
        olderMessages[id] = rows.length === PAGE_SIZE;
        starredMessageIndices.value = new Set(a.content.messages.flatMap((m, i) => (m.metadata?.isStarred ? [i] : [])));
      } catch (e) {
        deps.log.error(TAG, '[AiChatStore] 加载消息失败:', e);
      }
    }

    // The page of messages before those shown; false when there are no more.
    async function loadOlderMessages(id: string): Promise<boolean> {
      const a = find(id);
      if (!a || !olderMessages[id]) return false;
      const shown = (a.content.messages ?? []).filter((m) => /^\d+$/.test(m.id)).length;
      const rows = await deps.repo.getMessages(id, isProject(a), PAGE_SIZE, shown);
      a.content.messages = [...rows.map(messageOf), ...(a.content.messages ?? [])];
      olderMessages[id] = rows.length === PAGE_SIZE;
      return rows.length > 0;
    }

    watch(activeArtifactId, (id) => {
      if (id && id !== DRAFT_ID) void loadMessages(id);
    });

    function selectArtifact(id: string | null) {
      activeArtifactId.value = id;
    }

    function addArtifact(a: Omit<Artifact, 'createdAt'> & { createdAt?: number }): void {
      const same = find(a.id);
      if (same) {
        same.content = a.content;
        same.metadata = { ...same.metadata, ...a.metadata };
        same.title = a.title;
        activeArtifactId.value = a.id;
        return;
      }
      artifacts.value = [{ ...a, createdAt: now() }, ...artifacts.value];
      activeArtifactId.value = a.id;
      if (a.type === 'chat') queue.enqueue('create_chat', { id: a.id, title: a.title, type: a.type, summary: a.summary ?? '', metadata: a.metadata });
    }

    function updateArtifact(id: string, changes: { title?: string; summary?: string; metadata?: Record<string, unknown> }): void {
      const a = find(id);
      if (!a) return;
      if (changes.title !== undefined) a.title = changes.title;
      if (changes.summary !== undefined) a.summary = changes.summary;
      if (changes.metadata !== undefined) a.metadata = changes.metadata;
      if (a.type === 'chat') queue.enqueue('update_chat', { id, updates: { title: a.title, summary: a.summary, metadata: a.metadata } });
    }

    // Appends the message and queues its write; the message returned is the one shown (its id
    // becomes the row id once stored).
    function persistMessage(chatId: string, message: { role: ChatMessage['role']; content: string; metadata?: Record<string, unknown> }): ChatMessage | null {
      const a = find(chatId);
      if (!a) return null;
      const m: ChatMessage = { id: `msg-${now()}-${random().toString(36).slice(2, 11).padEnd(9, '0')}`, role: message.role, content: message.content, metadata: message.metadata ?? {} };
      const list = a.content.messages ?? (a.content.messages = []);
      list.push(m);
      const shown = list[list.length - 1];
      unstored.set(m.id, shown);
      const project = isProject(a);
      queue.enqueue('persist_message', { localId: m.id, payload: { chat_id: chatId, role: m.role, content: m.content, metadata: m.metadata }, isProject: project });
      if (a.metadata.longTermMemory === true && (m.role === 'user' || m.role === 'assistant'))
        void Promise.resolve(deps.knowledge.ingestText(m.content, `${m.role}-${now()}`, chatId, project)).catch((e) => deps.log.warn(TAG, '[Store] 记忆索引失败:', text(e)));
      return shown;
    }

    // A shown message's new text and metadata, written after the message itself.
    function updateMessage(chatId: string, messageId: string, changes: { content?: string; metadata?: Record<string, unknown> }): void {
      const a = find(chatId);
      const m = a?.content.messages?.find((x) => x.id === messageId);
      if (!a || !m) return;
      if (changes.content !== undefined) m.content = changes.content;
      if (changes.metadata !== undefined) m.metadata = changes.metadata;
      const stored = /^\d+$/.test(m.id);
      queue.enqueue('update_message', { localId: stored ? null : m.id, rowId: stored ? Number(m.id) : null, chatId, isProject: isProject(a), content: m.content, metadata: m.metadata });
    }

    function removeFromList(id: string) {
      const at = artifacts.value.findIndex((a) => a.id === id);
      if (at < 0) return;
      const wasActive = activeArtifactId.value === id;
      artifacts.value = artifacts.value.filter((a) => a.id !== id);
      if (wasActive) activeArtifactId.value = artifacts.value[Math.min(at, artifacts.value.length - 1)]?.id ?? DRAFT_ID;
    }

    // Removes a chat's folder; the system may still hold its database files for a moment.
    async function removeFolder(id: string, project: boolean, name: string): Promise<boolean> {
      for (let attempt = 1; attempt <= 5; attempt++) {
        try {
          await deps.invoke('delete_chat_dir', { sessionId: id, isProject: project, customRoot: deps.userDataPath() });
          return true;
        } catch (e) {
          const message = text(e);
          if (!FOLDER_RETRY.some((s) => message.includes(s))) {
            deps.log.error(TAG, `[${name}] 删除目录失败: ${message}`);
            return false;
          }
          if (attempt < 5) await sleep(t.folderRetryMs * attempt);
        }
      }
      deps.log.error(TAG, `[${name}] Gave up after 5 attempts.`);
      return false;
    }

    const notInitialised = (e: unknown) => /not initialized|未初始化/i.test(text(e));

    function deleteArtifact(id: string): Promise<void> {
      const a = find(id);
      removeFromList(id);
      if (!a || a.type !== 'chat') return Promise.resolve();
      const project = isProject(a);
      return (async () => {
        try {
          await deps.repo.deleteChat(id);
        } catch (e) {
          deps.log.error(TAG, '[Store] 删除话题记录失败:', e);
        }
        await deps.knowledge.deleteProjectIndices(id, project).catch((e) => notInitialised(e) || deps.log.warn(TAG, '[Store] 删除索引失败:', text(e)));
        await sleep(t.deletePauseMs);
        await removeFolder(id, project, 'Store');
      })();
    }

    function deleteProject(id: string): Promise<void> {
      removeFromList(id);
      return (async () => {
        try {
          await deps.repo.deleteChat(id);
          await sleep(t.deletePauseMs);
          await deps.knowledge.deleteProjectIndices(id, true).catch((e) => notInitialised(e) || deps.log.warn(TAG, '[Store] 删除索引失败:', text(e)));
          await sleep(t.deletePauseMs);
          await deps.repo.checkHealth();
        } catch (e) {
          deps.log.error(TAG, '[Store] 删除项目记录失败:', e);
        }
        if (await removeFolder(id, true, 'Store')) deps.log.info(TAG, '[Store] Background project deletion completed: ' + id);
        else deps.log.error(TAG, '[Store] Failed to delete project folder after all retries: ' + id);
      })();
    }

    function createProject(info: { name: string; description?: string; tags?: string[]; cloudSync?: boolean; longTermMemory?: boolean; knowledgeGraph?: boolean }): string {
      const id = String(now());
      addArtifact({ id, type: 'chat', title: info.name, summary: info.description ?? '', content: { messages: [] }, metadata: { ...info, isProject: true } });
      const lines = [`👋 欢迎来到 **${info.name}** 项目空间！`, ''];
      if (info.description) lines.push(`> ${info.description}`, '');
      lines.push('您可以开始在这里：', '- 上传项目文档', '- 规划任务进度', '- 或直接与 AI 助手讨论项目细节');
      persistMessage(id, { role: 'assistant', content: lines.join('\n') });
      return id;
    }

    async function attachFilesToArtifact(id: string, paths: string[], source = 'input'): Promise<AttachedFile[]> {
      const a = find(id);
      if (!a) return [];
      if (!Array.isArray(a.metadata.attachedFiles)) a.metadata.attachedFiles = [];
      const files = a.metadata.attachedFiles as AttachedFile[];
      const project = isProject(a);
      const indexing = a.metadata.isKnowledgeBase === true || a.metadata.longTermMemory === true;
      const out: AttachedFile[] = [];
      let added = false;
      for (const p of paths) {
        const name = lastComponent(p);
        const same = files.find((f) => f.name === name || f.path === p);
        if (same) {
          deps.log.info(TAG, '[Store] File already attached, skipping persistence: ' + name);
          out.push(same);
          continue;
        }
        let path = p;
        try {
          path = String(await deps.invoke('persist_chat_file', { sessionId: id, isProject: project, sourcePath: p, customRoot: deps.userDataPath() }));
        } catch (e) {
          deps.log.warn(TAG, '[Store] 复制附件失败，保留原路径:', text(e));
        }
        const entry: AttachedFile = { name, path, type: deps.fileType(name) || 'file', uploadedAt: new Date(now()).toISOString(), indexingStatus: indexing ? 'pending' : 'none', source };
        files.push(entry);
        out.push(entry);
        added = true;
        if (indexing) void indexAttached(a, entry, project);
      }
      if (added && a.metadata.knowledgeGraph === true && a.metadata.graphStatus === 'ready') {
        a.metadata.graphStatus = 'outdated';
        deps.log.info(TAG, '[Store] 新文件上传，图谱状态已重置为 outdated，需用户手动更新');
      }
      updateArtifact(id, { metadata: a.metadata });
      return out;
    }

    async function indexAttached(a: Artifact, entry: AttachedFile, project: boolean): Promise<void> {
      const key = a.id + ':' + entry.name;
      if (ingesting.has(key)) return;
      ingesting.add(key);
      try {
        entry.indexingStatus = 'indexing';
        await deps.knowledge.ingestFile(entry.path, a.id, { isProject: project });
        entry.indexingStatus = 'completed';
        graphRefreshTrigger.value++;
      } catch (e) {
        deps.log.error(TAG, '[Store] 附件索引失败:', text(e));
        entry.indexingStatus = 'error';
      } finally {
        ingesting.delete(key);
        updateArtifact(a.id, { metadata: a.metadata });
      }
    }

    async function initializeProjectMemory(id: string): Promise<void> {
      if (isInitializing.value) return;
      const a = find(id);
      if (!a) {
        deps.log.error(TAG, 'Artifact not found');
        return;
      }
      isInitializing.value = true;
      initializingArtifactId.value = id;
      isRightPanelOpen.value = true;
      initProgress.value = { current: 0, total: 0, file: '准备中...' };
      try {
        await deps.knowledge.ensureInitialized(id, true);
        const files = (a.metadata.attachedFiles as AttachedFile[] | undefined) ?? [];
        for (const [i, f] of files.entries()) {
          initProgress.value = { current: i + 1, total: files.length, file: f.name };
          f.indexingStatus = 'indexing';
          try {
            await deps.knowledge.ingestFile(f.path, id, { isProject: true });
            f.indexingStatus = 'completed';
          } catch (e) {
            deps.log.error(TAG, '[Store] 记忆初始化失败:', text(e));
            f.indexingStatus = 'error';
          }
        }
        updateArtifact(id, { metadata: a.metadata });
        graphRefreshTrigger.value++;
      } finally {
        isInitializing.value = false;
        initializingArtifactId.value = null;
      }
    }

    function toggleStarMessage(i: number): void {
      const set = new Set(starredMessageIndices.value);
      const on = !set.has(i);
      if (on) set.add(i);
      else set.delete(i);
      starredMessageIndices.value = set;
      const a = activeArtifact.value && find(activeArtifact.value.id);
      const m = a?.content.messages?.[i];
      if (a && m) updateMessage(a.id, m.id, { metadata: { ...m.metadata, isStarred: on } });
    }

    function hideMessage(i: number): void {
      hiddenMessageIndices.value = new Set([...hiddenMessageIndices.value, i]);
    }

    function updateMessageRagContext(messageId: string, context: string): void {
      for (const a of artifacts.value) {
        const m = a.content.messages?.find((x) => x.id === messageId);
        if (!m) continue;
        if (!m.content.includes('### 检索到的背景信息')) updateMessage(a.id, m.id, { content: `### 检索到的背景信息 (Retrieved Context):\n${context}\n\n${m.content}` });
        return;
      }
    }

    function openGraph(targetId?: string, project = true): void {
      graphTargetId.value = targetId ?? activeArtifactId.value;
      graphIsProject.value = project;
      isGraphOpen.value = true;
      if (graphTargetId.value) void deps.openKnowledgeGraphWindow?.(graphTargetId.value, project);
    }

    function closeGraph(): void {
      void sleep(t.graphCloseMs).then(() => {
        isGraphOpen.value = false;
        graphTargetId.value = null;
      });
    }

    function resetForUserSwitch(): void {
      artifacts.value = [];
      activeArtifactId.value = DRAFT_ID;
      isVisible.value = false;
      focusedMessageIndex.value = -1;
      inputBuffer.value = '';
      starredMessageIndices.value = new Set();
      hiddenMessageIndices.value = new Set();
      isRightPanelOpen.value = false;
      chatLeftPanelMode.value = 'questions';
      chatLeftPanelTab.value = 'chat';
      chatLeftPanelSubTab.value = 'all';
      indexingKbs.value = {};
      droppedOperations.value = [];
      for (const k of Object.keys(olderMessages)) delete olderMessages[k];
      queue.clear();
      unstored.clear();
      deps.storage()?.removeItem(SNAPSHOT_KEY);
      initialised = false;
    }

    return {
      artifacts, activeArtifactId, activeArtifact, isVisible, focusedMessageIndex, inputBuffer, starredMessageIndices, hiddenMessageIndices,
      isRightPanelOpen, chatLeftPanelMode, chatLeftPanelTab, chatLeftPanelSubTab, isOperating, operatingMessage, indexingKbs, isDatabaseReady,
      dbStatusMessage, isInitializing, initializingArtifactId, initProgress, graphRefreshTrigger, isGraphOpen, graphTargetId, graphIsProject,
      olderMessages, droppedOperations, projects,
      init, checkSystemReady,
      open: () => ((isVisible.value = true), (isRightPanelOpen.value = false)),
      close: () => void (isVisible.value = false),
      startDraftChat: () => void (activeArtifactId.value = DRAFT_ID),
      selectArtifact,
      setArtifacts: (list: Artifact[]) => ((artifacts.value = list), (activeArtifactId.value = list[0]?.id ?? null)),
      clear: () => ((artifacts.value = []), (activeArtifactId.value = null)),
      addArtifact, updateArtifact, deleteArtifact, deleteProject, createProject, persistMessage, updateMessage, loadOlderMessages,
      toggleStarMessage, hideMessage, updateMessageRagContext,
      triggerGraphRefresh: () => void graphRefreshTrigger.value++,
      openGraph, closeGraph,
      fetchProjects: loadChatList,
      initializeProjectMemory, attachFilesToArtifact,
      saveChatSnapshot: () => void (snapshot = { leftPanelMode: chatLeftPanelMode.value, leftPanelSubTab: chatLeftPanelSubTab.value, activeArtifactId: activeArtifactId.value, isRightPanelOpen: isRightPanelOpen.value }),
      restoreChatSnapshot: () => {
        if (!snapshot) return;
        chatLeftPanelMode.value = snapshot.leftPanelMode as 'questions' | 'sessions';
        chatLeftPanelSubTab.value = snapshot.leftPanelSubTab as 'all' | 'starred';
        isRightPanelOpen.value = snapshot.isRightPanelOpen;
        if (snapshot.activeArtifactId) activeArtifactId.value = snapshot.activeArtifactId;
      },
      resetForUserSwitch,
      // Resolves when every queued write has run (or was given up).
      flushWrites: () => queue.drained(),
      pendingWrites: () => queue.items.length,
    };
  });
}

export type AiChatStore = ReturnType<ReturnType<typeof defineAiChatStore>>;
