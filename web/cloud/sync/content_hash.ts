// The content hash that tells whether a flow changed since its last upload or download. Asset
// paths count relative to the user's folder and settings with their keys sorted, so the same flow
// hashes alike on every machine and after every save.
import type { SqlDatabase } from '../../storage/db/database';
import { isPlainObject, readJsonObject } from '../../flow/record';
import { sha256Hex } from '../../workbench/interaction/form_rules';

export const calculateHash = sha256Hex;

export interface HashedFlow {
  id: string;
  name?: string | null;
  title?: unknown;
  description?: string | null;
  category?: string | null;
  icon?: string | null;
  canvas_data?: unknown;
  flow_config?: unknown;
}

const EMPTY_CANVAS = { nodes: [], edges: [], viewport: {} };

function sorted(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sorted);
  if (!isPlainObject(v)) return v;
  return Object.fromEntries(
    Object.keys(v)
      .sort()
      .map((k) => [k, sorted(v[k])]),
  );
}

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));

function relativeTo(root: string | null, path: unknown): string {
  const p = text(path);
  if (!root) return p;
  const base = root.replace(/[\\/]+$/, '');
  return p.startsWith(base + '/') || p.startsWith(base + '\\') ? p.slice(base.length + 1).replace(/\\/g, '/') : p;
}

// The flow's assets as "id:name:type:path" by id, "|" between them; empty when they cannot be read.
async function assetFingerprint(db: SqlDatabase | null, flowId: string, root: string | null): Promise<string> {
  if (!db) return '';
  try {
    const rows = await db.select<{ id: string; name: unknown; type: unknown; path: unknown }[]>(
      'SELECT id, name, type, path FROM assets WHERE flow_id = $1 ORDER BY id',
      [flowId],
    );
    return rows.map((r) => [r.id, text(r.name), text(r.type), relativeTo(root, r.path)].join(':')).join('|');
  } catch (e) {
    console.warn('[CloudSync] 查询 assets 指纹失败，使用基础 Hash:', e);
    return '';
  }
}

export async function flowContentHash(flow: HashedFlow, db: SqlDatabase | null, userDataPath: string | null): Promise<string> {
  const canvas = typeof flow.canvas_data === 'string' ? flow.canvas_data : JSON.stringify(flow.canvas_data ?? EMPTY_CANVAS);
  const config: Record<string, unknown> = { ...readJsonObject(flow.flow_config).value };
  delete config._cloudPkgUploaded;
  const fields = [flow.name, flow.title, flow.description, flow.category, flow.icon].map(text).join('|');
  return calculateHash(canvas + JSON.stringify(sorted(config)) + fields + (await assetFingerprint(db, flow.id, userDataPath)));
}
