// The chat repositories over real SQLite files in memory: the chat list and per-chat session
// databases, a connection another window closed, deletion with its retries and its block on new
// connections, and the chat bubble's loft sessions.
import { describe, expect, it } from 'vitest';
import { AiChatService } from '../../../web/storage/chat/ai_chat_service';
import { LoftChatService } from '../../../web/storage/chat/loft_chat_service';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

const quiet = { info() {}, warn() {}, error() {} };

async function chats(options: { userDb?: MemoryDatabase } = {}) {
  const user = options.userDb ?? (await memoryDatabase());
  const files = new Map<string, MemoryDatabase>();
  const opened: string[] = [];
  let resets = 0;
  let clock = 1_700_000_000_000;
  const service = new AiChatService({
    invoke: async (cmd, args = {}) => {
      if (cmd === 'init_chat_dir') return `/data/chats/${args.sessionId}/session.db`;
      if (cmd === 'search_chat_messages') return [{ id: 1, content: 'hit', metadata: '{"a":1}' }];
      return null;
    },
    getDB: async () => user,
    resetDB: async () => void resets++,
    // A file opened again after a close is a new connection to the same data.
    open: async (path) => {
      opened.push(path);
      let db = files.get(path);
      if (!db) files.set(path, (db = await memoryDatabase({ migrate: false })));
      return db;
    },
    userDataPath: () => '/data',
    log: quiet,
    sleep: async () => {},
    now: () => (clock += 1000),
    uuid: () => 'uuid-1',
    timings: { deleteMarkMs: 20 },
  });
  return { service, user, files, opened, resets: () => resets };
}

describe('AiChatService', () => {
  it('stores a chat without id or title as a new UUID and "New Chat", newest first with its metadata parsed', async () => {
    const { service } = await chats();
    expect(await service.createChat()).toBe('uuid-1');
    await service.createChat({ id: 'c2', title: '第二', metadata: { isPinned: true, model: 'm1' } });
    const list = await service.getChats();
    expect(list.map((c) => [c.id, c.title, c.type, c.isPinned, c.model])).toEqual([
      ['c2', '第二', 'chat', true, 'm1'],
      ['uuid-1', 'New Chat', 'chat', false, 'Default'],
    ]);
  });

  it('a chat of 150 messages opens on its newest 100 in order and pages back through the rest', async () => {
    const { service } = await chats();
    await service.createChat({ id: 'long' });
    for (let i = 0; i < 150; i++) await service.addMessage({ chat_id: 'long', role: i % 2 ? 'assistant' : 'user', content: 'm' + i, metadata: { i } }, false);
    const newest = await service.getMessages('long', false);
    expect(newest).toHaveLength(100);
    expect([newest[0].content, newest[99].content]).toEqual(['m50', 'm149']);
    expect(newest[99].metadata).toEqual({ i: 149 });
    expect(newest[0].created_at).toMatch(/^\d{4}-\d\d-\d\dT/);
    const older = await service.getMessages('long', false, 100, 100);
    expect([older.length, older[0].content, older[49].content]).toEqual([50, 'm0', 'm49']);
    expect(await service.countMessages('long', false)).toBe(150);
  });

  it.each(['attempted to acquire a connection on a closed pool', 'database sqlite:/data/chats/c/session.db not loaded'])('a session connection gone (%s) is dropped, and the next call opens the file again', async (gone) => {
    const { service, files, opened } = await chats();
    await service.createChat({ id: 'c' });
    await service.addMessage({ chat_id: 'c', role: 'user', content: 'one' }, false);
    const db = files.get('/data/chats/c/session.db')!;
    db.failOn(/INSERT INTO ai_messages/, gone);
    await expect(service.addMessage({ chat_id: 'c', role: 'user', content: 'two' }, false)).rejects.toThrow(gone);
    // The failing rule stays on the old file handle; the reopened one is a fresh handle.
    files.set('/data/chats/c/session.db', await memoryDatabase({ migrate: false }));
    expect(await service.addMessage({ chat_id: 'c', role: 'user', content: 'three' }, false)).toBe(1);
    expect(opened).toEqual(['/data/chats/c/session.db', '/data/chats/c/session.db']);
  });

  it('deletion retries a closed user database, refuses new connections for a while, and closes the cached one', async () => {
    const user = await memoryDatabase();
    const { service, resets } = await chats({ userDb: user });
    await service.createChat({ id: 'gone' });
    await service.getMessages('gone', false);
    const execute = user.execute.bind(user);
    let failures = 2;
    user.execute = (async (q: string, v?: unknown[]) => {
      if (q.startsWith('DELETE') && failures-- > 0) throw new Error('connection closed');
      return execute(q, v);
    }) as typeof user.execute;
    await service.deleteChat('gone');
    expect(resets()).toBe(2);
    expect(await user.select('SELECT id FROM ai_chats')).toEqual([]);
    expect(service.isAnySessionDeleting()).toBe(true);
    await expect(service.getSessionDB('gone', false)).rejects.toThrow('[AiChatService] Cannot open DB connection for session gone because it is being deleted.');
    await expect.poll(() => service.isAnySessionDeleting()).toBe(false);

    failures = 3;
    await service.createChat({ id: 'stuck' });
    await expect(service.deleteChat('stuck')).rejects.toThrow('connection closed');
  });

  it('updates only the fields given, and a health check on a closed database resets it', async () => {
    const user = await memoryDatabase();
    const { service, resets } = await chats({ userDb: user });
    await service.createChat({ id: 'u', title: 'a', summary: 's' });
    await service.updateChat('u', { title: 'b' });
    await service.updateChat('u', {});
    expect(await user.select('SELECT title, summary FROM ai_chats')).toEqual([{ title: 'b', summary: 's' }]);
    expect(await service.checkHealth()).toBe(true);
    user.failOn(/SELECT 1/, 'pool closed');
    expect(await service.checkHealth()).toBe(false);
    expect(resets()).toBe(1);
    expect(await service.searchMessages('u', false, 'q')).toEqual([{ id: 1, content: 'hit', metadata: { a: 1 } }]);
  });
});

describe('LoftChatService', () => {
  async function loft() {
    const db = await memoryDatabase({ migrate: false });
    await db.execute(`CREATE TABLE loft_sessions (id TEXT PRIMARY KEY, title TEXT, context_data TEXT, summary TEXT, metadata TEXT, created_at INTEGER, updated_at INTEGER)`);
    await db.execute(`CREATE TABLE loft_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, role TEXT, content TEXT, metadata TEXT, created_at INTEGER)`);
    // The program's index is FTS5; this engine has FTS4, which matches the same way here.
    await db.execute(`CREATE VIRTUAL TABLE loft_messages_fts USING fts4(content)`);
    await db.execute(`CREATE TRIGGER loft_ai AFTER INSERT ON loft_messages BEGIN INSERT INTO loft_messages_fts(rowid, content) VALUES (new.id, new.content); END`);
    const calls: string[] = [];
    let clock = 1_000;
    let n = 0;
    const service = new LoftChatService({
      invoke: async (cmd, args = {}) => (calls.push(cmd + ':' + String(args.sessionId)), cmd === 'init_loft_dir' ? '/data/loft/loft.db' : null),
      open: async () => db,
      userDataPath: () => '/data',
      log: quiet,
      now: () => (clock += 10),
      uuid: () => 'loft-' + ++n,
    });
    return { service, db, calls };
  }

  it('names sessions from the title, the context or "Kite指针会话", newest first', async () => {
    const { service, db } = await loft();
    const a = await service.createSession();
    const b = await service.createSession({ name: '记事本' });
    await service.createSession('raw text', '标题');
    await db.execute(`UPDATE loft_sessions SET title = '' WHERE id = $1`, [a]);
    await service.addMessage(a, 'user', 'hello');
    const list = await service.getSessions();
    expect(list.map((s) => [s.id, s.title, s.contextData])).toEqual([
      [a, 'Kite指针会话', null],
      ['loft-3', '标题', 'raw text'],
      [b, '记事本', { name: '记事本' }],
    ]);
  });

  it('searches at most 50 messages, newest first, and deletes a session with its messages and folder', async () => {
    const { service, db, calls } = await loft();
    const s = await service.createSession();
    for (let i = 0; i < 60; i++) await service.addMessage(s, 'user', i % 2 ? 'needle ' + i : 'hay ' + i);
    await service.addMessage(s, 'user', 'needle last', { k: 1 });
    const hits = await service.searchMessages('needle');
    expect(hits).toHaveLength(31);
    expect(hits[0]).toMatchObject({ content: 'needle last', metadata: { k: 1 }, sessionId: s });
    for (let i = 0; i < 40; i++) await service.addMessage(s, 'user', 'needle more ' + i);
    expect(await service.searchMessages('needle')).toHaveLength(50);
    expect((await service.getMessages(s, 10)).map((m) => m.content).at(-1)).toBe('needle more 39');
    await service.deleteSession(s);
    expect(await db.select('SELECT id FROM loft_messages')).toEqual([]);
    expect(calls).toContain('delete_loft_dir:' + s);
  });
});
