// The assistant's chats: the list in the user database's `ai_chats`, each chat's messages in its
// own session database made by the backend. Session connections are kept for the page; a
// connection that another window closed shows as a "closed" error, which drops it so the next
// call opens a new one (the caller's retry then succeeds).
import { INDEXES, TABLES } from '../db/schema';
import type { SqlDatabase } from '../db/database';

const TAG = 'ChatRepository';
const DELETE_MARK_MS = 8_000;

// The session tables, as the backend makes them: the user database's layout without the foreign
// keys, since a session file holds no `ai_chats`.
const SESSION_TABLES = (['ai_messages', 'document_chunks', 'kb_books', 'kb_chapters', 'graph_nodes', 'graph_edges', 'chunk_node_map'] as const).map((t) => TABLES[t].replace(/\s+REFERENCES\s+\w+\(\w+\)(\s+ON DELETE CASCADE)?/g, ''));
const SESSION_INDEXES = (['idx_messages_chat_id', 'idx_chunks_project_id', 'idx_nodes_project_id', 'idx_edges_project_id'] as const).map((i) => INDEXES[i]);

export interface ChatRow {
  id: string;
  title: string | null;
  type: string | null;
  summary: string | null;
  metadata: Record<string, unknown>;
  created_at: string;
  updated_at: string;
  isPinned: boolean;
  model: string;
}

export interface MessageRow {
  id: number;
  chat_id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  metadata: Record<string, unknown>;
  created_at: string;
}

export interface NewMessage {
  chat_id: string;
  role: string;
  content: string;
  metadata?: unknown;
}

export interface AiChatDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The user database (or the shared fallback one), and closing the fallback.
  getDB(): Promise<SqlDatabase>;
  resetDB(): Promise<void>;
  open(path: string): Promise<SqlDatabase>;
  userDataPath(): string | null;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
  sleep?(ms: number): Promise<void>;
  now?(): number;
  uuid?(): string;
  // Pauses between the attempts of a deletion and how long a deleted chat refuses connections.
  timings?: { closedPauseMs?: number; errorPauseMs?: number; deleteMarkMs?: number };
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A connection that is gone: closed, or no longer loaded by the SQL plug-in for this window (its
// last holder here closed it).
export const connectionGone = (t: string): boolean => t.includes('closed') || t.includes('not loaded');

export function parseJson(v: unknown): Record<string, unknown> {
  if (v && typeof v === 'object') return v as Record<string, unknown>;
  if (typeof v !== 'string' || !v) return {};
  try {
    const o = JSON.parse(v);
    return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
  } catch {
    return {};
  }
}

// The SET clause of a record's title, summary and metadata, for the fields given.
export function titleSummaryMetadata(changes: { title?: string; summary?: string; metadata?: unknown }, values: unknown[] = []): { sets: string[]; values: unknown[] } {
  const sets: string[] = [];
  const add = (col: string, v: unknown) => {
    values.push(v);
    sets.push(`${col} = $${values.length}`);
  };
  if (changes.title !== undefined) add('title', changes.title);
  if (changes.summary !== undefined) add('summary', changes.summary);
  if (changes.metadata !== undefined) add('metadata', typeof changes.metadata === 'string' ? changes.metadata : JSON.stringify(changes.metadata));
  return { sets, values };
}

export class AiChatService {
  private readonly sessions = new Map<string, Promise<SqlDatabase>>();
  private readonly deleting = new Set<string>();
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly t: { closedPauseMs: number; errorPauseMs: number; deleteMarkMs: number };

  constructor(private readonly deps: AiChatDeps) {
    this.sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.now = deps.now ?? Date.now;
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
    this.t = { closedPauseMs: 500, errorPauseMs: 1_000, deleteMarkMs: DELETE_MARK_MS, ...deps.timings };
  }

  private async sessionPath(id: string, isProject: boolean): Promise<string> {
    return String(await this.deps.invoke('init_chat_dir', { sessionId: id, isProject, customRoot: this.deps.userDataPath() }));
  }

  getSessionDB(id: string, isProject: boolean): Promise<SqlDatabase> {
    if (this.deleting.has(id)) return Promise.reject(new Error(`[AiChatService] Cannot open DB connection for session ${id} because it is being deleted.`));
    let db = this.sessions.get(id);
    if (!db) {
      db = (async () => {
        const path = await this.sessionPath(id, isProject);
        this.deps.log.info(TAG, '[AiChatService] Loading session DB from: ' + path);
        const conn = await this.deps.open(path);
        await conn.execute('PRAGMA journal_mode = WAL;');
        await conn.execute('PRAGMA synchronous = NORMAL;');
        // The session file is the backend's own: its triggers keep the messages' search index, a
        // virtual table that an untrusted schema may not write to. The plug-in still refuses the
        // functions that reach files or load code, in triggers as anywhere.
        await conn.execute('PRAGMA trusted_schema = ON;');
        for (const sql of [...SESSION_TABLES, ...SESSION_INDEXES]) await conn.execute(sql);
        return conn;
      })();
      db.catch(() => this.sessions.get(id) === db && this.sessions.delete(id));
      this.sessions.set(id, db);
    }
    return db;
  }

  private dropSession(id: string): void {
    this.sessions.delete(id);
  }

  async checkHealth(): Promise<boolean> {
    try {
      await (await this.deps.getDB()).select('SELECT 1');
      return true;
    } catch (e) {
      if (text(e).includes('closed')) {
        this.deps.log.warn(TAG, '[AiChatService] DB pool closed, resetting connection...');
        await this.deps.resetDB();
      } else this.deps.log.warn(TAG, '[AiChatService] Health check failed: ' + text(e));
      return false;
    }
  }

  async createChat(chat: { id?: string; title?: string; type?: string; summary?: string; metadata?: unknown } = {}): Promise<string> {
    const id = chat.id || this.uuid();
    const now = new Date(this.now()).toISOString();
    const meta = chat.metadata === undefined || chat.metadata === null ? '{}' : typeof chat.metadata === 'string' ? chat.metadata : JSON.stringify(chat.metadata);
    await (await this.deps.getDB()).execute('INSERT INTO ai_chats (id, title, type, summary, metadata, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)', [
      id, chat.title || 'New Chat', chat.type || 'chat', chat.summary ?? '', meta, now, now,
    ]);
    return id;
  }

  async getChats(): Promise<ChatRow[]> {
    const rows = await (await this.deps.getDB()).select<Record<string, unknown>[]>('SELECT * FROM ai_chats ORDER BY updated_at DESC');
    return rows.map((r) => {
      const metadata = parseJson(r.metadata);
      return { ...(r as unknown as ChatRow), metadata, isPinned: metadata.isPinned === true, model: typeof metadata.model === 'string' ? metadata.model : 'Default' };
    });
  }

  // The newest `limit` messages after skipping the `offset` newest, in the order they were
  // written: a long chat opens on its latest messages and pages back through older ones.
  async getMessages(chatId: string, isProject: boolean, limit = 100, offset = 0): Promise<MessageRow[]> {
    const db = await this.getSessionDB(chatId, isProject);
    const rows = await db.select<Record<string, unknown>[]>(
      'SELECT * FROM (SELECT id, chat_id, role, content, metadata, created_at FROM ai_messages WHERE chat_id = $1 ORDER BY id DESC LIMIT $2 OFFSET $3) ORDER BY id ASC',
      [chatId, limit, offset],
    );
    return rows.map((r) => ({ ...(r as unknown as MessageRow), metadata: parseJson(r.metadata), created_at: isoOfSeconds(r.created_at) }));
  }

  async countMessages(chatId: string, isProject: boolean): Promise<number> {
    const db = await this.getSessionDB(chatId, isProject);
    const [row] = await db.select<{ n: number }[]>('SELECT COUNT(*) AS n FROM ai_messages WHERE chat_id = $1', [chatId]);
    return Number(row?.n ?? 0);
  }

  async addMessage(message: NewMessage, isProject: boolean): Promise<number> {
    try {
      const db = await this.getSessionDB(message.chat_id, isProject);
      const meta = message.metadata === undefined ? '{}' : typeof message.metadata === 'string' ? message.metadata : JSON.stringify(message.metadata);
      const r = await db.execute('INSERT INTO ai_messages (chat_id, role, content, metadata, created_at) VALUES ($1, $2, $3, $4, $5)', [
        message.chat_id, message.role, message.content, meta, Math.floor(this.now() / 1000),
      ]);
      await (await this.deps.getDB()).execute('UPDATE ai_chats SET updated_at = $1 WHERE id = $2', [new Date(this.now()).toISOString(), message.chat_id]);
      return r.lastInsertId;
    } catch (e) {
      const t = text(e);
      if (connectionGone(t) || t.includes('locked')) {
        this.deps.log.warn(TAG, `[AiChatService] Session DB broken for ${message.chat_id}, invalidating cache...`);
        this.dropSession(message.chat_id);
        if (t.includes('Global')) await this.deps.resetDB();
      }
      throw e;
    }
  }

  async updateChat(id: string, updates: { title?: string; summary?: string; metadata?: unknown }): Promise<void> {
    const { sets, values } = titleSummaryMetadata(updates);
    if (!sets.length) return;
    values.push(new Date(this.now()).toISOString());
    sets.push(`updated_at = $${values.length}`);
    values.push(id);
    try {
      await (await this.deps.getDB()).execute(`UPDATE ai_chats SET ${sets.join(', ')} WHERE id = $${values.length}`, values);
    } catch (e) {
      if (text(e).includes('closed')) {
        this.deps.log.warn(TAG, '[AiChatService] Global DB broken during updateChat, resetting...');
        await this.deps.resetDB();
      }
      throw e;
    }
  }

  async updateMessage(rowId: number, chatId: string, isProject: boolean, content: string, metadata: unknown): Promise<void> {
    try {
      const db = await this.getSessionDB(chatId, isProject);
      await db.execute('UPDATE ai_messages SET content = $1, metadata = $2 WHERE id = $3', [content, typeof metadata === 'string' ? metadata : JSON.stringify(metadata ?? {}), rowId]);
    } catch (e) {
      if (connectionGone(text(e))) {
        this.deps.log.warn(TAG, `[AiChatService] Session DB broken for ${chatId} in updateMessage, invalidating cache...`);
        this.dropSession(chatId);
      }
      throw e;
    }
  }

  async deleteChat(id: string): Promise<void> {
    this.deleting.add(id);
    setTimeout(() => {
      this.deleting.delete(id);
      this.deps.log.info(TAG, '[AiChatService] Deleted session ID removed from blocking set after 8s: ' + id);
    }, this.t.deleteMarkMs);
    for (let attempt = 1; ; attempt++) {
      try {
        await (await this.deps.getDB()).execute('DELETE FROM ai_chats WHERE id = $1', [id]);
        break;
      } catch (e) {
        if (attempt >= 3) {
          this.deps.log.error(TAG, '[AiChatService] Failed to delete chat record from Global DB after 3 attempts: ' + text(e));
          throw e;
        }
        if (text(e).includes('closed')) {
          this.deps.log.warn(TAG, '[AiChatService] Global DB closed during delete, resetting...');
          await this.deps.resetDB();
          await this.sleep(this.t.closedPauseMs);
        } else {
          this.deps.log.warn(TAG, `[AiChatService] Global DB error during delete (attempt ${attempt}): ${text(e)}`);
          await this.sleep(this.t.errorPauseMs);
        }
      }
    }
    const cached = this.sessions.get(id);
    this.sessions.delete(id);
    if (cached) {
      this.deps.log.info(TAG, '[AiChatService] Closing session DB connection for: ' + id);
      try {
        await (await cached).close();
      } catch (e) {
        this.deps.log.warn(TAG, '[AiChatService] Failed to close session DB (might be already closed):', e);
      }
    }
  }

  isAnySessionDeleting(): boolean {
    return this.deleting.size > 0;
  }

  async searchMessages(chatId: string, isProject: boolean, query: string): Promise<MessageRow[]> {
    const dbPath = await this.sessionPath(chatId, isProject);
    const hits = (await this.deps.invoke('search_chat_messages', { dbPath, query })) as Record<string, unknown>[] | null;
    return (hits ?? []).map((h) => ({ ...(h as unknown as MessageRow), metadata: parseJson(h.metadata) }));
  }

  async resetConnections(): Promise<void> {
    for (const [id, db] of this.sessions) {
      try {
        await (await db).close();
      } catch (e) {
        this.deps.log.warn(TAG, `[AiChatService] 关闭会话 DB 失败 (${id}):`, e);
      }
    }
    this.sessions.clear();
    this.deleting.clear();
    this.deps.log.info(TAG, '[AiChatService] 所有连接缓存已重置（用户切换）');
  }
}

function isoOfSeconds(v: unknown): string {
  const n = Number(v);
  if (Number.isFinite(n) && String(v).trim() !== '') return new Date(n * 1000).toISOString();
  return typeof v === 'string' ? v : '';
}
