// The flow list store ("flow"): this window's view of the user's flows and resources in the user
// database, and every write of flows, assets, bindings, run records and blueprints. Windows keep
// each other current through "flow-list-changed". Failures reach the caller (after a log line):
// a flow that could not be deleted must not look deleted.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import type { Answer, CallArgs } from '../api/calls';
import { Logger } from '../pages/runtime/logger';
import { nowIso, type SqlDatabase } from '../storage/db/database';
import * as repo from '../storage/db/repositories';
import { ASSET_SUBTYPES, EDITOR_CATEGORY } from './data/assets';
import { flowFolderName, generateShortId, isPlainObject, isSafeShortId, parseMeta, readJsonObject, readNodes, type FlowEntry, type RandomBytes, cryptoBytes } from './record';

const TAG = 'FlowStore';
export const FLOW_LIST_CHANGED = 'flow-list-changed';

type Command = 'import_resource' | 'get_app_icon' | 'delete_resource';
export interface FlowListDeps {
  // The open user database, or null.
  db(): SqlDatabase | null;
  label(): string;
  emit(event: string, payload: unknown): Promise<void>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
  invoke<C extends Command>(cmd: C, ...args: CallArgs<C>): Promise<Answer<C>>;
  // The open user's folder (`userDataPath` of the settings store).
  userDataPath(): string | null;
  uuid?(): string;
  random?: RandomBytes;
}

export interface AssetEntry {
  id: string;
  flow_id: string | null;
  node_id: string | null;
  type: string;
  name: string | null;
  path: string;
  metadata: Record<string, unknown>;
  created_at?: string;
  [key: string]: unknown;
}

// What a caller hands to `upsertFlow`: a row or a draft of one.
export interface FlowInput {
  id?: string;
  title?: string;
  name?: string;
  description?: string | null;
  category?: string | null;
  icon?: string | null;
  canvas_data?: unknown;
  flow_config?: unknown;
  cloud_sync_version?: number | null;
  cloud_content_hash?: string | null;
}

export interface AssetInput {
  id: string;
  flow_id?: string | null;
  node_id?: string | null;
  type: string;
  name?: string | null;
  path?: string | null;
  content_path?: string | null;
  metadata?: unknown;
}

export interface Blueprint {
  id: string;
  flowId: string;
  status?: string;
  commanderModel?: string | null;
  summary?: string | null;
  [key: string]: unknown;
}

const APP_SUFFIX = /\.(lnk|exe|ink|app)$/i;
const ICON_SOURCE = /\.(exe|lnk|ink|url)$/i;

function readFlowRow(row: repo.FlowRow & { config?: string | null }): FlowEntry {
  let text: unknown = row.flow_config;
  if ((text === null || text === '') && typeof row.config === 'string' && row.config) text = row.config;
  const { value, ok } = readJsonObject(text);
  if (!ok) console.error(`[${TAG}] flow_config of ${row.id} is not JSON; read as {}`);
  return { ...row, flow_config: value };
}

const readAsset = (row: Record<string, unknown>): AssetEntry => ({ ...(row as unknown as AssetEntry), metadata: parseMeta(row.metadata) });

// Two lists of assets, each newest first, as one list newest first.
function mergeNewestFirst(a: AssetEntry[], b: AssetEntry[]): AssetEntry[] {
  const out: AssetEntry[] = [];
  let i = 0;
  let j = 0;
  const at = (x: AssetEntry) => String(x.created_at ?? '');
  while (i < a.length && j < b.length) out.push(at(b[j]) > at(a[i]) ? b[j++] : a[i++]);
  return out.concat(a.slice(i), b.slice(j));
}

// The UTC instant of a stored time: SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) or an ISO text.
export function storedTimeMs(text: unknown): number {
  if (typeof text !== 'string' || !text) return NaN;
  const iso = text.includes('T') ? text : text.replace(' ', 'T');
  return Date.parse(/[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : iso + 'Z');
}

export function createFlowListStore(deps: FlowListDeps) {
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  const random = deps.random ?? cryptoBytes;
  let listening: Promise<unknown> | null = null;

  return defineStore('flow', () => {
    const flows = ref<FlowEntry[]>([]);
    const assets = shallowRef<AssetEntry[]>([]);
    const loading = ref(false);
    const lastUpdateTimestamp = ref(0);
    // True once the assets were read from an open database: an empty list before that says
    // nothing about what exists (the workflow store prunes only on a real list).
    const assetsLoaded = ref(false);

    const categories = computed(() => {
      const out = [EDITOR_CATEGORY];
      for (const f of flows.value) {
        const c = (f.category ?? '').trim();
        if (c && !out.includes(c)) out.push(c);
      }
      return out;
    });
    const inUseCategories = computed(() => {
      const set = new Set<string>();
      for (const f of flows.value) {
        const c = (f.category ?? '').trim();
        if (c && c !== 'default') set.add(c);
      }
      return [...set].sort();
    });

    const db = () => deps.db();

    // Not awaited: the write is done whether or not the other windows hear of it.
    function announce(): void {
      const warn = (e: unknown) => Logger.warn(TAG, 'flow-list-changed emit failed:', e);
      try {
        deps.emit(FLOW_LIST_CHANGED, { source: deps.label() }).catch(warn);
      } catch (e) {
        warn(e);
      }
    }

    function listenOnce(): void {
      if (listening) return;
      const p = deps
        .listen(FLOW_LIST_CHANGED, (e) => {
          const source = isPlainObject(e.payload) ? e.payload.source : undefined;
          if (source === deps.label()) return;
          Logger.info(TAG, 'Received flow-list-changed from other window, reloading...');
          loadFlows().catch(() => {});
        })
        .catch((e) => {
          // A later instance tries again.
          listening = null;
          Logger.warn(TAG, 'flow-list-changed listener failed:', e);
        });
      listening = p;
    }
    listenOnce();

    async function reloadAssets(): Promise<void> {
      const d = db();
      if (!d) return;
      try {
        const rows = await d.select<Record<string, unknown>[]>('SELECT * FROM assets ORDER BY created_at DESC');
        assets.value = rows.map(readAsset);
        assetsLoaded.value = true;
      } catch (e) {
        Logger.error(TAG, 'Failed to load assets:', e);
        throw e;
      }
    }

    async function loadFlows(): Promise<void> {
      const d = db();
      if (!d) {
        Logger.info(TAG, 'Database not initialized yet');
        return;
      }
      loading.value = true;
      try {
        const rows = await repo.getAllFlows(d);
        await reloadAssets();
        flows.value = rows.map(readFlowRow);
        lastUpdateTimestamp.value = Date.now();
      } catch (e) {
        Logger.error(TAG, 'Failed to load flows:', e);
        throw e;
      } finally {
        loading.value = false;
      }
    }

    // One flow as saved and its assets, read into the lists: what a run reads before it starts,
    // at the cost of that flow's records alone.
    async function reloadFlow(flowId: string): Promise<void> {
      const d = db();
      if (!d) {
        Logger.info(TAG, 'Database not initialized yet');
        return;
      }
      if (!assetsLoaded.value) return loadFlows();
      try {
        const [[row], own] = await Promise.all([repo.getFlow(d, flowId), repo.getOwnAssets(d, flowId)]);
        const at = flows.value.findIndex((f) => f.id === flowId);
        if (row && at >= 0) flows.value[at] = readFlowRow(row);
        else if (row) flows.value.unshift(readFlowRow(row));
        else if (at >= 0) flows.value.splice(at, 1);
        assets.value = mergeNewestFirst(
          assets.value.filter((a) => a.flow_id !== flowId),
          own.map((r) => readAsset(r as unknown as Record<string, unknown>)),
        );
        lastUpdateTimestamp.value = Date.now();
      } catch (e) {
        Logger.error(TAG, 'Failed to load flows:', e);
        throw e;
      }
    }

    // Empties the lists (another user's data space opens next).
    function clear(): void {
      flows.value = [];
      assets.value = [];
      assetsLoaded.value = false;
      lastUpdateTimestamp.value = 0;
    }

    async function upsertFlow(flow: FlowInput): Promise<FlowEntry | null> {
      const d = db();
      if (!d) {
        Logger.warn(TAG, 'Database not initialized yet');
        return null;
      }
      const id = flow.id || uuid();
      let config = readJsonObject(flow.flow_config).value;
      const existing = flows.value.find((f) => f.id === id);
      if (existing) config = { ...existing.flow_config, ...config };
      if (!isSafeShortId(config.shortId)) {
        config = { ...config, shortId: generateShortId(random) };
        Logger.info(TAG, `生成 shortId: ${config.shortId} (流程 ${id})`);
      }
      const name = flow.title || flow.name || '';
      const fileIcon = typeof flow.icon === 'string' && flow.icon !== '' && !flow.icon.startsWith('ph:');
      const canvas = flow.canvas_data ?? { nodes: [] };
      if (!name && !fileIcon && readNodes(canvas).nodes.length === 0) {
        Logger.info(TAG, 'upsertFlow rejected: No content to save.');
        return null;
      }
      const record: repo.FlowRecord = {
        id,
        name: name || 'Untitled Flow',
        description: flow.description ?? null,
        category: flow.category || 'default',
        icon: flow.icon ?? null,
        canvas_data: typeof canvas === 'string' ? canvas : JSON.stringify(canvas),
        flow_config: config,
        cloud_sync_version: flow.cloud_sync_version ?? null,
        cloud_content_hash: flow.cloud_content_hash ?? null,
      };
      try {
        await repo.upsertFlow(d, record);
      } catch (e) {
        Logger.error(TAG, 'Failed to save flow:', e);
        throw e;
      }
      const now = nowIso();
      const entry: FlowEntry = {
        ...(existing ?? { created_at: now }),
        ...record,
        cloud_sync_version: record.cloud_sync_version ?? existing?.cloud_sync_version ?? 0,
        cloud_content_hash: record.cloud_content_hash ?? existing?.cloud_content_hash ?? null,
        flow_config: config,
        updated_at: now,
      };
      if (existing) Object.assign(existing, entry);
      else flows.value.push(entry);
      announce();
      return existing ?? entry;
    }

    async function removeFlow(id: string): Promise<void> {
      const d = db();
      if (!d) throw new Error('数据库尚未就绪，无法删除工作流');
      try {
        await repo.deleteFlow(d, id);
      } catch (e) {
        Logger.error(TAG, 'Failed to delete flow:', e);
        throw e;
      }
      flows.value = flows.value.filter((f) => f.id !== id);
      announce();
    }

    async function updateSyncMeta(flowId: string, version: number, hash: string | null): Promise<void> {
      const d = db();
      if (!d) return;
      await repo.updateFlowSyncMeta(d, flowId, version, hash);
      const f = flows.value.find((x) => x.id === flowId);
      if (f) Object.assign(f, { cloud_sync_version: version, cloud_content_hash: hash });
    }

    async function fetchFlowAssets(flowId: string | null): Promise<AssetEntry[]> {
      const d = db();
      if (!d) return [];
      return (await repo.getFlowAssets(d, flowId)).map((r) => readAsset(r as unknown as Record<string, unknown>));
    }

    async function fetchNodeRecords(flowId: string, nodeId: string): Promise<AssetEntry[]> {
      const d = db();
      if (!d) return [];
      return (await repo.getNodeRecords(d, flowId, nodeId)).map((r) => readAsset(r as unknown as Record<string, unknown>));
    }

    // Folder under the data root where an asset's imported file goes.
    function projectFolderOf(asset: AssetInput, meta: Record<string, unknown>): string {
      if (asset.type === 'kb') return String(meta.kb_id || asset.id || meta.id || 'unknown_kb');
      if (asset.flow_id) {
        const flow = flows.value.find((f) => f.id === asset.flow_id);
        return flowFolderName(asset.flow_id, flow?.flow_config.shortId);
      }
      return 'common';
    }

    async function writeAsset(d: SqlDatabase, a: AssetInput, path: string, nodeId: string | null, meta: Record<string, unknown>) {
      await repo.upsertAsset(d, { id: a.id, flow_id: a.flow_id ?? null, node_id: nodeId, type: a.type, name: a.name ?? null, path, metadata: meta });
    }

    // Writes one asset (its file copied into the flow's folder first unless managed); false
    // without a database.
    async function storeAsset(asset: AssetInput): Promise<boolean> {
      const d = db();
      if (!d) {
        Logger.warn(TAG, 'Database not initialized yet');
        return false;
      }
      let path = asset.path || asset.content_path || '';
      let meta: Record<string, unknown> = { ...parseMeta(asset.metadata) };
      const nodeId = asset.node_id || (typeof meta.nodeId === 'string' ? meta.nodeId : null) || null;
      let name = asset.name ?? null;
      if (name && (asset.type === 'app' || meta.subType === ASSET_SUBTYPES.localApp)) name = name.replace(APP_SUFFIX, '');
      const a = { ...asset, name };
      try {
        if (path && !path.startsWith('http') && meta.managed !== true) {
          const projectFolderName = projectFolderOf(a, meta);
          const customRoot = deps.userDataPath();
          if (ICON_SOURCE.test(path) || /\.lnk/i.test(path)) {
            try {
              const icon = await deps.invoke('get_app_icon', { filePath: path, customRoot, projectFolderName });
              meta = { ...meta, icon };
            } catch (e) {
              Logger.warn(TAG, '提取应用图标失败:', e);
            }
          }
          const copied = await deps.invoke('import_resource', { sourcePath: path, customRoot, resourceType: a.type, projectFolderName });
          meta = { ...meta, icon: meta.icon ?? copied, original_path: path, managed: true };
          path = String(copied);
        }
        await writeAsset(d, a, path, nodeId, meta);
      } catch (e) {
        Logger.error(TAG, 'Failed to save asset:', e);
        await writeAsset(d, a, path || asset.content_path || '', nodeId, meta);
      }
      return true;
    }

    async function saveAsset(asset: AssetInput): Promise<void> {
      if (await storeAsset(asset)) await reloadAssets();
    }

    // Many assets with one reload of the list at the end.
    async function saveAssets(list: readonly AssetInput[]): Promise<void> {
      let wrote = false;
      for (const a of list) wrote = (await storeAsset(a)) || wrote;
      if (wrote) await reloadAssets();
    }

    async function removeAsset(id: string): Promise<void> {
      const d = db();
      if (!d) return;
      try {
        const [row] = await d.select<Record<string, unknown>[]>('SELECT * FROM assets WHERE id = $1', [id]);
        if (!row) Logger.warn(TAG, `资产 ${id} 不存在，继续删除`);
        else {
          const meta = parseMeta(row.metadata);
          const p = String(row.path ?? '');
          if (meta.managed === true && p && !p.startsWith('http') && !p.includes('://')) {
            try {
              await deps.invoke('delete_resource', { filePath: p });
            } catch (e) {
              Logger.warn(TAG, `删除资源文件失败: ${p}`, e);
            }
          }
        }
        await repo.deleteAsset(d, id);
      } catch (e) {
        Logger.error(TAG, 'Failed to remove asset:', e);
        throw e;
      }
      await reloadAssets();
    }

    async function removeAssetRecordOnly(id: string): Promise<void> {
      const d = db();
      if (!d) throw new Error('数据库尚未就绪，无法移除旧工作流资产');
      await repo.deleteAsset(d, id);
    }

    async function bindAssetToNode(flowId: string, nodeId: string, assetId: string, bindType = 'input'): Promise<void> {
      const d = db();
      if (!d) return;
      await repo.bindNodeAsset(d, { id: uuid(), flow_id: flowId, node_id: String(nodeId), asset_id: assetId, bind_type: bindType, sort_order: 0 });
    }

    async function unbindAssetFromNode(nodeId: string, assetId: string, bindType?: string): Promise<void> {
      const d = db();
      if (d) await repo.unbindNodeAsset(d, String(nodeId), assetId, bindType);
    }

    async function fetchNodeAssets(nodeId: string): Promise<AssetEntry[]> {
      const d = db();
      if (!d) return [];
      return (await repo.getNodeAssets(d, String(nodeId))).map((r) => readAsset(r as unknown as Record<string, unknown>));
    }

    async function fetchFlowNodeAssetBindings(flowId: string): Promise<AssetEntry[]> {
      const d = db();
      if (!d) return [];
      return (await repo.getFlowNodeAssetBindings(d, flowId)).map((r) => readAsset(r as unknown as Record<string, unknown>));
    }

    async function clearNodeBindings(nodeId: string): Promise<void> {
      const d = db();
      if (d) await repo.clearNodeAssets(d, String(nodeId));
    }

    async function startSession(id: string, flowId: string): Promise<void> {
      const d = db();
      if (!d) return;
      await d.execute(`INSERT INTO execution_sessions (id, flow_id, status, run_mode, trigger_type, started_at) VALUES ($1, $2, 'running', 'visible', 'manual', $3)`, [id, flowId, nowIso()]);
    }

    async function endSession(id: string, status: string): Promise<void> {
      const d = db();
      if (!d) return;
      const [row] = await d.select<{ started_at: string | null }[]>('SELECT started_at FROM execution_sessions WHERE id = $1', [id]);
      const start = storedTimeMs(row?.started_at);
      const duration = Number.isFinite(start) ? Math.max(0, Date.now() - start) : 0;
      await d.execute('UPDATE execution_sessions SET status = $1, completed_at = $2, duration = $3 WHERE id = $4', [status, nowIso(), duration, id]);
    }

    async function saveNodeOutput(output: { id: string; session_id: string; node_id: string; type: string; content?: unknown; metadata?: unknown }): Promise<void> {
      const d = db();
      if (!d) return;
      const text = (v: unknown) => (v === undefined || v === null ? null : typeof v === 'string' ? v : JSON.stringify(v));
      await d.execute('INSERT INTO node_outputs (id, session_id, node_id, type, content, metadata) VALUES ($1, $2, $3, $4, $5, $6)', [
        output.id,
        output.session_id,
        String(output.node_id),
        output.type,
        text(output.content),
        text(output.metadata),
      ]);
    }

    type BlueprintRow = { id: string; flow_id: string; status: string; blueprint_data: Record<string, unknown>; [key: string]: unknown };
    const readBlueprint = (r: Record<string, unknown>): BlueprintRow => ({ ...r, blueprint_data: readJsonObject(r.blueprint_data).value }) as BlueprintRow;

    async function saveBlueprint(b: Blueprint): Promise<void> {
      const d = db();
      if (!d) return;
      const now = nowIso();
      await d.execute(
        `INSERT INTO flow_blueprints (id, flow_id, status, commander_model, summary, blueprint_data, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7)
         ON CONFLICT(id) DO UPDATE SET flow_id = excluded.flow_id, status = excluded.status, commander_model = excluded.commander_model,
           summary = excluded.summary, blueprint_data = excluded.blueprint_data, updated_at = excluded.updated_at`,
        [b.id, b.flowId, b.status || 'draft', b.commanderModel ?? null, b.summary ?? null, JSON.stringify(b), now],
      );
    }

    async function fetchActiveBlueprint(flowId: string) {
      const d = db();
      if (!d) return null;
      const [r] = await d.select<Record<string, unknown>[]>(
        `SELECT * FROM flow_blueprints WHERE flow_id = $1 AND status = 'confirmed' ORDER BY updated_at DESC, ROWID DESC LIMIT 1`,
        [flowId],
      );
      return r ? readBlueprint(r) : null;
    }

    async function fetchFlowBlueprints(flowId: string) {
      const d = db();
      if (!d) return [];
      const rows = await d.select<Record<string, unknown>[]>('SELECT * FROM flow_blueprints WHERE flow_id = $1 ORDER BY created_at DESC, ROWID DESC', [flowId]);
      return rows.map(readBlueprint);
    }

    async function setBlueprintStatus(id: string, status: string): Promise<void> {
      const d = db();
      if (d) await d.execute('UPDATE flow_blueprints SET status = $1, updated_at = $2 WHERE id = $3', [status, nowIso(), id]);
    }

    async function deactivateBlueprints(flowId: string): Promise<void> {
      const d = db();
      if (d) await d.execute(`UPDATE flow_blueprints SET status = 'superseded', updated_at = $1 WHERE flow_id = $2 AND status = 'confirmed'`, [nowIso(), flowId]);
    }

    async function removeBlueprint(id: string): Promise<void> {
      const d = db();
      if (d) await d.execute('DELETE FROM flow_blueprints WHERE id = $1', [id]);
    }

    return {
      flows,
      assets,
      loading,
      lastUpdateTimestamp,
      assetsLoaded,
      categories,
      inUseCategories,
      loadFlows,
      reloadFlow,
      clear,
      generateShortId: () => generateShortId(random),
      upsertFlow,
      removeFlow,
      updateSyncMeta,
      reloadAssets,
      fetchFlowAssets,
      fetchNodeRecords,
      saveAsset,
      saveAssets,
      removeAsset,
      removeAssetRecordOnly,
      bindAssetToNode,
      unbindAssetFromNode,
      fetchNodeAssets,
      fetchFlowNodeAssetBindings,
      clearNodeBindings,
      startSession,
      endSession,
      saveNodeOutput,
      saveBlueprint,
      fetchActiveBlueprint,
      fetchFlowBlueprints,
      setBlueprintStatus,
      deactivateBlueprints,
      removeBlueprint,
    };
  });
}

export type FlowListStore = ReturnType<ReturnType<typeof createFlowListStore>>;
