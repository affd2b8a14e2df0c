// A database opened through the shell's SQL plug-in: every value a bound parameter ($1, $2...).
// Integers beyond 2^53 come back as text.
import { orbitane } from '../../api/global';
import { hasShell } from '../../pages/runtime/bridge';

export interface ExecResult {
  rowsAffected: number;
  lastInsertId: number;
}

export interface SqlDatabase {
  readonly path: string;
  execute(query: string, values?: unknown[]): Promise<ExecResult>;
  select<T = Record<string, unknown>[]>(query: string, values?: unknown[]): Promise<T>;
  close(): Promise<boolean>;
}

interface SqlPlugin {
  Database: { load(path: string): Promise<SqlDatabase> };
}

// The plug-in's script, or null outside the shell (a plain browser).
export function sqlPlugin(): SqlPlugin | null {
  if (!hasShell()) return null;
  return orbitane().sql ?? null;
}

export const PRAGMAS = ['PRAGMA journal_mode = WAL;', 'PRAGMA synchronous = NORMAL;', 'PRAGMA busy_timeout = 5000;'];

// Opens "sqlite:" + path with the pragmas of every connection (one call: the plug-in runs every
// statement of a text).
export async function openDatabase(plugin: SqlPlugin, name: string): Promise<SqlDatabase> {
  const db = await plugin.Database.load(name);
  await db.execute(PRAGMAS.join('\n'));
  return db;
}

export function nowIso(): string {
  return new Date().toISOString();
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
