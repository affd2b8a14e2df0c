// The flow list store over a real (in-memory) user database: what upserts write and refuse, the
// settings merge, asset imports through the backend's commands, deletes that fail, the refresh of
// other windows, run records and blueprints.
import { beforeEach, describe, expect, it } from 'vitest';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow } from './support/flow_fixture';

let db: MemoryDatabase;
let bus: EventBus;
beforeEach(async () => {
  db = await memoryDatabase();
  bus = new EventBus();
});

const rows = (sql: string, values: unknown[] = []) => db.select<Record<string, unknown>[]>(sql, values);

describe('flows', () => {
  it('refuses a flow with nothing in it, writes and announces one with content', async () => {
    const { store } = flowWindow(() => db, bus);
    expect(await store.upsertFlow({ id: 'f0', icon: 'ph:star', canvas_data: { nodes: [] } })).toBeNull();
    expect(await rows('SELECT id FROM flows')).toEqual([]);
    expect(bus.sent).toEqual([]);

    await store.upsertFlow({ id: 'f1', icon: 'flows/flow_ABC123/icon.png' });
    await store.upsertFlow({ id: 'f2', title: 'Report', canvas_data: '{"nodes":[{"id":"n1","config":{}}]}' });
    const [f1] = await rows('SELECT name, category, flow_config FROM flows WHERE id = $1', ['f1']);
    expect(f1).toMatchObject({ name: 'Untitled Flow', category: 'default' });
    expect(JSON.parse(String(f1.flow_config)).shortId).toMatch(/^[0-9A-Z]{6}$/);
    expect((await rows('SELECT canvas_data FROM flows WHERE id = $1', ['f2']))[0].canvas_data).toBe('{"nodes":[{"id":"n1","config":{}}]}');
    expect(bus.sent).toEqual([
      { event: 'flow-list-changed', payload: { source: 'main' } },
      { event: 'flow-list-changed', payload: { source: 'main' } },
    ]);
  });

  it('merges new settings over the stored ones and replaces a short id that could name another folder', async () => {
    const { store } = flowWindow(() => db, bus);
    const plan = [{ id: 'p1', type: 'daily', time: '09:00' }];
    await store.upsertFlow({ id: 'f1', name: 'A', flow_config: { shortId: 'ABC123', executionPlanList: plan, rules: 'old' } });
    await store.upsertFlow({ id: 'f1', name: 'A', flow_config: { rules: 'new' }, cloud_sync_version: 4 });
    await store.upsertFlow({ id: 'f1', name: 'B', flow_config: { shortId: '../../x' } });
    const [row] = await rows('SELECT name, flow_config, cloud_sync_version FROM flows');
    const cfg = JSON.parse(String(row.flow_config));
    expect(cfg).toMatchObject({ executionPlanList: plan, rules: 'new' });
    expect(cfg.shortId).toMatch(/^[0-9A-Z]{6}$/);
    expect(row).toMatchObject({ name: 'B', cloud_sync_version: 4 });
    expect(store.flows[0].flow_config).toEqual(cfg);
  });

  it('reads rows newest first with unreadable settings as {} and legacy config text; lists the categories', async () => {
    await db.execute(`ALTER TABLE flows ADD COLUMN config TEXT`);
    await db.execute(
      `INSERT INTO flows (id, name, category, canvas_data, flow_config, config, updated_at) VALUES
       ('a', 'A', ' 办公 ', '{}', '{broken', NULL, '2026-01-01'), ('b', 'B', 'default', '{}', NULL, '{"rules":"r"}', '2026-01-03'),
       ('c', 'C', 'AI', '{}', '{}', NULL, '2026-01-02'), ('d', 'D', '', '{}', NULL, NULL, '2026-01-04')`,
    );
    const { store } = flowWindow(() => db, bus);
    await store.loadFlows();
    expect(store.flows.map((f) => [f.id, f.flow_config])).toEqual([['d', {}], ['b', { rules: 'r' }], ['c', {}], ['a', {}]]);
    expect(store.categories).toEqual(['办公', 'default', 'AI']);
    expect(store.inUseCategories).toEqual(['AI', '办公']);
    expect(store.lastUpdateTimestamp).toBeGreaterThan(0);
  });

  it('does nothing without a database, and a failed delete reaches the caller with the flow still listed', async () => {
    const closed = flowWindow(() => null, bus, 'w1').store;
    await closed.loadFlows();
    expect(await closed.upsertFlow({ id: 'f', name: 'A' })).toBeNull();
    expect(await closed.fetchFlowAssets('f')).toEqual([]);
    await expect(closed.removeAssetRecordOnly('x')).rejects.toThrow('数据库尚未就绪，无法移除旧工作流资产');

    const { store } = flowWindow(() => db, bus);
    await store.upsertFlow({ id: 'f1', name: 'A' });
    db.failOn(/^DELETE FROM flows/, 'database is locked');
    await expect(store.removeFlow('f1')).rejects.toThrow('database is locked');
    expect(store.flows.map((f) => f.id)).toEqual(['f1']);
  });

  it('a save in one window reloads the others, not itself', async () => {
    const a = flowWindow(() => db, bus, 'main');
    const b = flowWindow(() => db, bus, 'workbench-1');
    await a.store.upsertFlow({ id: 'f1', name: 'A' });
    await new Promise((r) => setTimeout(r, 0));
    expect(b.store.flows.map((f) => f.name)).toEqual(['A']);
    // main's own event did not make it read the table again.
    expect(db.statements.filter((s) => s.startsWith('SELECT * FROM flows')).length).toBe(1);
    await b.store.removeFlow('f1');
    await new Promise((r) => setTimeout(r, 0));
    expect(a.store.flows).toEqual([]);
  });
});

describe('assets', () => {
  beforeEach(async () => {
    await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'A', '{}', '{"shortId":"K7Q2ZP"}')`);
  });

  it('imports a shortcut once into the flow folder, with its icon and original path', async () => {
    const w = flowWindow(() => db, bus);
    await w.store.loadFlows();
    w.answers.get_app_icon = () => '/data/u1/flow_K7Q2ZP/icons/tool.png';
    w.answers.import_resource = () => '/data/u1/flow_K7Q2ZP/tool.lnk';
    const asset = { id: 'a1', flow_id: 'f1', type: 'app', name: 'Tool.LNK', path: 'C:/Users/u/Desktop/Tool.lnk', metadata: { nodeId: 'n1' } };
    await w.store.saveAsset(asset);
    expect(w.calls).toEqual([
      { cmd: 'get_app_icon', args: { filePath: asset.path, customRoot: '/data/u1', projectFolderName: 'flow_K7Q2ZP' } },
      { cmd: 'import_resource', args: { sourcePath: asset.path, customRoot: '/data/u1', resourceType: 'app', projectFolderName: 'flow_K7Q2ZP' } },
    ]);
    const saved = w.store.assets[0];
    expect(saved).toMatchObject({ name: 'Tool', path: '/data/u1/flow_K7Q2ZP/tool.lnk', node_id: 'n1' });
    expect(saved.metadata).toMatchObject({ icon: '/data/u1/flow_K7Q2ZP/icons/tool.png', original_path: asset.path, managed: true });
    await w.store.saveAsset({ ...saved });
    expect(w.calls.length).toBe(2);
  });

  it('keeps the source path when the copy fails, and refuses an asset of a flow that was never saved', async () => {
    const w = flowWindow(() => db, bus);
    w.answers.import_resource = () => {
      throw new Error('disk full');
    };
    await w.store.saveAsset({ id: 'a1', flow_id: 'f1', type: 'image', name: 'x', path: '/home/u/x.png' });
    expect((await rows('SELECT path, metadata FROM assets'))[0]).toEqual({ path: '/home/u/x.png', metadata: '{}' });
    await expect(w.store.saveAsset({ id: 'a2', flow_id: 'nope', type: 'url', name: 'x', path: 'https://example.com' })).rejects.toThrow(
      "[DB] 无法创建资产: 流程 'nope' 在数据库中不存在。请先保存流程。",
    );
  });

  it('removes a managed local file with its row, a managed address only as a row, and the row even when the file stays', async () => {
    const w = flowWindow(() => db, bus);
    await db.execute(
      `INSERT INTO assets (id, flow_id, type, path, metadata) VALUES ('web', 'f1', 'url', 'https://example.com/a.png', '{"managed":true}'),
       ('local', 'f1', 'image', '/data/u1/common/a.png', '{"managed":true}'), ('stuck', 'f1', 'image', '/data/u1/common/b.png', '{"managed":true}')`,
    );
    w.answers.delete_resource = (a) => {
      if (String(a.filePath).endsWith('b.png')) throw new Error('busy');
      return null;
    };
    for (const id of ['web', 'local', 'stuck', 'missing']) await w.store.removeAsset(id);
    expect(w.calls.map((c) => c.args.filePath)).toEqual(['/data/u1/common/a.png', '/data/u1/common/b.png']);
    expect(await rows('SELECT id FROM assets')).toEqual([]);
  });

  it("lists a flow's assets with the shared knowledge bases and the chats kept as knowledge bases", async () => {
    const w = flowWindow(() => db, bus);
    await db.execute(
      `INSERT INTO flows (id, name, canvas_data) VALUES ('f2', 'B', '{}');
       INSERT INTO assets (id, flow_id, type, path, metadata, created_at) VALUES ('own', 'f1', 'pdf', 'p', '{"a":1}', '2026-01-02'),
         ('kb', NULL, 'kb', '', 'not json', '2026-01-01'), ('other', 'f2', 'pdf', 'p', NULL, '2026-01-03');
       INSERT INTO ai_chats (id, title, metadata) VALUES ('c1', 'notes', '{"isKnowledgeBase":true}'), ('c2', 'chat', '{}');`,
    );
    const list = await w.store.fetchFlowAssets('f1');
    expect(list.map((a) => [a.id, a.type, a.path, a.metadata])).toEqual([
      ['own', 'pdf', 'p', { a: 1 }],
      ['kb', 'kb', '', {}],
      ['c1', 'kb', 'kb://c1', { isKnowledgeBase: true }],
    ]);
  });

  it("reloads one flow and its assets in place, newest first among the others, and reads a node's own records", async () => {
    await db.execute(
      `INSERT INTO flows (id, name, canvas_data, updated_at) VALUES ('g1', 'A', '{}', '2026-01-02'), ('g2', 'B', '{}', '2026-01-01');
       INSERT INTO assets (id, flow_id, node_id, type, path, created_at) VALUES ('a1', 'g1', 'n1', 'pdf', 'p', '2026-01-01'), ('b1', 'g2', NULL, 'pdf', 'p', '2026-01-02'),
         ('b2', 'g2', NULL, 'pdf', 'p', '2026-01-04');`,
    );
    const { store } = flowWindow(() => db, bus);
    await store.loadFlows();
    await db.execute(
      `UPDATE flows SET name = 'A2' WHERE id = 'g1'; UPDATE flows SET name = 'B2' WHERE id = 'g2'; DELETE FROM assets WHERE id = 'a1';
       INSERT INTO assets (id, flow_id, node_id, type, path, created_at) VALUES ('a2', 'g1', 'n1', 'txt', 'q', '2026-01-03'), ('a3', 'g1', 'n2', 'txt', 'q', '2026-01-05'), ('b3', 'g2', NULL, 'pdf', 'p', '2026-01-06');`,
    );
    await store.reloadFlow('g1');
    expect(store.flows.map((f) => [f.id, f.name])).toEqual([['f1', 'A'], ['g1', 'A2'], ['g2', 'B']]);
    expect(store.assets.map((a) => a.id)).toEqual(['a3', 'b2', 'a2', 'b1']);
    await db.execute(`DELETE FROM flows WHERE id = 'g1'`);
    await store.reloadFlow('g1');
    expect(store.flows.map((f) => f.id)).toEqual(['f1', 'g2']);
    expect((await store.fetchNodeRecords('g2', 'n1')).map((a) => a.id)).toEqual([]);
    await db.execute(`INSERT INTO assets (id, flow_id, node_id, type, path, created_at) VALUES ('c1', 'g2', 'n1', 'txt', 'q', '2026-01-07')`);
    expect((await store.fetchNodeRecords('g2', 'n1')).map((a) => a.id)).toEqual(['c1']);
  });

  it('binds an asset once per kind and reads bindings in their order', async () => {
    const w = flowWindow(() => db, bus);
    await db.execute(`INSERT INTO assets (id, flow_id, type, path) VALUES ('a1', 'f1', 'pdf', 'p'), ('a2', 'f1', 'pdf', 'q')`);
    await w.store.bindAssetToNode('f1', 'n1', 'a2');
    await w.store.bindAssetToNode('f1', 'n1', 'a2');
    await w.store.bindAssetToNode('f1', 'n1', 'a1', 'output');
    expect((await w.store.fetchNodeAssets('n1')).map((a) => [a.id, a.bind_type])).toEqual([['a2', 'input'], ['a1', 'output']]);
    expect((await w.store.fetchFlowNodeAssetBindings('f1')).map((a) => [a.id, a.bound_node_id, a.bind_type, a.sort_order])).toEqual([['a2', 'n1', 'input', 0]]);
    await w.store.unbindAssetFromNode('n1', 'a1');
    await w.store.clearNodeBindings('n1');
    expect(await rows('SELECT id FROM node_assets')).toEqual([]);
  });
});

describe('run records and blueprints', () => {
  beforeEach(async () => {
    await db.execute(`INSERT INTO flows (id, name, canvas_data) VALUES ('f1', 'A', '{}')`);
  });

  it("counts a run's duration from its stored start read as UTC", async () => {
    const w = flowWindow(() => db, bus);
    const start = new Date(Date.now() - 5000).toISOString().replace('T', ' ').slice(0, 19);
    await db.execute(`INSERT INTO execution_sessions (id, flow_id, status, started_at) VALUES ('s1', 'f1', 'running', $1)`, [start]);
    await w.store.startSession('s2', 'f1');
    await w.store.endSession('s1', 'success');
    await db.execute(`UPDATE execution_sessions SET started_at = 'garbage' WHERE id = 's2'`);
    await w.store.endSession('s2', 'failed');
    await w.store.saveNodeOutput({ id: 'o1', session_id: 's1', node_id: 'n1', type: 'text', content: { a: 1 } });
    const out = await rows('SELECT id, status, duration, run_mode, trigger_type FROM execution_sessions ORDER BY id');
    expect(out[0].duration as number).toBeGreaterThanOrEqual(4000);
    expect(out[0].duration as number).toBeLessThan(60000);
    expect(out[1]).toMatchObject({ status: 'failed', duration: 0, run_mode: 'visible', trigger_type: 'manual' });
    expect(await rows('SELECT content FROM node_outputs')).toEqual([{ content: '{"a":1}' }]);
  });

  it('keeps one confirmed blueprint active and supersedes it', async () => {
    const w = flowWindow(() => db, bus);
    await w.store.saveBlueprint({ id: 'b1', flowId: 'f1', summary: 's', steps: [1] });
    await w.store.setBlueprintStatus('b1', 'confirmed');
    expect(await w.store.fetchActiveBlueprint('f1')).toMatchObject({ id: 'b1', status: 'confirmed', blueprint_data: { id: 'b1', steps: [1] } });
    await w.store.deactivateBlueprints('f1');
    expect(await w.store.fetchActiveBlueprint('f1')).toBeNull();
    expect((await w.store.fetchFlowBlueprints('f1')).map((b) => b.status)).toEqual(['superseded']);
    await w.store.removeBlueprint('b1');
    expect(await w.store.fetchFlowBlueprints('f1')).toEqual([]);
  });
});
