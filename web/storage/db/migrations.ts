// Brings a user database of any earlier layout to the current one. Every step is idempotent.
import { Logger } from '../../pages/runtime/logger';
import type { SqlDatabase } from './database';
import { INDEXES, STEPS, TABLES, type AddedColumn, type TableName } from './schema';

// Table, column and type names come from the constant list in schema.ts, never from data.
async function addColumnIfMissing(db: SqlDatabase, table: TableName, [column, type]: AddedColumn): Promise<void> {
  try {
    const info = await db.select<{ name: string }[]>(`PRAGMA table_info(${table})`);
    if (info.some((c) => c.name === column)) return;
    Logger.info('DB Migration', `添加列 ${column} 到 ${table}`);
    await db.execute(`ALTER TABLE ${table} ADD COLUMN ${column} ${type}`);
  } catch (e) {
    Logger.error('DB Migration', `添加列 ${column} 到 ${table} 失败:`, e);
  }
}

// Assets that name their node in the metadata get one "input" binding each.
export async function migrateNodeIdToNodeAssets(db: SqlDatabase): Promise<void> {
  try {
    const rows = await db.select<{ id: string; flow_id: string | null; metadata: string | null }[]>(
      `SELECT id, flow_id, metadata FROM assets WHERE metadata LIKE '%"nodeId"%'`,
    );
    let added = 0;
    for (const row of rows) {
      try {
        const meta = row.metadata ? JSON.parse(row.metadata) : null;
        const nodeId = meta && typeof meta === 'object' ? meta.nodeId : undefined;
        if (!nodeId || !row.flow_id) continue;
        const r = await db.execute(
          `INSERT OR IGNORE INTO node_assets (id, flow_id, node_id, asset_id, bind_type, sort_order, created_at) VALUES ($1, $2, $3, $4, 'input', 0, $5)`,
          [`migrate_${nodeId}_${row.id}`, row.flow_id, String(nodeId), row.id, new Date().toISOString()],
        );
        added += r.rowsAffected;
      } catch (e) {
        Logger.warn('DB Migration', `迁移资源 ${row.id} 的 nodeId 失败:`, e);
      }
    }
    if (added > 0) Logger.info('DB Migration', `已迁移 ${added} 条 nodeId 绑定到 node_assets 表`);
  } catch (e) {
    Logger.error('DB Migration', 'migrateNodeIdToNodeAssets 失败:', e);
  }
}

// A failed column addition is logged and the migration goes on; a table or index that cannot be
// created rejects.
export async function runMigrations(db: SqlDatabase): Promise<void> {
  for (const step of STEPS) {
    for (const t of step.tables ?? []) await db.execute(TABLES[t]);
    for (const [t, c] of step.columns ?? []) await addColumnIfMissing(db, t, c);
    for (const i of step.indexes ?? []) await db.execute(INDEXES[i]);
    if (step.nodeAssets) await migrateNodeIdToNodeAssets(db);
  }
}
