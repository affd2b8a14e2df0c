// Flow packages written from a real flow folder and user database, read back, and refused when
// they are hostile or from a newer client.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { strToU8, unzipSync, zipSync } from 'fflate';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flowForImport, importedAssetPath, MISSING_FLOW_JSON, packFlow, unpackFlow, versionRefused, type PackageFs } from '../../../web/flow/package/obpkg';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow } from './support/flow_fixture';

let root: string;
let db: MemoryDatabase;
beforeEach(async () => {
  root = mkdtempSync(join(tmpdir(), 'obpkg-'));
  db = await memoryDatabase();
});
afterEach(() => rmSync(root, { recursive: true, force: true }));

const diskFs: PackageFs = {
  readFile: async (p) => new Uint8Array(readFileSync(p)),
  readDir: async (p) => readdirSync(p, { withFileTypes: true }).map((e) => ({ name: e.name, isDirectory: e.isDirectory() })),
  stat: async (p) => {
    try {
      const st = statSync(p);
      return { isFile: st.isFile(), isDirectory: st.isDirectory() };
    } catch {
      return null;
    }
  },
};

function put(rel: string, text: string): string {
  const p = join(root, rel);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, text);
  return p;
}

const meta = (version: string) => strToU8(JSON.stringify({ version, createdAt: '', generator: 'x' }));
const flowJson = strToU8(JSON.stringify({ id: 'f9', name: 'Shared', flow_config: {} }));

describe('packFlow', () => {
  it('packs the record, the icon, the bound and referenced resources, and only the folders they use', async () => {
    const dir = 'flows/flow_ABC123/';
    put(dir + 'icon.png', 'PNG');
    const bound = put(dir + 'assets/docs/a.txt', 'A');
    put(dir + 'assets/docs/deep/b.txt', 'B');
    put(dir + 'assets/unused/c.txt', 'C');
    put(dir + 'assets/loose.txt', 'L');
    const app = put(dir + 'apps/tool.desktop', 'T');
    const canvas = { nodes: [{ id: 'n1', config: { preCheckItems: [{ assetId: 'other1' }] } }] };
    const config = { shortId: 'ABC123', preApps: [{ id: 'app1' }], executionPlanList: [{ id: 'p', type: 'daily', time: '09:00' }] };
    await db.execute(`INSERT INTO flows (id, name, icon, canvas_data, flow_config) VALUES ('f1', 'Report', $1, $2, $3)`, [
      dir + 'icon.png',
      JSON.stringify(canvas),
      JSON.stringify(config),
    ]);
    await db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f2', 'Other', '{}', '{"shortId":"ZZZ999"}')`);
    await db.execute(`INSERT INTO assets (id, flow_id, node_id, type, name, path, metadata) VALUES
      ('a1', 'f1', 'n1', 'file', 'a.txt', $1, '{"k":1}'),
      ('app1', NULL, NULL, 'app', 'tool', $2, NULL),
      ('other1', 'f2', 'm1', 'file', 'far.txt', 'C:\\Users\\x\\flows\\flow_ZZZ999\\files\\far.txt', NULL),
      ('web1', 'f1', 'n2', 'url', 'site', 'https://example.test/x', NULL)`, [bound, app]);
    await db.execute(`INSERT INTO node_assets (id, flow_id, node_id, asset_id, bind_type) VALUES ('b1', 'f1', 'n1', 'a1', 'reference')`);
    const { store } = flowWindow(() => db, new EventBus(), 'main', { userDataPath: () => root });
    await store.loadFlows();

    const bytes = await packFlow('f1', { store, db: () => db, userDataPath: () => root, fs: diskFs, now: () => new Date('2026-05-01T00:00:00Z') });
    const names = Object.keys(unzipSync(bytes)).sort();
    expect(names).toEqual(['apps/tool.desktop', 'assets/docs/a.txt', 'assets/docs/deep/b.txt', 'assets_manifest.json', 'flow.json', 'icon.png', 'obpkg_meta.json']);

    const got = await unpackFlow(bytes);
    expect(got.meta).toEqual({ version: '1.0', createdAt: '2026-05-01T00:00:00.000Z', generator: 'Orbitane Desktop' });
    expect(got.flowData).toMatchObject({ id: 'f1', name: 'Report', _packed_icon: 'icon.png', flow_config: config });
    expect(got.packedIcon?.name).toBe('icon.png');
    expect(got.assets.map((a) => a.name).sort()).toEqual(['apps/tool.desktop', 'assets/docs/a.txt', 'assets/docs/deep/b.txt']);
    const byId = Object.fromEntries(got.manifest.map((m) => [m.asset_id, m]));
    expect(byId.a1).toMatchObject({ local_path: 'assets/docs/a.txt', used_by_node: 'n1', owner_node_id: 'n1', bind_type: 'reference', metadata: { k: 1 } });
    expect(byId.app1).toMatchObject({ local_path: 'apps/tool.desktop', bind_type: null, used_by_node: null });
    expect(byId.other1).toMatchObject({ local_path: 'files/far.txt', bind_type: null, used_by_node: 'm1' });
    expect(byId.web1).toMatchObject({ local_path: 'https://example.test/x', bind_type: null });
    await expect(packFlow('nope', { store, db: () => db, userDataPath: () => root, fs: diskFs })).rejects.toThrow('工作流不存在');
  });

  it('packs no icon for an icon name and none whose path leaves the user folder', async () => {
    put('secret.png', 'S');
    await db.execute(`INSERT INTO flows (id, name, icon, canvas_data, flow_config) VALUES
      ('f1', 'A', 'ph:sparkle', '{}', '{"shortId":"AAA111"}'), ('f2', 'B', 'flows/../secret.png', '{}', '{"shortId":"BBB222"}')`);
    const { store } = flowWindow(() => db, new EventBus());
    await store.loadFlows();
    for (const id of ['f1', 'f2']) {
      const got = await unpackFlow(await packFlow(id, { store, db: () => db, userDataPath: () => root, fs: diskFs }));
      expect(got.packedIcon).toBeNull();
      expect(got.flowData._packed_icon).toBeUndefined();
    }
  });
});

describe('unpackFlow', () => {
  it('accepts any 1.x and a package without meta or manifest; keeps only safe resource entries', async () => {
    const bytes = zipSync({
      'obpkg_meta.json': meta('1.7'),
      'flow.json': strToU8(JSON.stringify({ id: 'f9', _packed_icon: '../x.png' })),
      '../x.png': strToU8('x'),
      'assets/ok/two.txt': strToU8('ok'),
      'assets/../../evil.sh': strToU8('e'),
      'assets\\win.txt': strToU8('w'),
      '/assets/abs.txt': strToU8('a'),
      'files/nul\0.txt': strToU8('n'),
      'other/x.txt': strToU8('o'),
      'assets_manifest.json': strToU8('{broken'),
    });
    const got = await unpackFlow(bytes);
    expect(got.meta.version).toBe('1.7');
    expect(got.assets.map((a) => a.name)).toEqual(['assets/ok/two.txt']);
    expect(got.packedIcon).toBeNull();
    expect(got.manifest).toEqual([]);
    expect((await unpackFlow(zipSync({ 'flow.json': flowJson }))).meta).toEqual({ version: '1.0', createdAt: '', generator: 'unknown' });
  });

  it.each([
    ['a newer major version', zipSync({ 'obpkg_meta.json': meta('2.0'), 'flow.json': flowJson }), versionRefused('2.0')],
    ['no flow.json', zipSync({ 'obpkg_meta.json': meta('1.0') }), MISSING_FLOW_JSON],
    ['the old JSON record', strToU8(JSON.stringify({ id: 'f9', canvas_data: '{}' })), MISSING_FLOW_JSON],
    ['an empty body', new Uint8Array(0), MISSING_FLOW_JSON],
    ['more than 50 MB', new Uint8Array(60 * 1024 * 1024), '工作流包过大，请控制在 50MB 以内'],
    ['a zip bomb', zipSync({ 'flow.json': flowJson, 'assets/zero.bin': new Uint8Array(300 * 1024 * 1024) }), '解压后的内容超过 256 MB 上限'],
  ])('refuses %s', async (_, bytes, message) => {
    await expect(unpackFlow(bytes)).rejects.toThrow(message);
  });
});

describe('flowForImport', () => {
  const local = [{ id: 'f1', flow_config: { shortId: 'ABC123' } }];
  it("drops the sender's schedules and keeps a free folder id", () => {
    const cfg = { shortId: 'QQQ111', rules: 'r', executionPlanList: [{ id: 'p' }], reminderConfigList: [{ id: 'r' }] };
    expect(flowForImport({ id: 'f9', flow_config: JSON.stringify(cfg) }, local).flow_config).toEqual({ shortId: 'QQQ111', rules: 'r' });
    // Re-importing one's own flow keeps its folder.
    expect(flowForImport({ id: 'f1', flow_config: { shortId: 'ABC123' } }, local).flow_config).toEqual({ shortId: 'ABC123' });
  });

  it("replaces a folder id that could leave the flows folder and refuses another flow's", () => {
    const fresh = flowForImport({ id: 'f9', flow_config: { shortId: '../../x' } }, local).flow_config as { shortId: string };
    expect(fresh.shortId).toMatch(/^[0-9A-Z]{6}$/);
    expect(() => flowForImport({ id: 'f9', flow_config: { shortId: 'ABC123' } }, local)).toThrow('ABC123');
  });
});

describe('importedAssetPath', () => {
  it.each([
    ['assets/docs/a.txt', '/u/flows/flow_QQQ111/assets/docs/a.txt'],
    ['C:\\Users\\x\\flows\\flow_ZZZ999\\files\\b.txt', '/u/flows/flow_QQQ111/files/b.txt'],
    ['/home/x/Desktop/report.pdf', '/u/flows/flow_QQQ111/report.pdf'],
    ['D:\\work\\c.png', '/u/flows/flow_QQQ111/c.png'],
    ['https://example.test/a', 'https://example.test/a'],
    ['assets/../../../etc/passwd', ''],
    ['flows/flow_ZZZ999/../../x', ''],
    ['', ''],
  ])('%s becomes %s', (local, path) => {
    expect(importedAssetPath(local, '/u', 'flow_QQQ111')).toBe(path);
  });
});
