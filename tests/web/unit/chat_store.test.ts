// The assistant's chat store over the real chat repository and SQLite files in memory: writes in
// order through the queue, retries of a busy database, a write given up and shown, the queue
// surviving a reload, the newest messages first with paging back, and deletion with its retries.
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { defineAiChatStore, DRAFT_ID, type ChatStoreDeps } from '../../../web/assistant/chat/chat_store';
import { PENDING_OPS_KEY } from '../../../web/assistant/chat/operation_queue';
import { AiChatService } from '../../../web/storage/chat/ai_chat_service';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

const quiet = { info() {}, warn() {}, error() {} };

class MemoryStorage implements Storage {
  private m = new Map<string, string>();
  get length() {
    return this.m.size;
  }
  clear() {
    this.m.clear();
  }
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
}

interface World {
  user: MemoryDatabase;
  session: MemoryDatabase;
  storage: MemoryStorage;
  sleeps: number[];
  calls: { cmd: string; args: Record<string, unknown> }[];
  notices: string[];
  repo: AiChatService;
}

async function world(): Promise<World> {
  const user = await memoryDatabase();
  const session = await memoryDatabase({ migrate: false });
  let n = 0;
  const w = { user, session, storage: new MemoryStorage(), sleeps: [] as number[], calls: [] as World['calls'], notices: [] as string[] } as World;
  w.repo = new AiChatService({
    invoke: async (_cmd, args = {}) => `/data/chats/${args.sessionId}/session.db`,
    getDB: async () => user,
    resetDB: async () => {},
    // Every chat's session file is the same one here; each message names its chat.
    open: async () => session,
    userDataPath: () => '/data',
    log: quiet,
    now: () => 1_700_000_000_000 + ++n,
    timings: { deleteMarkMs: 5 },
  });
  return w;
}

function store(w: World, extra: Partial<ChatStoreDeps> = {}) {
  setActivePinia(createPinia());
  let clock = 1_700_000_000_000;
  let id = 0;
  const useStore = defineAiChatStore({
    repo: w.repo,
    dbStatus: () => 'connected',
    knowledge: { ensureInitialized: async () => {}, ingestText: async () => 0, ingestFile: async () => 1, deleteProjectIndices: async () => {} },
    invoke: async (cmd, args = {}) => {
      w.calls.push({ cmd, args });
      if (cmd === 'persist_chat_file') return `/data/chats/${args.sessionId}/files/${String(args.sourcePath).split('/').pop()}`;
      return null;
    },
    userDataPath: () => '/data',
    storage: () => w.storage,
    fileType: () => 'txt',
    notify: (t) => w.notices.push(t),
    log: quiet,
    sleep: async (ms) => void w.sleeps.push(ms),
    now: () => (clock += 1000),
    uuid: () => 'op-' + ++id,
    random: () => 0.5,
    ...extra,
  });
  return useStore();
}

const rows = (w: World) => w.session.select<{ role: string; content: string }[]>('SELECT role, content FROM ai_messages ORDER BY id');
const chat = (id: string, title = '话题') => ({ id, type: 'chat' as const, title, content: { messages: [] }, metadata: {} });

describe('the chat store', () => {
  let w: World;
  beforeEach(async () => {
    w = await world();
  });

  it('stores a new chat before its question and the answer after it, and the answer text written once it has a row', async () => {
    const s = store(w);
    await s.init();
    s.addArtifact(chat('chat-1'));
    const q = s.persistMessage('chat-1', { role: 'user', content: '你好' })!;
    const a = s.persistMessage('chat-1', { role: 'assistant', content: '' })!;
    s.updateMessage('chat-1', a.id, { content: '你好！有什么可以帮你？' });
    // Selected while its creation is queued: nothing is loaded over the shown messages.
    s.selectArtifact(DRAFT_ID);
    s.selectArtifact('chat-1');
    await s.flushWrites();
    expect(await rows(w)).toEqual([
      { role: 'user', content: '你好' },
      { role: 'assistant', content: '你好！有什么可以帮你？' },
    ]);
    expect([q.id, a.id]).toEqual(['1', '2']);
    expect(s.activeArtifact!.content.messages!.map((m) => m.content)).toEqual(['你好', '你好！有什么可以帮你？']);
    expect(w.storage.getItem(PENDING_OPS_KEY)).toBeNull();
  });

  it('retries a busy database with growing pauses, and shows a write given up after 50 attempts while the next goes on', async () => {
    const s = store(w);
    await s.init();
    s.addArtifact(chat('c'));
    await s.flushWrites();
    const insert = w.session.execute.bind(w.session);
    let locked = 2;
    w.session.execute = (async (q: string, v?: unknown[]) => {
      if (q.startsWith('INSERT INTO ai_messages') && locked-- > 0) throw new Error('database is locked');
      return insert(q, v);
    }) as typeof w.session.execute;
    s.persistMessage('c', { role: 'user', content: 'later' });
    await s.flushWrites();
    expect(w.sleeps).toEqual([3000, 4000]);
    expect(await rows(w)).toEqual([{ role: 'user', content: 'later' }]);

    w.sleeps.length = 0;
    s.updateArtifact('c', { title: 'x' });
    w.user.failOn(/UPDATE ai_chats SET title/, 'SQLITE_CONSTRAINT: no');
    s.addArtifact(chat('d', '第二个'));
    await s.flushWrites();
    expect(w.sleeps).toEqual(Array(49).fill(1000));
    expect(s.droppedOperations.map((d) => d.type)).toEqual(['update_chat']);
    expect(w.notices).toEqual(['有一条记录未能保存（update_chat）：SQLITE_CONSTRAINT: no']);
    expect(await w.user.select('SELECT id FROM ai_chats ORDER BY id')).toEqual([{ id: 'c' }, { id: 'd' }]);
  });

  it('writes still queued when the page closes are made after the reload', async () => {
    const waiting = store(w, { dbStatus: () => 'checking', timings: { dbWaitMs: 0 } });
    waiting.addArtifact(chat('kept'));
    waiting.persistMessage('kept', { role: 'user', content: '未写入的问题' });
    // Kept by the end of the turn, before the page could close.
    await Promise.resolve();
    expect(JSON.parse(w.storage.getItem(PENDING_OPS_KEY)!).map((o: { type: string }) => o.type)).toEqual(['create_chat', 'persist_message']);

    const again = store(w);
    await again.init();
    await again.flushWrites();
    expect(await rows(w)).toEqual([{ role: 'user', content: '未写入的问题' }]);
    expect(again.artifacts.map((a) => a.id)).toEqual(['kept']);
    expect(w.storage.getItem(PENDING_OPS_KEY)).toBeNull();
  });

  it('a chat of 150 messages opens on the newest 100 and pages back to the first', async () => {
    await w.repo.createChat({ id: 'long', title: '长' });
    for (let i = 0; i < 150; i++) await w.repo.addMessage({ chat_id: 'long', role: 'user', content: 'm' + i, metadata: i === 149 ? { isStarred: true } : {} }, false);
    const s = store(w);
    await s.init();
    s.selectArtifact('long');
    await expect.poll(() => s.activeArtifact?.content.messages?.length).toBe(100);
    const shown = () => s.activeArtifact!.content.messages!.map((m) => m.content);
    expect([shown()[0], shown()[99]]).toEqual(['m50', 'm149']);
    expect([...s.starredMessageIndices]).toEqual([99]);
    expect(await s.loadOlderMessages('long')).toBe(true);
    expect(shown()).toHaveLength(150);
    expect(shown()[0]).toBe('m0');
    expect(await s.loadOlderMessages('long')).toBe(false);
  });

  it('deleting the selected chat selects its neighbour at once and removes the folder, retrying while the system holds it', async () => {
    const s = store(w);
    await s.init();
    s.addArtifact(chat('a'));
    s.addArtifact(chat('b'));
    await s.flushWrites();
    let held = 2;
    const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
      w.calls.push({ cmd, args });
      if (cmd === 'delete_chat_dir' && held-- > 0) throw new Error('Access is denied. (os error 32)');
      return null;
    };
    const d = store(w, { invoke });
    await d.init();
    d.selectArtifact('a');
    const done = d.deleteArtifact('a');
    expect(d.activeArtifactId).toBe('b');
    await done;
    expect(w.sleeps).toEqual([2000, 2000, 4000]);
    expect(w.calls.filter((c) => c.cmd === 'delete_chat_dir')).toHaveLength(3);
    expect(await w.user.select('SELECT id FROM ai_chats')).toEqual([{ id: 'b' }]);
    await d.deleteArtifact('b');
    expect(d.activeArtifactId).toBe(DRAFT_ID);
  });

  it('a project starts with its welcome, and a file attached twice is kept and copied once', async () => {
    const s = store(w);
    await s.init();
    const id = s.createProject({ name: '新品', description: '上市计划', longTermMemory: true });
    expect(s.projects.map((p) => [p.id, p.name, p.description, p.longTermMemory])).toEqual([[id, '新品', '上市计划', true]]);
    expect(s.activeArtifact!.content.messages![0].content).toBe('👋 欢迎来到 **新品** 项目空间！\n\n> 上市计划\n\n您可以开始在这里：\n- 上传项目文档\n- 规划任务进度\n- 或直接与 AI 助手讨论项目细节');
    await s.attachFilesToArtifact(id, ['/in/plan.txt']);
    const again = await s.attachFilesToArtifact(id, ['/in/plan.txt']);
    expect(again).toMatchObject([{ name: 'plan.txt', path: `/data/chats/${id}/files/plan.txt` }]);
    expect(w.calls.filter((c) => c.cmd === 'persist_chat_file')).toHaveLength(1);
    await expect.poll(() => (s.artifacts[0].metadata.attachedFiles as { indexingStatus: string }[])[0].indexingStatus).toBe('completed');
    await s.flushWrites();
    const [row] = await w.user.select<{ metadata: string }[]>('SELECT metadata FROM ai_chats WHERE id = $1', [id]);
    expect(JSON.parse(row.metadata).attachedFiles).toHaveLength(1);
  });
});
