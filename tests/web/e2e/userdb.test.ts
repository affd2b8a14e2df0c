// The user database against the program's SQL plug-in: the layout an empty file gets, an older
// layout brought up to date, the repositories' rules, two pages writing at once, and failures
// reported to the caller. The file is read back with the sqlite3 tool, outside the plug-in.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';
import type * as UserDb from '../../../web/storage/db';
import type { useDBStore } from '../../../web/storage/db';

type Probe = typeof UserDb & { store: ReturnType<typeof useDBStore> };
declare global {
  interface Window {
    __userdb: Probe;
  }
}

const env = useProgramAndBrowser();
const probe = useProbe(env, 'userdb.ts', false);

async function openPage(label: string): Promise<{ page: Page; logs: string[]; context: BrowserContext }> {
  const context = await env.browser.newContext();
  await probe.serve(context);
  const page = await context.newPage();
  const logs: string[] = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(env.ob.page('probe.html', label));
  await page.waitForFunction(() => '__userdb' in window);
  return { page, logs, context };
}

let n = 0;
function userFolder(): string {
  const dir = join(env.ob.home, `user-${++n}`);
  mkdirSync(dir, { recursive: true });
  return dir;
}

const sqlite = (file: string, sql: string) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();

const TABLES =
  'ai_chats ai_messages assets chunk_node_map document_chunks execution_logs execution_logs_entries execution_sessions flow_blueprints flows graph_edges graph_nodes kb_books kb_chapters node_assets node_executions node_outputs user_settings';
const INDEXES =
  'idx_assets_flow_node idx_blueprints_flow_id idx_blueprints_status idx_books_project_id idx_chapters_book_id idx_chunks_project_id idx_edges_project_id idx_edges_weight idx_messages_chat_id idx_node_assets_asset idx_node_assets_flow idx_node_assets_node idx_nodes_name_project idx_nodes_project_id';

const names = (file: string, type: string) =>
  sqlite(file, `SELECT name FROM sqlite_master WHERE type = '${type}' AND name NOT LIKE 'sqlite_%' ORDER BY name`).split('\n').join(' ');

describe('layout and migrations', () => {
  it('an empty file gets the tables and indexes; opening it again changes nothing', async () => {
    const dir = userFolder();
    const file = join(dir, 'database.sqlite');
    const { page, logs, context } = await openPage('main');
    const status = await page.evaluate(async (d) => {
      await window.__userdb.store.initForUser(d);
      return window.__userdb.store.status;
    }, dir);
    expect(status).toBe('connected');
    expect(names(file, 'table')).toBe(TABLES);
    expect(names(file, 'index')).toBe(INDEXES);
    expect(sqlite(file, 'PRAGMA journal_mode')).toBe('wal');
    expect(sqlite(file, 'PRAGMA user_version')).toBe('2');
    const before = sqlite(file, 'SELECT sql FROM sqlite_master ORDER BY name');
    logs.length = 0;
    await page.evaluate(async (d) => {
      await window.__userdb.store.close();
      await window.__userdb.store.initForUser(d);
      await window.__userdb.store.close();
    }, dir);
    expect(sqlite(file, 'SELECT sql FROM sqlite_master ORDER BY name')).toBe(before);
    expect(logs.filter((l) => l.includes('添加列'))).toEqual([]);
    await context.close();
  });

  it('an older layout ends in the current one with one binding per asset node however often it opens', async () => {
    const dir = userFolder();
    const file = join(dir, 'database.sqlite');
    sqlite(
      file,
      `CREATE TABLE flows (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, category TEXT, canvas_data TEXT NOT NULL, version INTEGER DEFAULT 2, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
       CREATE TABLE assets (id TEXT PRIMARY KEY, flow_id TEXT REFERENCES flows(id) ON DELETE CASCADE, type TEXT NOT NULL, metadata TEXT, name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
       CREATE TABLE graph_edges (source_id TEXT NOT NULL, target_id TEXT NOT NULL, relation TEXT, description TEXT, project_id TEXT NOT NULL, metadata TEXT, PRIMARY KEY (source_id, target_id, relation));
       INSERT INTO flows (id, name, canvas_data) VALUES ('f1', 'old', '{}');
       INSERT INTO assets (id, flow_id, type, metadata) VALUES ('a1', 'f1', 'image', '{"nodeId":"n1"}'), ('a2', NULL, 'image', '{"nodeId":"n2"}'), ('a3', 'f1', 'image', '{"nodeId":');`,
    );
    const { page, logs, context } = await openPage('main');
    const statuses = await page.evaluate(async (d) => {
      const out: string[] = [];
      for (let i = 0; i < 3; i++) {
        await window.__userdb.store.initForUser(d);
        out.push(window.__userdb.store.status);
      }
      await window.__userdb.store.close();
      return out;
    }, dir);
    expect(statuses).toEqual(['connected', 'connected', 'connected']);
    expect(names(file, 'table')).toBe(TABLES);
    expect(names(file, 'index')).toBe(INDEXES);
    const flowCols = sqlite(file, `SELECT name FROM pragma_table_info('flows') ORDER BY name`).split('\n');
    expect(flowCols).toEqual(expect.arrayContaining(['icon', 'flow_config', 'cloud_sync_version', 'cloud_content_hash', 'cloud_synced_at']));
    expect(sqlite(file, `SELECT cloud_sync_version FROM flows WHERE id = 'f1'`)).toBe('0');
    expect(sqlite(file, `SELECT group_concat(name) FROM pragma_table_info('graph_edges') WHERE name = 'weight'`)).toBe('weight');
    // a2 has no flow, a3's metadata does not parse: only a1 is bound.
    expect(sqlite(file, 'SELECT id, flow_id, node_id, asset_id, bind_type, sort_order FROM node_assets')).toBe('migrate_n1_a1|f1|n1|a1|input|0');
    expect(logs.filter((l) => l.includes('已迁移 1 条 nodeId')).length).toBe(1);
    expect(logs.filter((l) => l.includes('添加列 icon 到 flows')).length).toBe(1);
    await context.close();
  });

  it('a file marked current skips the layout steps but still moves node ids; a column that cannot be added is tried at every open', async () => {
    const current = join(userFolder(), 'database.sqlite');
    sqlite(
      current,
      `PRAGMA user_version = 2;
       CREATE TABLE assets (id TEXT PRIMARY KEY, flow_id TEXT, node_id TEXT, type TEXT NOT NULL, path TEXT NOT NULL, metadata TEXT, name TEXT, created_at DATETIME);
       CREATE TABLE node_assets (id TEXT PRIMARY KEY, flow_id TEXT NOT NULL, node_id TEXT NOT NULL, asset_id TEXT NOT NULL, bind_type TEXT DEFAULT 'input', sort_order INTEGER DEFAULT 0, created_at DATETIME, UNIQUE (node_id, asset_id, bind_type));
       INSERT INTO assets (id, flow_id, type, path, metadata) VALUES ('a1', 'f1', 'image', 'p', '{"nodeId":"n1"}');`,
    );
    // A view where a table should be: its columns cannot be added.
    const stuck = join(userFolder(), 'database.sqlite');
    sqlite(stuck, `CREATE VIEW execution_sessions AS SELECT 'x' AS id, 'f' AS flow_id, 'running' AS status;`);
    const { page, logs, context } = await openPage('main');
    const statuses = await page.evaluate(
      async ({ a, b }) => {
        const out: string[] = [];
        for (const d of [a, b, b]) {
          await window.__userdb.store.initForUser(d);
          out.push(window.__userdb.store.status);
        }
        await window.__userdb.store.close();
        return out;
      },
      { a: current.replace(/\/database\.sqlite$/, ''), b: stuck.replace(/\/database\.sqlite$/, '') },
    );
    expect(statuses).toEqual(['connected', 'connected', 'connected']);
    expect(names(current, 'table')).toBe('assets node_assets');
    expect(sqlite(current, 'SELECT id, node_id, asset_id FROM node_assets')).toBe('migrate_n1_a1|n1|a1');
    expect(names(stuck, 'table')).toBe(TABLES.replace(' execution_sessions', ''));
    expect(names(stuck, 'index')).toBe(INDEXES);
    expect(sqlite(stuck, 'PRAGMA user_version')).toBe('0');
    for (const column of ['run_mode', 'trigger_type', 'duration', 'nodes_snapshot'])
      expect(logs.filter((l) => l.includes(`添加列 ${column} 到 execution_sessions 失败`)).length).toBe(2);
    await context.close();
  });
});

describe('repositories', () => {
  it('flows keep their cloud fields, assets need a saved flow, deleting a flow cascades, values stay data', async () => {
    const dir = userFolder();
    const file = join(dir, 'database.sqlite');
    const { page, context } = await openPage('main');
    const result = await page.evaluate(async (d) => {
      const u = window.__userdb;
      await u.store.initForUser(d);
      const db = u.store.db!;
      const evil = "o'brien\"; DROP TABLE flows; --";
      await u.upsertFlow(db, { id: 'f1', name: evil, canvas_data: '{"nodes":[]}', flow_config: { a: 1 }, cloud_sync_version: 7, cloud_content_hash: 'h7' });
      const first = (await u.getAllFlows(db))[0];
      await new Promise((r) => setTimeout(r, 5));
      await u.upsertFlow(db, { id: 'f1', name: 'renamed', canvas_data: '{}', cloud_sync_version: null, cloud_content_hash: null });
      const second = (await u.getAllFlows(db))[0];
      let unsaved = '';
      try {
        await u.upsertAsset(db, { id: 'x', flow_id: 'never-saved', type: 'image', path: 'p.png' });
      } catch (e) {
        unsaved = (e as Error).message;
      }
      await u.upsertAsset(db, { id: 'a1', flow_id: 'f1', node_id: 'n1', type: 'image', name: evil, path: 'f1/a.png', metadata: { nodeId: 'n1' } });
      await u.upsertAsset(db, { id: 'kb1', type: 'kb', name: 'shared', path: 'kb/1' });
      await u.bindNodeAsset(db, { id: 'b1', flow_id: 'f1', node_id: 'n1', asset_id: 'a1' });
      await u.bindNodeAsset(db, { id: 'b2', flow_id: 'f1', node_id: 'n1', asset_id: 'a1' });
      await db.execute(`INSERT INTO ai_chats (id, title, metadata) VALUES ('c1', 'notes', '{"isKnowledgeBase":true}'), ('c2', 'chat', '{}')`);
      const assets = await u.getFlowAssets(db, 'f1');
      const shared = await u.getFlowAssets(db);
      const bound = await u.getNodeAssets(db, 'n1');
      const bindings = await u.getFlowNodeAssetBindings(db, 'f1');
      await u.store.close();
      return { first, second, unsaved, assets, shared, bound, bindings };
    }, dir);
    expect(result.first).toMatchObject({ name: "o'brien\"; DROP TABLE flows; --", flow_config: '{"a":1}', cloud_sync_version: 7, cloud_content_hash: 'h7' });
    expect(result.second).toMatchObject({ name: 'renamed', flow_config: null, cloud_sync_version: 7, cloud_content_hash: 'h7', created_at: result.first.created_at });
    expect(result.second.updated_at > result.first.updated_at).toBe(true);
    expect(result.unsaved).toBe("[DB] 无法创建资产: 流程 'never-saved' 在数据库中不存在。请先保存流程。");
    expect(sqlite(file, `SELECT count(*) FROM assets WHERE id = 'x'`)).toBe('0');
    // The flow's own and the shared knowledge bases (same second: any order), then the chat.
    expect(result.assets.slice(0, 2).map((a) => [a.id, a.type, a.path]).sort()).toEqual([['a1', 'image', 'f1/a.png'], ['kb1', 'kb', 'kb/1']]);
    expect(result.assets[2]).toMatchObject({ id: 'c1', type: 'kb', name: 'notes', path: 'kb://c1', metadata: '{"isKnowledgeBase":true}' });
    expect(result.assets.length).toBe(3);
    expect(result.shared.map((a) => a.id)).toEqual(['kb1', 'c1']);
    expect(result.bound.map((b) => [b.id, b.binding_id, b.bind_type])).toEqual([['a1', 'b1', 'input']]);
    expect(result.bindings.map((b) => [b.id, b.bound_node_id])).toEqual([['a1', 'n1']]);

    await page.evaluate(async (d) => {
      const u = window.__userdb;
      await u.store.initForUser(d);
      await u.deleteFlow(u.store.db!, 'f1');
      await u.store.close();
    }, dir);
    expect(sqlite(file, 'SELECT (SELECT count(*) FROM flows), (SELECT count(*) FROM assets), (SELECT count(*) FROM node_assets)')).toBe('0|1|0');
    await context.close();
  });
});

describe('concurrency and failures', () => {
  it('two pages write at once without a lock error', async () => {
    const dir = userFolder();
    const file = join(dir, 'database.sqlite');
    const a = await openPage('main');
    const b = await openPage('workbench');
    const write = (p: Page, prefix: string) =>
      p.evaluate(
        async ({ d, prefix }) => {
          const u = window.__userdb;
          await u.store.initForUser(d);
          const db = u.store.db;
          if (!db) return [`open: ${u.store.errorMessage}`];
          const jobs = [];
          for (let i = 0; i < 100; i++) jobs.push(u.upsertFlow(db, { id: `${prefix}${i}`, name: `${prefix}${i}`, canvas_data: '{}' }));
          const settled = await Promise.allSettled(jobs);
          await u.store.close();
          return settled.filter((s) => s.status === 'rejected').map((s) => String((s as PromiseRejectedResult).reason));
        },
        { d: dir, prefix },
      );
    const [ea, eb] = await Promise.all([write(a.page, 'a'), write(b.page, 'b')]);
    expect(ea).toEqual([]);
    expect(eb).toEqual([]);
    expect(sqlite(file, 'SELECT count(*) FROM flows')).toBe('200');
    await a.context.close();
    await b.context.close();
  });

  it('settings rows: values stay data, a failed write is reported to the caller', async () => {
    const dir = userFolder();
    const file = join(dir, 'database.sqlite');
    const { page, logs, context } = await openPage('main');
    const first = await page.evaluate(async (d) => {
      const u = window.__userdb;
      await u.store.initForUser(d);
      await u.UserSettingsRepository.set('preferences', { notifyWecom: "x'); DROP TABLE user_settings; --" });
      await u.store.db!.execute(`INSERT INTO user_settings (key, value) VALUES ('broken', '{not json')`);
      return { prefs: await u.UserSettingsRepository.get('preferences'), all: await u.UserSettingsRepository.getAll() };
    }, dir);
    expect(first.prefs).toEqual({ notifyWecom: "x'); DROP TABLE user_settings; --" });
    expect(first.all).toEqual({ preferences: first.prefs, broken: null });
    expect(logs.some((l) => l.includes('JSON 解析失败 (key=broken)'))).toBe(true);

    // A write that SQLite refuses.
    sqlite(file, `CREATE TRIGGER refuse BEFORE INSERT ON user_settings BEGIN SELECT RAISE(ABORT, 'refused'); END;`);
    const failed = await page.evaluate(async () => {
      const u = window.__userdb;
      try {
        await u.UserSettingsRepository.set('notifications', []);
        return 'saved';
      } catch (e) {
        return String(e);
      } finally {
        await u.store.close();
      }
    });
    expect(failed).toContain('refused');
    expect(sqlite(file, `SELECT count(*) FROM user_settings WHERE key = 'notifications'`)).toBe('0');
    await context.close();
  });

  it('outside a user folder the shared fallback database serves', async () => {
    const { page, context } = await openPage('main');
    const out = await page.evaluate(async () => {
      const u = window.__userdb;
      await u.store.init();
      await u.UserSettingsRepository.set('k', { v: 1 });
      const v = await u.UserSettingsRepository.get('k');
      await u.store.close();
      return { status: u.store.status, v };
    });
    expect(out).toEqual({ status: 'checking', v: { v: 1 } });
    await context.close();
  });
});
