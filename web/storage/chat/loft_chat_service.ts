// The chat bubble's sessions and messages in `loft.db` (its layout is the backend's). One
// connection for the page; one that another window closed shows as a "closed" error, which
// drops it so the next call opens the file again.
import type { SqlDatabase } from '../db/database';
import { connectionGone, parseJson, titleSummaryMetadata } from './ai_chat_service';

const TAG = 'LoftChatRepository';
export const DEFAULT_LOFT_TITLE = 'Kite指针会话';

export interface LoftSession {
  id: string;
  title: string;
  contextData: unknown;
  summary: string;
  metadata: Record<string, unknown>;
  updatedAt: string;
  createdAt: string;
}

export interface LoftMessage {
  id: number;
  sessionId: string;
  role: string;
  content: string;
  metadata: Record<string, unknown>;
  createdAt: string;
}

export interface LoftChatDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  open(path: string): Promise<SqlDatabase>;
  userDataPath(): string | null;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
  now?(): number;
  uuid?(): string;
}

const iso = (ms: unknown) => (ms === null || ms === undefined || ms === '' ? '' : new Date(Number(ms)).toISOString());
const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class LoftChatService {
  private db: Promise<SqlDatabase> | null = null;
  private readonly now: () => number;
  private readonly uuid: () => string;

  constructor(private readonly deps: LoftChatDeps) {
    this.now = deps.now ?? Date.now;
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  }

  private connection(): Promise<SqlDatabase> {
    if (!this.db) {
      const opening = (async () => {
        const path = String(await this.deps.invoke('init_loft_dir', { sessionId: '_init_', customRoot: this.deps.userDataPath() }));
        this.deps.log.info(TAG, '[LoftChatService] loft.db loaded from: ' + path);
        const db = await this.deps.open(path);
        await db.execute('PRAGMA journal_mode = WAL;');
        await db.execute('PRAGMA synchronous = NORMAL;');
        return db;
      })();
      opening.catch(() => this.db === opening && (this.db = null));
      this.db = opening;
    }
    return this.db;
  }

  // Runs `body` on the connection; a closed connection is dropped (the error still goes on).
  private async use<T>(body: (db: SqlDatabase) => Promise<T>, alsoLocked = false): Promise<T> {
    const db = this.connection();
    try {
      return await body(await db);
    } catch (e) {
      const t = text(e);
      if ((connectionGone(t) || (alsoLocked && t.includes('locked'))) && this.db === db) this.db = null;
      throw e;
    }
  }

  async resetConnection(): Promise<void> {
    const db = this.db;
    this.db = null;
    if (db) {
      try {
        await (await db).close();
      } catch (e) {
        this.deps.log.warn(TAG, '[LoftChatService] 关闭 loft.db 失败:', e);
      }
    }
    this.deps.log.info(TAG, '[LoftChatService] 连接已重置（用户切换）');
  }

  async createSession(context?: unknown, title?: string): Promise<string> {
    const id = this.uuid();
    const name = title || (context && typeof context === 'object' && typeof (context as { name?: unknown }).name === 'string' ? (context as { name: string }).name : '') || DEFAULT_LOFT_TITLE;
    const data = context === undefined || context === null ? '' : typeof context === 'string' ? context : JSON.stringify(context);
    const now = this.now();
    await this.use((db) => db.execute('INSERT INTO loft_sessions (id, title, context_data, summary, metadata, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)', [id, name, data, '', '{}', now, now]));
    this.deps.log.info(TAG, `[LoftChatService] Session created: ${id} (${name})`);
    return id;
  }

  async getSessions(limit = 50): Promise<LoftSession[]> {
    const rows = await this.use((db) => db.select<Record<string, unknown>[]>('SELECT * FROM loft_sessions ORDER BY updated_at DESC LIMIT $1', [limit]));
    return rows.map((r) => ({
      id: String(r.id),
      title: (r.title as string) || DEFAULT_LOFT_TITLE,
      contextData: contextOf(r.context_data),
      summary: (r.summary as string) ?? '',
      metadata: parseJson(r.metadata),
      updatedAt: iso(r.updated_at),
      createdAt: iso(r.created_at),
    }));
  }

  async updateSession(id: string, changes: { title?: string; summary?: string; metadata?: unknown }): Promise<void> {
    const { sets, values } = titleSummaryMetadata(changes, [this.now()]);
    sets.unshift('updated_at = $1');
    values.push(id);
    await this.use((db) => db.execute(`UPDATE loft_sessions SET ${sets.join(', ')} WHERE id = $${values.length}`, values));
  }

  async deleteSession(id: string): Promise<void> {
    try {
      await this.use(async (db) => {
        await db.execute('DELETE FROM loft_messages WHERE session_id = $1', [id]);
        await db.execute('DELETE FROM loft_sessions WHERE id = $1', [id]);
      });
      await this.deps.invoke('delete_loft_dir', { sessionId: id, customRoot: this.deps.userDataPath() });
      this.deps.log.info(TAG, '[LoftChatService] Session deleted: ' + id);
    } catch (e) {
      this.deps.log.error(TAG, '[LoftChatService] Failed to delete session:', e);
    }
  }

  async addMessage(sessionId: string, role: string, content: string, metadata?: unknown): Promise<number> {
    const now = this.now();
    const r = await this.use(
      (db) => db.execute('INSERT INTO loft_messages (session_id, role, content, metadata, created_at) VALUES ($1, $2, $3, $4, $5)', [sessionId, role, content, JSON.stringify(metadata ?? {}), now]),
      true,
    );
    await this.use((db) => db.execute('UPDATE loft_sessions SET updated_at = $1 WHERE id = $2', [now, sessionId])).catch(() => {});
    return r.lastInsertId || 0;
  }

  // The newest `limit` messages of a session, oldest first.
  async getMessages(sessionId: string, limit = 200): Promise<LoftMessage[]> {
    const rows = await this.use(
      (db) => db.select<Record<string, unknown>[]>('SELECT * FROM (SELECT * FROM loft_messages WHERE session_id = $1 ORDER BY id DESC LIMIT $2) ORDER BY id ASC', [sessionId, limit]),
      true,
    );
    return rows.map(messageOf);
  }

  async updateMessage(rowId: number, content: string, metadata?: unknown): Promise<void> {
    await this.use((db) => db.execute('UPDATE loft_messages SET content = $1, metadata = $2 WHERE id = $3', [content, JSON.stringify(metadata ?? {}), rowId]), true);
  }

  // Messages matching a full-text query, newest first, at most 50.
  async searchMessages(query: string): Promise<LoftMessage[]> {
    const rows = await this.use(
      (db) => db.select<Record<string, unknown>[]>('SELECT * FROM loft_messages WHERE id IN (SELECT rowid FROM loft_messages_fts WHERE loft_messages_fts MATCH $1) ORDER BY created_at DESC, id DESC LIMIT 50', [query]),
      true,
    );
    return rows.map(messageOf);
  }
}

function contextOf(v: unknown): unknown {
  if (v === null || v === undefined || v === '') return null;
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch {
    return v;
  }
}

function messageOf(r: Record<string, unknown>): LoftMessage {
  return { id: Number(r.id), sessionId: String(r.session_id), role: String(r.role), content: String(r.content ?? ''), metadata: parseJson(r.metadata), createdAt: iso(r.created_at) };
}
