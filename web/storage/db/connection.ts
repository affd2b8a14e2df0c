// The user database of this page (store "db") and the shared fallback database used when no
// user's database is open.
import { defineStore } from 'pinia';
import { markRaw } from 'vue';
import { Logger } from '../../pages/runtime/logger';
import { errorText, openDatabase, sqlPlugin, type SqlDatabase } from './database';
import { runMigrations } from './migrations';

export type DbStatus = 'checking' | 'connected' | 'mock' | 'error';

export const USER_DB_FILE = 'database.sqlite';
// Relative: the SQL plug-in puts it in its own base folder, one file per machine.
export const FALLBACK_DB = 'sqlite:orbitane.db';

let fallback: Promise<SqlDatabase> | null = null;

function userDbPath(folder: string): string {
  return folder.replace(/[\\/]+$/, '') + '/' + USER_DB_FILE;
}

async function openFallback(): Promise<SqlDatabase> {
  const plugin = sqlPlugin();
  if (!plugin) throw new Error('the SQL plug-in is not available outside the shell');
  const db = await openDatabase(plugin, FALLBACK_DB);
  Logger.info('DB', '数据库 Singleton 已初始化（共享库降级，WAL 模式）');
  return db;
}

// The shared fallback database, opened once per page.
function fallbackDB(): Promise<SqlDatabase> {
  if (!fallback) {
    fallback = openFallback();
    fallback.catch(() => (fallback = null));
  }
  return fallback;
}

export async function resetDB(): Promise<void> {
  const f = fallback;
  fallback = null;
  if (!f) return;
  try {
    await (await f).close();
  } catch {
    // It never opened, or is closed already.
  }
  Logger.info('DB', '数据库 Singleton 已重置');
}

export const useDBStore = defineStore('db', {
  state: () => ({
    db: null as SqlDatabase | null,
    status: 'checking' as DbStatus,
    errorMessage: '',
  }),
  actions: {
    async initForUser(folder: string): Promise<void> {
      await this.close();
      const plugin = sqlPlugin();
      if (!plugin) {
        this.status = 'mock';
        Logger.info('DB', '浏览器模式，跳过用户数据库初始化');
        return;
      }
      const path = userDbPath(folder);
      try {
        const db = await openDatabase(plugin, 'sqlite:' + path);
        try {
          await runMigrations(db);
        } catch (e) {
          await db.close().catch(() => {});
          throw e;
        }
        // A connection handle, not state to observe.
        this.db = markRaw(db);
        this.status = 'connected';
        this.errorMessage = '';
        Logger.info('DB', '用户数据库已初始化: ', path);
      } catch (e) {
        this.db = null;
        this.status = 'error';
        this.errorMessage = errorText(e);
        Logger.error('DB', '用户数据库初始化失败:', e);
      }
    },
    async init(): Promise<void> {
      if (!sqlPlugin()) {
        this.status = 'mock';
        return;
      }
      try {
        await initDB();
        this.status = 'connected';
        this.errorMessage = '';
      } catch (e) {
        this.status = 'error';
        this.errorMessage = errorText(e);
        Logger.error('DB', '用户数据库初始化失败:', e);
      }
    },
    async close(): Promise<void> {
      const db = this.db;
      this.db = null;
      this.status = 'checking';
      this.errorMessage = '';
      if (db) {
        try {
          await db.close();
          Logger.info('DB', '数据库连接已关闭');
        } catch (e) {
          Logger.warn('DB', '关闭数据库连接时出错（已忽略）:', e);
        }
      }
      await resetDB();
    },
  },
});

// The user's database when one is open in this page, else the shared fallback database.
export async function getDB(): Promise<SqlDatabase> {
  const store = useDBStore();
  if (store.db) return store.db as SqlDatabase;
  return fallbackDB();
}

export async function initDB(): Promise<SqlDatabase> {
  const db = await getDB();
  await runMigrations(db);
  return db;
}
