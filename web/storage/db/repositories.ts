// Flows, assets and the bindings of assets to nodes. Every value is a bound parameter; SQLite's
// errors go to the caller.
import { nowIso, errorText, type SqlDatabase } from './database';

export interface FlowRecord {
  id: string;
  name: string;
  description?: string | null;
  category?: string | null;
  icon?: string | null;
  canvas_data: string;
  flow_config?: unknown;
  cloud_sync_version?: number | null;
  cloud_content_hash?: string | null;
}

export interface FlowRow {
  id: string;
  name: string;
  description: string | null;
  category: string | null;
  icon: string | null;
  canvas_data: string;
  flow_config: string | null;
  version: number;
  created_at: string;
  updated_at: string;
  cloud_sync_version: number;
  cloud_content_hash: string | null;
  cloud_synced_at: string | null;
}

export interface AssetRecord {
  id: string;
  flow_id?: string | null;
  node_id?: string | null;
  type: string;
  name?: string | null;
  path: string;
  metadata?: unknown;
}

export interface AssetRow {
  id: string;
  flow_id: string | null;
  node_id: string | null;
  type: string;
  path: string;
  metadata: string | null;
  name: string | null;
  created_at: string;
}

export interface NodeAssetBinding {
  id: string;
  flow_id: string;
  node_id: string;
  asset_id: string;
  bind_type?: string;
  sort_order?: number;
}

function json(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export async function upsertFlow(db: SqlDatabase, flow: FlowRecord): Promise<void> {
  const now = nowIso();
  await db.execute(
    `INSERT INTO flows (id, name, description, category, canvas_data, flow_config, icon, created_at, updated_at, cloud_sync_version, cloud_content_hash)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, IFNULL($10, 0), $11)
     ON CONFLICT(id) DO UPDATE SET
       name = excluded.name, description = excluded.description, category = excluded.category,
       canvas_data = excluded.canvas_data, flow_config = excluded.flow_config, icon = excluded.icon,
       updated_at = excluded.updated_at,
       cloud_sync_version = COALESCE($10, flows.cloud_sync_version),
       cloud_content_hash = COALESCE($11, flows.cloud_content_hash)`,
    [
      flow.id,
      flow.name,
      flow.description ?? null,
      flow.category ?? null,
      flow.canvas_data,
      flow.flow_config === undefined || flow.flow_config === null ? null : JSON.stringify(flow.flow_config),
      flow.icon ?? null,
      now,
      now,
      flow.cloud_sync_version ?? null,
      flow.cloud_content_hash ?? null,
    ],
  );
}

export async function updateFlowSyncMeta(db: SqlDatabase, id: string, version: number, hash: string | null): Promise<void> {
  await db.execute('UPDATE flows SET cloud_sync_version = $1, cloud_content_hash = $2 WHERE id = $3', [version, hash, id]);
}

export function getAllFlows(db: SqlDatabase): Promise<FlowRow[]> {
  return db.select<FlowRow[]>('SELECT * FROM flows ORDER BY updated_at DESC');
}

export function getFlow(db: SqlDatabase, id: string): Promise<FlowRow[]> {
  return db.select<FlowRow[]>('SELECT * FROM flows WHERE id = $1', [id]);
}

// The assets of one flow, newest first.
export function getOwnAssets(db: SqlDatabase, flowId: string): Promise<AssetRow[]> {
  return db.select<AssetRow[]>('SELECT * FROM assets WHERE flow_id = $1 ORDER BY created_at DESC', [flowId]);
}

export async function deleteFlow(db: SqlDatabase, id: string): Promise<void> {
  await db.execute('DELETE FROM flows WHERE id = $1', [id]);
}

export async function upsertAsset(db: SqlDatabase, asset: AssetRecord): Promise<void> {
  const flowId = asset.flow_id ?? null;
  if (flowId) {
    const found = await db.select<unknown[]>('SELECT id FROM flows WHERE id = $1', [flowId]);
    if (found.length === 0) throw new Error(`[DB] 无法创建资产: 流程 '${flowId}' 在数据库中不存在。请先保存流程。`);
  }
  try {
    await db.execute(
      `INSERT INTO assets (id, flow_id, node_id, type, name, path, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7)
       ON CONFLICT(id) DO UPDATE SET flow_id = excluded.flow_id, node_id = excluded.node_id, name = excluded.name,
         path = excluded.path, metadata = excluded.metadata`,
      [asset.id, flowId, asset.node_id ?? null, asset.type, asset.name ?? null, asset.path, json(asset.metadata)],
    );
  } catch (e) {
    const text = errorText(e);
    if (/FOREIGN KEY/i.test(text)) throw new Error(`[DB] 外键约束失败: 流程 '${flowId}' 不存在。原始错误: ${text}`);
    throw e;
  }
}

interface ChatRow {
  id: string;
  title: string | null;
  metadata: string | null;
  created_at: string;
}

// The records a node of the flow owns (its expected and actual outputs among them).
export function getNodeRecords(db: SqlDatabase, flowId: string, nodeId: string): Promise<AssetRow[]> {
  return db.select<AssetRow[]>('SELECT * FROM assets WHERE flow_id = $1 AND node_id = $2 ORDER BY created_at DESC', [flowId, nodeId]);
}

// The flow's assets and the shared knowledge bases (only those without a flow id), newest first,
// then one asset per chat kept as a knowledge base.
export async function getFlowAssets(db: SqlDatabase, flowId?: string | null): Promise<AssetRow[]> {
  // Both reads go together.
  const [own, chats] = await Promise.all([
    flowId
      ? db.select<AssetRow[]>(`SELECT * FROM assets WHERE flow_id = $1 OR (flow_id IS NULL AND type = 'kb') ORDER BY created_at DESC`, [flowId])
      : db.select<AssetRow[]>(`SELECT * FROM assets WHERE flow_id IS NULL AND type = 'kb' ORDER BY created_at DESC`),
    db.select<ChatRow[]>(`SELECT id, title, metadata, created_at FROM ai_chats WHERE metadata LIKE '%"isKnowledgeBase":true%' ORDER BY created_at DESC`),
  ]);
  const kb: AssetRow[] = chats.map((c) => ({
    id: c.id,
    flow_id: null,
    node_id: null,
    type: 'kb',
    path: 'kb://' + c.id,
    metadata: c.metadata,
    name: c.title,
    created_at: c.created_at,
  }));
  return own.concat(kb);
}

export async function deleteAsset(db: SqlDatabase, id: string): Promise<void> {
  await db.execute('DELETE FROM assets WHERE id = $1', [id]);
}

export async function bindNodeAsset(db: SqlDatabase, b: NodeAssetBinding): Promise<void> {
  await db.execute(
    `INSERT OR IGNORE INTO node_assets (id, flow_id, node_id, asset_id, bind_type, sort_order, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)`,
    [b.id, b.flow_id, b.node_id, b.asset_id, b.bind_type ?? 'input', b.sort_order ?? 0, nowIso()],
  );
}

export async function unbindNodeAsset(db: SqlDatabase, nodeId: string, assetId: string, bindType?: string | null): Promise<void> {
  if (bindType) await db.execute('DELETE FROM node_assets WHERE node_id = $1 AND asset_id = $2 AND bind_type = $3', [nodeId, assetId, bindType]);
  else await db.execute('DELETE FROM node_assets WHERE node_id = $1 AND asset_id = $2', [nodeId, assetId]);
}

export type BoundAsset = AssetRow & { bind_type: string; sort_order: number; binding_id: string };

export function getNodeAssets(db: SqlDatabase, nodeId: string): Promise<BoundAsset[]> {
  return db.select<BoundAsset[]>(
    `SELECT a.*, na.bind_type, na.sort_order, na.id AS binding_id FROM node_assets na JOIN assets a ON a.id = na.asset_id
     WHERE na.node_id = $1 ORDER BY na.sort_order, na.created_at`,
    [nodeId],
  );
}

export function getFlowNodeAssetBindings(db: SqlDatabase, flowId: string): Promise<(BoundAsset & { bound_node_id: string })[]> {
  return db.select(
    `SELECT a.*, na.node_id AS bound_node_id, na.bind_type, na.sort_order, na.id AS binding_id FROM node_assets na JOIN assets a ON a.id = na.asset_id
     WHERE na.flow_id = $1 AND na.bind_type = 'input' ORDER BY na.created_at`,
    [flowId],
  );
}

export interface BindingRow {
  id: string;
  flow_id: string;
  node_id: string;
  asset_id: string;
  bind_type: string;
  sort_order: number;
  created_at: string;
}

export function getAssetNodes(db: SqlDatabase, assetId: string): Promise<BindingRow[]> {
  return db.select<BindingRow[]>('SELECT * FROM node_assets WHERE asset_id = $1 ORDER BY created_at', [assetId]);
}

export async function clearNodeAssets(db: SqlDatabase, nodeId: string): Promise<void> {
  await db.execute('DELETE FROM node_assets WHERE node_id = $1', [nodeId]);
}
