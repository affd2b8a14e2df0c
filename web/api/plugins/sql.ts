// SQLite databases: every value a bound parameter.
import { install, pluginInvoke } from '../plugin';

export interface SqlDatabaseHandle {
  readonly path: string;
  execute(query: string, bindValues?: unknown[]): Promise<{ rowsAffected: number; lastInsertId: number }>;
  select<T = unknown[]>(query: string, bindValues?: unknown[]): Promise<T>;
  close(): Promise<boolean>;
}

export interface SqlApi {
  Database: { load(path: string): Promise<SqlDatabaseHandle>; get(path: string): SqlDatabaseHandle };
}

const call = pluginInvoke('sql');
class Database implements SqlDatabaseHandle {
  private constructor(readonly path: string) {}
  static async load(path: string): Promise<Database> {
    return new Database(await call('load', { db: path }));
  }
  static get(path: string): Database {
    return new Database(path);
  }
  execute(query: string, bindValues: unknown[] = []) {
    return call('execute', { db: this.path, query, values: bindValues }).then(([rowsAffected, lastInsertId]) => ({ rowsAffected, lastInsertId }));
  }
  select<T = unknown[]>(query: string, bindValues: unknown[] = []) {
    return call('select', { db: this.path, query, values: bindValues }) as Promise<T>;
  }
  close() {
    return call('close', { db: this.path });
  }
}
install('sql', { Database } satisfies SqlApi);
