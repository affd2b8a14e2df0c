// A user database in memory (SQLite compiled to WebAssembly) behind the interface of the shell's
// SQL plug-in: "$N" parameters, rows as objects, foreign keys on as the plug-in opens them.
import initSqlJs from 'sql.js';
import type { SqlDatabase } from '../../../../web/storage/db/database';
import { runMigrations } from '../../../../web/storage/db/migrations';

type Sql = Awaited<ReturnType<typeof initSqlJs>>;
let engine: Promise<Sql> | null = null;

export interface MemoryDatabase extends SqlDatabase {
  // The statements run so far, in order (for tests that count them).
  readonly statements: string[];
  // Makes the next statements matching `re` fail with `message`.
  failOn(re: RegExp, message: string): void;
}

function bindable(values: unknown[], numbered: boolean): unknown {
  const conv = values.map((v) => (v === undefined ? null : typeof v === 'boolean' ? (v ? 1 : 0) : v));
  if (!numbered) return conv;
  const named: Record<string, unknown> = {};
  conv.forEach((v, i) => (named['$' + (i + 1)] = v));
  return named;
}

export async function memoryDatabase(options: { migrate?: boolean } = {}): Promise<MemoryDatabase> {
  engine ??= initSqlJs();
  const db = new (await engine).Database();
  db.run('PRAGMA foreign_keys = ON;');
  const statements: string[] = [];
  const failures: [RegExp, string][] = [];
  const check = (query: string) => {
    statements.push(query);
    for (const [re, message] of failures) if (re.test(query)) throw new Error(message);
  };
  const out: MemoryDatabase = {
    path: 'sqlite:memory',
    statements,
    failOn: (re, message) => void failures.push([re, message]),
    async execute(query, values = []) {
      check(query);
      if (values.length === 0) db.exec(query);
      else db.run(query, bindable(values, /\$\d/.test(query)) as never);
      const rowsAffected = db.getRowsModified();
      const id = db.exec('SELECT last_insert_rowid()')[0]?.values[0][0];
      return { rowsAffected, lastInsertId: Number(id ?? 0) };
    },
    async select<T>(query: string, values: unknown[] = []): Promise<T> {
      check(query);
      const stmt = db.prepare(query);
      try {
        if (values.length) stmt.bind(bindable(values, /\$\d/.test(query)) as never);
        const rows: Record<string, unknown>[] = [];
        while (stmt.step()) rows.push(stmt.getAsObject());
        return rows as T;
      } finally {
        stmt.free();
      }
    },
    async close() {
      db.close();
      return true;
    },
  };
  if (options.migrate !== false) await runMigrations(out);
  statements.length = 0;
  return out;
}
