// Brings a user database of any earlier layout to the current one. Every step is idempotent.
import { Logger } from '../../pages/runtime/logger';
import type { SqlDatabase } from './database';
import { INDEXES, STEPS, TABLES, type AddedColumn, type TableName } from './schema';

// A file whose user_version is this has every table, column and index of STEPS; raise it with
// every change of the layout there.
export const LAYOUT_VERSION = 2;

// Table, column and type names come from the constant list in schema.ts, never from data.
async function addColumn(db: SqlDatabase, table: TableName, [column, type]: AddedColumn): Promise<boolean> {
  try {
    Logger.info('DB Migration', `添加列 ${column} 到 ${table}`);
    await db.execute(`ALTER TABLE ${table} ADD COLUMN ${column} ${type}`);
    return true;
  } catch (e) {
    Logger.error('DB Migration', `添加列 ${column} 到 ${table} 失败:`, e);
    return false;
  }
}

// The columns of every table (and view: a view of a table's name stands in for it), by name;
// null (and each column's failure logged) when they cannot be read.
async function columnsByTable(db: SqlDatabase, wanted: readonly (readonly [TableName, AddedColumn])[]): Promise<Map<string, Set<string>> | null> {
  try {
    const rows = await db.select<{ t: string; c: string }[]>(
      `SELECT m.name AS t, p.name AS c FROM sqlite_master AS m, pragma_table_info(m.name) AS p WHERE m.type IN ('table', 'view')`,
    );
    const out = new Map<string, Set<string>>();
    for (const { t, c } of rows) {
      if (!out.has(t)) out.set(t, new Set());
      out.get(t)!.add(c);
    }
    return out;
  } catch (e) {
    for (const [t, [c]] of wanted) Logger.error('DB Migration', `添加列 ${c} 到 ${t} 失败:`, e);
    return null;
  }
}

// The steps in three calls: every table, then the columns an older file lacks, then every index
// (an index may name an added column) with the version mark, set only when every column is there.
// Each step creates other tables and indexes than the others, so the order within a kind does
// not change the outcome.
async function migrateLayout(db: SqlDatabase, mark: boolean): Promise<void> {
  const tables = STEPS.flatMap((s) => s.tables ?? []).map((t) => TABLES[t]);
  await db.execute(tables.join(';\n'));
  const wanted = STEPS.flatMap((s) => s.columns ?? []);
  const columns = await columnsByTable(db, wanted);
  let complete = columns !== null;
  if (columns) {
    for (const [t, c] of wanted) {
      if (columns.get(t)?.has(c[0])) continue;
      if (await addColumn(db, t, c)) columns.get(t)?.add(c[0]);
      else complete = false;
    }
  }
  const last: string[] = STEPS.flatMap((s) => s.indexes ?? []).map((i) => INDEXES[i]);
  if (complete && mark) last.push(`PRAGMA user_version = ${LAYOUT_VERSION}`);
  await db.execute(last.join(';\n'));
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

// A failed column addition is logged and the migration goes on (and is tried again at the next
// open); a table or index that cannot be created rejects. A file at LAYOUT_VERSION skips the layout
// steps; the move of node ids, which reads data, runs at every open. A file of a later layout is
// migrated as any other but keeps its version.
export async function runMigrations(db: SqlDatabase): Promise<void> {
  const [row] = await db.select<{ user_version: number }[]>('PRAGMA user_version');
  const version = Number(row?.user_version ?? 0);
  if (version !== LAYOUT_VERSION) await migrateLayout(db, version < LAYOUT_VERSION);
  await migrateNodeIdToNodeAssets(db);
}
