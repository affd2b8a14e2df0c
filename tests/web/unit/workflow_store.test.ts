// The workflow store of one window over the flow list store, a real (in-memory) user database and
// a real folder for icons: loading with defaults, the debounced and strict saves, what is never
// written by itself, the short id, icons, and pruning when resources go.
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nextTick } from 'vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createWorkflowStore, SAVE_ERRORS, type WorkflowDeps } from '../../../web/flow/workflow_store';
import { generateDefaultIcon, ICON_TOO_LARGE, MAX_ICON_BYTES } from '../../../web/flow/icons';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow, type Window } from './support/flow_fixture';

let db: MemoryDatabase | null;
let dir: string;
let list: Window;
let messages: string[];
let picked: string | null;

const files: WorkflowDeps['files'] = {
  exists: (p) => stat(p).then(() => true, () => false),
  mkdir: (p) => mkdir(p, { recursive: true }).then(() => {}),
  remove: (p) => rm(p),
  writeFile: (p, d) => writeFile(p, d),
  readFile: async (p) => new Uint8Array(await readFile(p)),
};

function workflow(over: Partial<WorkflowDeps> = {}, storage: Storage | null = null) {
  return createWorkflowStore({
    flows: () => list.store,
    dbOpen: () => db !== null,
    userDataPath: () => dir,
    files,
    pickImage: async () => picked,
    message: async (text, title) => void messages.push(`${title}: ${text}`),
    toast: (m) => messages.push(m),
    storage: () => storage,
    ...over,
  })();
}

const writes = () => (db ? db.statements.filter((s) => /^INSERT INTO flows \(id, name, description/.test(s)).length : 0);
const settle = async () => {
  await nextTick();
  await nextTick();
};

beforeEach(async () => {
  db = await memoryDatabase();
  dir = mkdtempSync(join(tmpdir(), 'wf-'));
  list = flowWindow(() => db, new EventBus());
  messages = [];
  picked = null;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
  rmSync(dir, { recursive: true, force: true });
});

async function insert(id: string, cfg: string | null, canvas = '{"nodes":[{"id":7,"title":"T","config":{"prompt":"p"}}]}') {
  await db!.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ($1, 'Flow', $2, $3)`, [id, canvas, cfg]);
}

describe('loading and saving', () => {
  it('loads missing settings at their defaults and gives a flow without a usable short id a new one', async () => {
    await insert('f1', '{"rules":"r","shortId":"a/../b"}');
    const wf = workflow();
    await settle();
    expect(await wf.loadFlowFromDb('f1')).toBe(true);
    expect([wf.globalTimeout, wf.globalTemperature, wf.maxConcurrency, wf.executionOrder, wf.retryStrategy, wf.rules]).toEqual([600, 0.7, 3, 'sequential', 'none', 'r']);
    expect(wf.shortId).toMatch(/^[0-9A-Z]{6}$/);
    expect(wf.nodes.map((n) => n.id)).toEqual([7]);
    expect(await wf.loadFlowFromDb('missing')).toBe(false);
    expect(wf.activeFlowId).toBe('f1');
  });

  it('does not write a loaded row back until it is edited, then saves 1000 ms after the last edit', async () => {
    await insert('f1', '{not json', 'neither');
    const wf = workflow();
    await settle();
    await wf.loadFlowFromDb('f1');
    expect([wf.nodes, wf.globalTimeout]).toEqual([[], 600]);
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes()).toBe(0);
    expect((await db!.select<{ canvas_data: string }[]>('SELECT canvas_data FROM flows'))[0].canvas_data).toBe('neither');

    wf.name = 'Renamed';
    await settle();
    await vi.advanceTimersByTimeAsync(600);
    wf.nodes.push({ id: 'n1', config: { prompt: 'x' } });
    await settle();
    await vi.advanceTimersByTimeAsync(999);
    expect([writes(), wf.savePending()]).toEqual([0, true]);
    await vi.advanceTimersByTimeAsync(1);
    expect(wf.savePending()).toBe(false);
    await vi.waitFor(() => expect(writes()).toBe(1));
    const [row] = await db!.select<{ name: string; canvas_data: string; flow_config: string }[]>('SELECT * FROM flows');
    expect(row.name).toBe('Renamed');
    expect(JSON.parse(row.canvas_data).nodes).toEqual([{ id: 'n1', config: { prompt: 'x' } }]);
    expect(JSON.parse(row.flow_config)).toMatchObject({ globalTimeout: 600, shortId: wf.shortId });
  });

  it('keeps the short id once given: the folder and every later save use it', async () => {
    await insert('f1', null);
    const wf = workflow();
    await settle();
    await wf.loadFlowFromDb('f1');
    const id = wf.shortId;
    await wf.saveFlowToDb({ strict: true });
    wf.description = 'd';
    await wf.saveFlowToDb({ strict: true });
    const cfg = JSON.parse((await db!.select<{ flow_config: string }[]>('SELECT flow_config FROM flows'))[0].flow_config);
    expect(cfg.shortId).toBe(id);
    expect(readdirSync(join(dir, 'flows'))).toEqual([`flow_${id}`]);
    wf.icon = 'data:image/png;base64,' + Buffer.from('png').toString('base64');
    await wf.saveFlowToDb({ strict: true });
    expect(wf.icon).toBe(`flows/flow_${id}/icon.png`);
    expect(readdirSync(join(dir, 'flows'))).toEqual([`flow_${id}`]);
  });

  it('refuses strict saves it cannot make, with their messages', async () => {
    const wf = workflow();
    await settle();
    await expect(wf.saveFlowToDb({ strict: true })).rejects.toThrow(SAVE_ERRORS.noFlow);
    await expect(wf.saveFlowToDb()).resolves.toBeUndefined();
    wf.setActiveFlowId('f1');
    await expect(wf.saveFlowToDb({ strict: true })).rejects.toThrow(SAVE_ERRORS.noName);
    db = null;
    wf.name = 'A';
    await expect(wf.saveFlowToDb({ strict: true })).rejects.toThrow(SAVE_ERRORS.noDatabase);
  });

  it('a run flushes only a waiting save of its own flow', async () => {
    await insert('f1', null);
    await insert('f2', null);
    const wf = workflow();
    await settle();
    await wf.loadFlowFromDb('f1');
    // Nothing waits: a copy nobody edited is not written over the database.
    expect(await wf.flushPendingSave('f1')).toBe(false);
    wf.name = 'edited';
    await settle();
    expect(await wf.flushPendingSave('f2')).toBe(false);
    expect(writes()).toBe(0);
    expect(await wf.flushPendingSave('f1')).toBe(true);
    expect(writes()).toBe(1);
    await vi.runAllTimersAsync();
    expect(writes()).toBe(1);
  });

  it('restores its fields from local storage without writing them to the database', async () => {
    const storage = new Map<string, string>();
    const ls = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) } as Storage;
    await insert('f1', null);
    const first = workflow({}, ls);
    await settle();
    await first.loadFlowFromDb('f1');
    first.rules = 'kept';
    await settle();
    await vi.runAllTimersAsync();
    expect(JSON.parse(storage.get('flow-workflow-store')!)).toMatchObject({ activeFlowId: 'f1', rules: 'kept', name: 'Flow' });
    await db!.execute(`UPDATE flows SET name = 'newer elsewhere'`);
    const before = writes();
    list = flowWindow(() => db, new EventBus(), 'main');
    const second = workflow({}, ls);
    await settle();
    expect([second.rules, second.isHydrated]).toEqual(['kept', true]);
    await vi.runAllTimersAsync();
    expect(writes()).toBe(before);
  });
});

describe('icons', () => {
  it('accepts a picture of exactly 2 MiB and refuses one byte more', async () => {
    await insert('f1', '{"shortId":"ABC123"}');
    const wf = workflow();
    await settle();
    await wf.loadFlowFromDb('f1');
    await mkdirFlows();
    picked = join(dir, 'big.png');
    writeFileSync(picked, Buffer.alloc(MAX_ICON_BYTES + 1));
    expect(await wf.triggerIconUpload()).toBe(false);
    expect(messages).toEqual(['提示: ' + ICON_TOO_LARGE]);
    writeFileSync(join(dir, 'flows/flow_ABC123/icon.svg'), '<svg/>');
    writeFileSync(picked, Buffer.alloc(MAX_ICON_BYTES));
    expect(await wf.triggerIconUpload()).toBe(true);
    expect(wf.icon).toBe('flows/flow_ABC123/icon.png');
    expect(readdirSync(join(dir, 'flows/flow_ABC123'))).toEqual(['icon.png']);
  });

  it('keeps a picture as a data URL while no flow is open', async () => {
    const wf = workflow();
    await settle();
    picked = join(dir, 'a.svg');
    writeFileSync(picked, '<svg/>');
    await wf.triggerIconUpload();
    expect(wf.icon).toBe('data:image/svg+xml;base64,' + Buffer.from('<svg/>').toString('base64'));
  });

  it('names default icons from a given name or the category', () => {
    const cases: [string | null, string | null, string][] = [
      ['AI', null, 'ph:sparkle'],
      ['媒体', '', 'ph:film-strip'],
      ['其他', null, 'ph:file-text'],
      [null, 'Phosphor: Robot_Arm-fill', 'ph:robot-arm'],
      ['AI', 'icon-Chart Bar', 'ph:chart-bar'],
    ];
    for (const [category, name, want] of cases) expect(generateDefaultIcon(category, name)).toBe(want);
  });
});

function mkdirFlows() {
  return mkdir(join(dir, 'flows/flow_ABC123'), { recursive: true });
}

describe('pruning', () => {
  const nodes = () => [
    {
      id: 'n1',
      config: {
        preCheckItems: [{ id: 'app1', label: 'old' }, { id: 'skill_asset_x' }, { originalId: 'gone' }, { note: 'no reference' }],
        postActionItems: [{ assetId: 'app1', appName: 'old' }, { assetId: 'gone' }],
      },
    },
  ];

  async function prepared() {
    await insert('f1', JSON.stringify({ preApps: [{ id: 'app1', name: 'old' }, { id: 'gone' }] }), JSON.stringify({ nodes: nodes() }));
    const wf = workflow();
    await settle();
    await wf.loadFlowFromDb('f1');
    return wf;
  }

  it('drops every reference to a removed resource at once and refreshes the others', async () => {
    await db!.execute(`INSERT INTO flows (id, name, canvas_data) VALUES ('other', 'o', '{}')`);
    await db!.execute(`INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ('app1', 'other', 'app', 'Editor', '', '{"icon":"i.png","color":"#f00"}')`);
    const wf = await prepared();
    await settle();
    expect(wf.preApps).toEqual([{ id: 'app1', name: 'Editor', icon: 'i.png', color: '#f00' }]);
    const cfg = wf.nodes[0].config;
    expect(cfg.preCheckItems!.map((i) => i.id ?? i.originalId ?? i.note)).toEqual(['app1', 'skill_asset_x', 'no reference']);
    expect(cfg.preCheckItems![0]).toMatchObject({ label: 'Editor', name: 'Editor', icon: 'i.png', metadata: { icon: 'i.png', color: '#f00' } });
    expect(cfg.postActionItems).toMatchObject([{ assetId: 'app1', appName: 'Editor' }]);

    await list.store.removeAsset('app1');
    await settle();
    expect(wf.preApps).toEqual([]);
    expect(wf.nodes[0].config.preCheckItems!.map((i) => i.id ?? i.note)).toEqual(['skill_asset_x', 'no reference']);
    expect(wf.nodes[0].config.postActionItems).toEqual([]);
  });

  it('prunes nothing before a list was read from the database', async () => {
    // A window restored from local storage while the user's database is not open yet.
    const saved = { activeFlowId: 'f1', name: 'Flow', preApps: [{ id: 'app1' }], nodes: nodes() };
    const ls = { getItem: () => JSON.stringify(saved), setItem: () => {} } as unknown as Storage;
    db = null;
    const wf = workflow({}, ls);
    await settle();
    list.store.clear();
    await list.store.reloadAssets();
    await list.store.loadFlows();
    await settle();
    expect(wf.preApps).toEqual([{ id: 'app1' }]);
    expect(wf.nodes[0].config.preCheckItems!.length).toBe(4);
  });
});

describe('cloud switch', () => {
  it('turns itself off without a name or a sign-in, else saves and uploads the flow at once', async () => {
    await insert('f1', null);
    const calls: string[] = [];
    let tokens = false;
    const cloud = {
      hasStoredTokens: async () => tokens,
      uploadFlow: async (id: string) => void calls.push('upload ' + id),
      scheduleUpload: (id: string, reason: string) => void calls.push(`schedule ${id} ${reason}`),
    };
    const wf = workflow({ cloud });
    await settle();
    await wf.loadFlowFromDb('f1');
    wf.name = '';
    wf.isCloudSync = true;
    await vi.waitFor(() => expect(wf.isCloudSync).toBe(false));
    wf.name = 'Flow';
    wf.isCloudSync = true;
    await vi.waitFor(() => expect(wf.isCloudSync).toBe(false));
    tokens = true;
    wf.isCloudSync = true;
    await vi.waitFor(() => expect(calls).toEqual(['upload f1']));
    expect(messages).toEqual(['请先填写工作流名称，再开启云端同步', '请先登录账号，再开启云端同步', '已同步到云端']);
    expect(JSON.parse((await db!.select<{ flow_config: string }[]>('SELECT flow_config FROM flows'))[0].flow_config).isCloudSync).toBe(true);
    await wf.saveFlowToDb();
    expect(calls).toEqual(['upload f1', 'schedule f1 workflow-local-save']);
  });
});
