// The main window a signed-in user lives in, against the program in browser mode with the account
// fake: the header and its menus, the home page from the account service, the side panel views,
// a new flow opening the editor, a flow in the list with its next-run text, its quick run with the
// question answered in the interaction popup, and the narrow window without the panel.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { COMPONENTS_READY, startAccountEnv, startSignedInMain, type AccountEnv } from './account_env';
import type { Orbitane, WindowPages } from './harness';

let acct: AccountEnv;
let browser: Browser;
let context: BrowserContext;
let ob: Orbitane;
let windows: WindowPages;
let main: Page;
const logs: string[] = [];
const shots = resolve(import.meta.dirname, '../../../build/screenshots');

const READY = COMPONENTS_READY;

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => main.evaluate(([c, a]) => window.__ORBITANE__!.core.invoke(c, a), [cmd, args] as const) as Promise<T>;

beforeAll(async () => {
  acct = await startAccountEnv();
  ({ browser, context, ob, windows, main } = await startSignedInMain(acct, { logs, answer: (cmd) => (cmd in READY ? { result: READY[cmd] } : undefined) }));
  mkdirSync(shots, { recursive: true });
}, 120_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
  await browser?.close();
  await ob?.stop();
  await acct?.stop();
});

const dbPath = () => {
  const path = logs.map((l) => /用户数据库已初始化:\s+(\S+)/.exec(l)?.[1]).find(Boolean);
  expect(path).toBeTruthy();
  return path!;
};
type Db = { execute(q: string, v: unknown[]): Promise<unknown>; select<T>(q: string, v: unknown[]): Promise<T> };

const select = <T>(q: string, v: unknown[]) =>
  main.evaluate(
    async ([p, q, v]) => {
      const db = await (window.__ORBITANE__ as unknown as { sql: { Database: { load(n: string): Promise<Db> } } }).sql.Database.load('sqlite:' + p);
      return db.select(q, v);
    },
    [dbPath(), q, v] as const,
  ) as Promise<T>;

// A flow written to the user's database as another window would, then announced.
async function storeFlow(flow: { id: string; name: string; category: string; nodes: unknown[]; config: Record<string, unknown> }) {
  await main.evaluate(
    async ([p, f]) => {
      const o = window.__ORBITANE__!;
      const db = await (o as unknown as { sql: { Database: { load(n: string): Promise<Db> } } }).sql.Database.load('sqlite:' + p);
      const now = new Date().toISOString();
      await db.execute('INSERT INTO flows (id, name, description, category, icon, canvas_data, flow_config, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)', [f.id, f.name, '', f.category, 'ph:note', JSON.stringify({ nodes: f.nodes }), JSON.stringify(f.config), now]);
      await o.event.emit('flow-list-changed', { source: 'test' });
    },
    [dbPath(), flow] as const,
  );
}

describe('the main window', () => {
  it('signed in: header, empty list, the home page from the account service', { timeout: 60_000 }, async () => {
    await main.locator('[data-empty]', { hasText: '暂无工作流，点击顶部按钮新建' }).waitFor();
    await main.locator('[data-home] [data-greeting]').waitFor();
    await main.locator('[data-banner="0"]', { hasText: '夏季新功能上线' }).waitFor({ timeout: 15_000 });
    await main.locator('[data-home-tab="apps"]').click();
    await main.locator('[data-apps]', { hasText: '周报生成器' }).waitFor();
    await main.locator('[data-home-tab="articles"]').click();
    expect(acct.fake.requests).toContain('GET /api/desktop/home-config');
    // The menu: the red dot while no AI provider is active, and the views it opens.
    await main.locator('[data-main-menu]').click();
    await main.screenshot({ path: join(shots, 'main-window-menu.png') });
    expect(await main.locator('[data-menu] button').allTextContents()).toEqual(expect.arrayContaining([expect.stringContaining('运行环境配置'), '系统设置', expect.stringContaining('通知中心'), '应用广场', '帮助与文档']));
    await main.locator('[data-menu-item="settings"]').click();
    await main.locator('[data-side-view="settings"] [data-settings-panel]').waitFor();
    await main.locator('[data-settings-close]').click();
    await main.locator('[data-side-view="default"]').waitFor();
    await main.screenshot({ path: join(shots, 'main-window-empty.png') });
  });

  it('"新建或导入" → new flow opens the flow editor', { timeout: 60_000 }, async () => {
    await main.locator('[data-display-name]').hover();
    await main.locator('[data-account-popup]').waitFor();
    await main.screenshot({ path: join(shots, 'main-window-account.png') });
    await main.mouse.move(500, 400);
    await main.locator('[data-account-popup]').waitFor({ state: 'detached' });
    await main.locator('[data-create]').click();
    await main.screenshot({ path: join(shots, 'main-window-create.png') });
    await main.locator('[data-create-item="new"]').click();
    await expect.poll(() => windows.records.some((r) => r.label.startsWith('flow-editor') && r.state === 'created'), { timeout: 20_000 }).toBe(true);
    const editor = await windows.page(windows.records.find((r) => r.label.startsWith('flow-editor') && r.state === 'created')!.label, 10_000);
    await editor.locator('[data-flow-editor]').waitFor({ timeout: 20_000 });
    await editor.close();
  });

  it('a flow shows its next run; its quick run asks in the popup and succeeds', { timeout: 90_000 }, async () => {
    const nodes = [{ id: 'n1', title: '确认', config: { actionType: 'hmi', interactionConfig: { type: 'form', title: '请确认收件人', config: { fields: [{ name: 'to', label: '收件人', type: 'text', required: true }], submitText: '提交' } } } }];
    await storeFlow({ id: 'flow-ml-1', name: '周报汇总', category: '办公', nodes, config: { shortId: 'ML0001', executionPlanList: [{ id: 'p1', type: 'monthly', day: 28, time: '23:59' }], reminderConfigList: [{ id: 'r1', type: 'daily', time: '09:00' }] } });
    const card = main.locator('[data-flow="flow-ml-1"]');
    await card.waitFor({ timeout: 15_000 });
    await expect.poll(() => card.locator('[data-status-line]').textContent()).toMatch(/^下次执行：(今天 23:59|\d{2}\/28 23:59)$/);
    expect(await card.locator('[data-plan]').getAttribute('title')).toBe('每月28日 23:59 自动执行');
    expect(await card.locator('[data-reminder]').getAttribute('title')).toBe('每天 09:00 提醒');
    expect(await main.locator('[data-categories] button').allTextContents()).toEqual(['全部', '办公']);
    await main.screenshot({ path: join(shots, 'main-window-list.png') });

    await card.hover();
    await card.locator('[data-play]').click();
    await expect.poll(() => card.getAttribute('data-run'), { timeout: 10_000 }).toBe('running');
    // A second start while it runs is refused.
    await card.locator('[data-play]').click();
    await main.locator('.sleek-toast', { hasText: '该工作流正在执行中' }).waitFor({ timeout: 5000 });
    const popup = await windows.page('hmi-popup', 30_000);
    await popup.locator('[data-panel="form"]').waitFor({ timeout: 20_000 });
    await popup.locator('[data-field="to"] input').fill('Bob');
    await popup.locator('[data-frame-main]').click();
    await expect.poll(() => card.getAttribute('data-run'), { timeout: 20_000 }).toBe('success');
    expect(await card.locator('[data-status-line]').textContent()).toMatch(/^执行成功 · \d+\.\ds$/);
    // The run went to the user's database as a session of its own.
    const sessions = await select<{ status: string; run_mode: string }[]>('SELECT status, run_mode FROM execution_sessions WHERE flow_id = $1', ['flow-ml-1']);
    expect(sessions).toEqual([{ status: 'success', run_mode: 'silent' }]);
    const log = await select<{ message: string }[]>("SELECT message FROM execution_logs_entries e JOIN execution_sessions s ON s.id = e.session_id WHERE s.flow_id = $1", ['flow-ml-1']);
    expect(log.map((l) => l.message)).toEqual(expect.arrayContaining(['后台执行会话已初始化', '会话结束: success']));
    await main.screenshot({ path: join(shots, 'main-window-run.png') });
    // The result reaches the day's run log and the notification centre.
    const runLog = () => logs.map((l) => /已将日志写入全局文件: (\S+)/.exec(l)?.[1]).find(Boolean);
    await expect.poll(runLog, { timeout: 10_000 }).toBeTruthy();
    expect(readFileSync(runLog()!, 'utf8')).toMatch(/\] \[run_result\] \[SUCCESS\] \[周报汇总\]\n执行完毕\n节点数量: 1\n耗时: [\d.]+秒\n-{50}\n/);
    await main.locator('[data-main-menu]').click();
    await main.locator('[data-menu-item="notifications"]').click();
    const note = main.locator('[data-notification-list] article[data-category="workflow"]');
    await note.locator('strong', { hasText: '🎉 执行成功' }).waitFor({ timeout: 10_000 });
    expect(await note.locator('p').textContent()).toMatch(/^工作流: 周报汇总\n节点数量: 1 {2}& {2}耗时: [\d.]+秒$/);
    await main.screenshot({ path: join(shots, 'main-window-run-notification.png') });
    await main.locator('[data-panel-home]').click();
    // Opening the finished flow acknowledges it and shows its history in the workbench.
    await card.click();
    await expect.poll(() => windows.records.some((r) => r.label.startsWith('workbench') && r.state === 'created'), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => card.getAttribute('data-run')).toBe('idle');
  });

  it('a quick run refuses a dangerous skill unless the flow may run it unattended on this device', { timeout: 60_000 }, async () => {
    const victim = join(acct.home, 'victim.txt');
    writeFileSync(victim, 'x');
    const nodes = [{ id: 'd1', title: '删除', config: { actionType: 'system_skill', actionId: 'fs.delete', params: { path: victim } } }];
    await storeFlow({ id: 'flow-ml-4', name: '清理文件', category: '办公', nodes, config: { shortId: 'ML0004' } });
    const card = main.locator('[data-flow="flow-ml-4"]');
    await card.waitFor({ timeout: 15_000 });
    await card.hover();
    await card.locator('[data-play]').click();
    await expect.poll(() => card.getAttribute('data-run'), { timeout: 30_000 }).toBe('failed');
    expect(existsSync(victim)).toBe(true);
    await card.click({ button: 'right' });
    await main.getByRole('menuitem', { name: '允许无人值守执行危险技能' }).click();
    await card.hover();
    await card.locator('[data-play]').click();
    await expect.poll(() => card.getAttribute('data-run'), { timeout: 30_000 }).toBe('success');
    expect(existsSync(victim)).toBe(false);
  });

  it('the sync check: a flow deleted on another device goes, a cloud-only one shows as a ghost; a missing row deletes nothing', { timeout: 60_000 }, async () => {
    await storeFlow({ id: 'flow-ml-2', name: '旧报表', category: '办公', nodes: [], config: { shortId: 'ML0002', isCloudSync: true } });
    await storeFlow({ id: 'flow-ml-3', name: '本机草稿', category: '办公', nodes: [], config: { shortId: 'ML0003', isCloudSync: true } });
    await main.locator('[data-flow="flow-ml-3"]').waitFor({ timeout: 15_000 });
    acct.fake.flowDiffs = [
      { localFlowId: 'flow-ml-2', status: 'cloud_deleted' },
      { localFlowId: 'cloud-only-1', status: 'cloud_only', flowName: '云端日报', cloudVersion: 2 },
    ];
    await main.evaluate(() => window.dispatchEvent(new Event('focus')));
    await main.locator('[data-flow="cloud-only-1"]', { hasText: '云端日报' }).waitFor({ timeout: 15_000 });
    await main.locator('[data-flow="flow-ml-2"]').waitFor({ state: 'detached', timeout: 10_000 });
    expect(await main.locator('[data-flow="flow-ml-3"]').count()).toBe(1);
    expect(await main.locator('[data-flow="cloud-only-1"] [data-sync]').getAttribute('title')).toBe('云端存在，待拉取');
    const posted = JSON.parse(acct.fake.diffBodies.at(-1)!) as { flows: { localFlowId: string }[] };
    expect(posted.flows.map((f) => f.localFlowId).sort()).toEqual(['flow-ml-1', 'flow-ml-2', 'flow-ml-3', 'flow-ml-4']);
    // Playing a ghost is refused.
    await main.locator('[data-flow="cloud-only-1"]').hover();
    expect(await main.locator('[data-flow="cloud-only-1"] [data-play]').count()).toBe(0);
    await main.screenshot({ path: join(shots, 'main-window-sync.png') });
    acct.fake.flowDiffs = [];
  });

  it('the tray opens settings: the panel widens the window from 340 to 760 px', { timeout: 30_000 }, async () => {
    await main.locator('[data-panel-close]').first().click();
    await expect.poll(async () => (await invoke<{ width: number }>('plugin:window|inner_size', { label: 'main' })).width, { timeout: 5000 }).toBe(340);
    await main.setViewportSize({ width: 340, height: 549 });
    await main.screenshot({ path: join(shots, 'main-window-narrow.png') });
    await main.evaluate(() => window.__ORBITANE__!.event.emit('tray-menu-action', 'settings'));
    await expect.poll(async () => (await invoke<{ width: number }>('plugin:window|inner_size', { label: 'main' })).width, { timeout: 5000 }).toBe(760);
    await main.setViewportSize({ width: 760, height: 549 });
    await main.locator('[data-side-view="settings"] [data-settings-panel]').waitFor({ timeout: 5000 });
    await main.screenshot({ path: join(shots, 'main-window-settings.png') });
    // The dark theme from the menu.
    await main.locator('[data-main-menu]').click();
    await main.locator('[data-theme-switch] button', { hasText: '夏夜' }).click();
    await main.locator('[data-settings-close]').click();
    await main.mouse.click(600, 500);
    await main.screenshot({ path: join(shots, 'main-window-dark.png') });
    expect(await main.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
  });
});
