// What the file skills share: absolute paths, the native ops, name patterns and readable sizes.
import { errorMessage, type SkillRun } from '../types';
import type { SkillHost } from './host';

// Paths reach the program absolute: a relative one would be taken from the program's working
// folder, which the user never sees. "~" is the home folder for the native ops only.
export function absolutePath(value: unknown, what = 'path', tilde = true): string {
  const path = typeof value === 'string' ? value.trim() : '';
  if (!path) throw new Error('缺少参数 ' + what);
  if (path.startsWith('/') || (tilde && (path === '~' || path.startsWith('~/')))) return path;
  throw new Error('路径必须是绝对路径（以 / 开头）: ' + path);
}

export type OpRecord = Record<string, unknown>;

export async function runOp(host: SkillHost, op: string, args: OpRecord, run?: SkillRun): Promise<OpRecord> {
  const deadlineMs = run && Number.isFinite(run.timeoutMs) && run.timeoutMs > 0 ? run.timeoutMs : null;
  return (await host.invoke('desktop_skill_op', { op, args, deadlineMs })) as OpRecord;
}

export interface TreeEntry {
  name: string;
  path: string;
  isDirectory: boolean;
  size: number | null;
  modifiedAt: string;
  mtimeMs: number;
  depth: number;
}

export async function listTree(host: SkillHost, path: string, maxDepth: number, cap: number, run?: SkillRun) {
  const out = await runOp(host, 'list_tree', { path, maxDepth, cap }, run);
  return { entries: (out.entries as TreeEntry[] | undefined) ?? [], truncated: out.truncated === true };
}

// A name pattern as -like and -Filter take it: "*" and "?" wildcards, case ignored. A pattern
// without wildcards matches names that contain it.
export function namePattern(pattern: unknown): (name: string) => boolean {
  const text = typeof pattern === 'string' ? pattern.trim() : '';
  if (!text || text === '*') return () => true;
  if (!/[*?]/.test(text)) {
    const needle = text.toLowerCase();
    return (name) => name.toLowerCase().includes(needle);
  }
  const source = text.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  const re = new RegExp('^' + source + '$', 'i');
  return (name) => re.test(name);
}

export function parentOf(path: string): string {
  const at = path.replace(/\/+$/, '').lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// "photo.jpg" → ["photo", ".jpg"]; a leading dot is part of the name.
export function splitExtension(name: string): [string, string] {
  const at = name.lastIndexOf('.');
  return at <= 0 ? [name, ''] : [name.slice(0, at), name.slice(at)];
}

export function readableSize(bytes: number): string {
  const units: [number, string][] = [[1024 ** 3, 'GB'], [1024 ** 2, 'MB'], [1024, 'KB']];
  for (const [unit, name] of units) if (bytes >= unit) return (bytes / unit).toFixed(2) + ' ' + name;
  return bytes + ' B';
}

export function errorRecord(e: unknown, prefix: string, more: OpRecord = {}): OpRecord {
  const error = errorMessage(e);
  return { status: 'error', ...more, error, message: prefix + error };
}

export function fileList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((f) => (typeof f === 'string' ? f : f && typeof f === 'object' ? (f as { path?: unknown }).path : undefined))
    .filter((f): f is string => typeof f === 'string' && f.trim() !== '');
}
