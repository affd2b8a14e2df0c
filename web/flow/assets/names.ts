// The names a resource is published and found under, and the kinds of record the loader and the
// resource panel tell apart.
import { ASSET_SOURCES, ASSET_SUBTYPES } from '../data/assets';
import { parseMeta } from '../record';

export interface AssetLike {
  id?: string;
  name?: string | null;
  type?: string | null;
  path?: string | null;
  metadata?: unknown;
}

export const isScriptOutput = (m: Record<string, unknown>) => m.source === ASSET_SOURCES.scriptOutput || m.subType === ASSET_SUBTYPES.scriptOutput;
export const isAppOutput = (m: Record<string, unknown>) => m.source === ASSET_SOURCES.appOutput || m.subType === ASSET_SUBTYPES.appOutput;
export const isNodeOutput = (m: Record<string, unknown>) =>
  m.source === ASSET_SOURCES.nodeOutput || m.subType === ASSET_SUBTYPES.expectedOutput || m.subType === ASSET_SUBTYPES.actualOutput || m.subType === ASSET_SUBTYPES.nodeOutput;
export const isKnowledgeBase = (a: AssetLike, m: Record<string, unknown> = parseMeta(a.metadata)) => String(a.type ?? '').toLowerCase() === 'kb' || m.isKnowledgeBase === true;

// What prompts and lookups call a resource: output records by their application, other records
// by their name without a leading "节点N：".
export function displayName(a: AssetLike | null | undefined): string {
  if (!a || !a.name) return '未命名资源';
  const m = parseMeta(a.metadata);
  const short = () => (typeof m.sourceAppName === 'string' && m.sourceAppName ? m.sourceAppName : String(a.name).replace(/ 输出数据$/, ''));
  if (isScriptOutput(m)) return ('脚本：' + short()).trim();
  if (isAppOutput(m)) return ('应用：' + short()).trim();
  return String(a.name).replace(/^\s*节点\d+\s*[：:]\s*/, '').trim();
}

export function extensionOf(text: unknown): string {
  const base = String(text ?? '').split(/[?#]/)[0].split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

// The double-brace names of a text, as written (trimmed).
export function braceNames(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/\{\{([^}]*)\}\}/g)) {
    const n = m[1].trim();
    if (n && !out.includes(n)) out.push(n);
  }
  return out;
}
