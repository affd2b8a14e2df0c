// SQLite databases: every value a bound parameter.
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('sql');
class Database {
  private constructor(readonly path: string) {}
  static async load(path: string): Promise<Database> {
    return new Database(await call<string>('load', { db: path }));
  }
  static get(path: string): Database {
    return new Database(path);
  }
  execute(query: string, bindValues: unknown[] = []) {
    return call<[number, number]>('execute', { db: this.path, query, values: bindValues }).then(
      ([rowsAffected, lastInsertId]) => ({ rowsAffected, lastInsertId }),
    );
  }
  select<T = unknown[]>(query: string, bindValues: unknown[] = []) {
    return call<T>('select', { db: this.path, query, values: bindValues });
  }
  close() {
    return call<boolean>('close', { db: this.path });
  }
}
install('sql', { Database });
