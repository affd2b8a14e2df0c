// Per-user settings rows (user_settings), each a JSON value under its key, in the database that
// getDB gives. A value that does not parse reads as null; a failure of the database is warned and
// passed to the caller, so that a save is never reported done when a row was not written.
import { Logger } from '../../pages/runtime/logger';
import { getDB } from './connection';
import { nowIso } from './database';

const TAG = 'UserSettingsRepo';

function parse(key: string, text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    Logger.warn(TAG, `JSON 解析失败 (key=${key})`);
    return null;
  }
}

async function guarded<T>(what: string, key: string | null, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (e) {
    Logger.warn(TAG, key === null ? `${what} 失败:` : `${what} 失败 (key=${key}):`, e);
    throw e;
  }
}

export const UserSettingsRepository = {
  get<T = unknown>(key: string): Promise<T | null> {
    return guarded('读取', key, async () => {
      const db = await getDB();
      const rows = await db.select<{ value: string }[]>('SELECT value FROM user_settings WHERE key = $1', [key]);
      return rows.length ? (parse(key, rows[0].value) as T) : null;
    });
  },
  set(key: string, value: unknown): Promise<void> {
    return guarded('写入', key, async () => {
      const text = JSON.stringify(value ?? null);
      const db = await getDB();
      await db.execute('INSERT OR REPLACE INTO user_settings (key, value, updated_at) VALUES ($1, $2, $3)', [key, text, nowIso()]);
    });
  },
  remove(key: string): Promise<void> {
    return guarded('删除', key, async () => {
      const db = await getDB();
      await db.execute('DELETE FROM user_settings WHERE key = $1', [key]);
    });
  },
  getAll(): Promise<Record<string, unknown>> {
    return guarded('读取全部', null, async () => {
      const db = await getDB();
      const rows = await db.select<{ key: string; value: string }[]>('SELECT key, value FROM user_settings');
      const out: Record<string, unknown> = {};
      for (const r of rows) out[r.key] = parse(r.key, r.value);
      return out;
    });
  },
};
