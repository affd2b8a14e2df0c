// The model manager and the API lab as a new user meets them, from the main window's side panel,
// against the program in browser mode: the fake provider connected by its address and key (the
// key in the keyring only) and chosen as the main model, a flow's AI step answering through it; a
// recommended model downloaded from a Range-serving host with its progress, cancelled, downloaded
// again, started on the test engine (the `llama-server` on PATH), chatted with in the API lab and
// deleted with its file. Both panels are screenshot into build/screenshots.
import { copyFileSync, appendFileSync, existsSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { COMPONENTS_READY, startAccountEnv, startSignedInMain, type AccountEnv } from './account_env';
import type { Orbitane, WindowPages } from './harness';
import { FakeProvider, rangeFile, sseAnswer, streamed, tinyGguf } from '../support/fake_provider';

let acct: AccountEnv;
let fake: FakeProvider;
let browser: Browser;
let context: BrowserContext;
let ob: Orbitane;
let windows: WindowPages;
let main: Page;
const logs: string[] = [];
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const gguf = tinyGguf(512 * 1024);

// Everything but the engine as a machine where it is installed has it: the engine is the test's own.
const { get_engine_status: _engine, ...READY } = COMPONENTS_READY;

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => main.evaluate(([c, a]) => window.__ORBITANE__!.core.invoke(c, a), [cmd, args] as const) as Promise<T>;
const shot = (name: string) => main.screenshot({ path: join(shots, `${name}.png`) });

beforeAll(async () => {
  acct = await startAccountEnv();
  fake = await FakeProvider.start();
  // The test engine as `llama-server` on PATH, grown past the size a real build has.
  const engine = join(acct.home, 'bin', 'llama-server');
  copyFileSync(process.env.ORBITANE_FAKE_LLAMA!, engine);
  appendFileSync(engine, Buffer.alloc(1_200_000));
  const catalogue = [
    { modelId: 'org/tiny-chat', name: 'Tiny Chat', description: '小巧的对话模型', type: 'chat', sizeBytes: gguf.length, downloadUrls: JSON.stringify([fake.url('/files/tiny.gguf')]), sha256: createHash('sha256').update(gguf).digest('hex') },
    { modelId: 'org/other', name: 'Other', description: '另一个', type: 'chat', sizeBytes: 3 * 1024 ** 3, downloadUrls: [fake.url('/files/other.gguf')] },
  ];
  acct.fake.route('GET /api/models/local', (_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ code: 0, data: catalogue }));
  });
  ({ browser, context, ob, windows, main } = await startSignedInMain(acct, { logs, args: [fake.resolveArg()], answer: (cmd) => (cmd in READY ? { result: READY[cmd] } : undefined) }));
  mkdirSync(shots, { recursive: true });
}, 120_000);
afterAll(async () => {
  await invoke('stop_engine').catch(() => undefined);
  await windows?.stop();
  await context?.close();
  await browser?.close();
  await ob?.stop();
  await fake?.stop();
  await acct?.stop();
});

type Db = { execute(q: string, v: unknown[]): Promise<unknown>; select<T>(q: string, v: unknown[]): Promise<T> };
const dbPath = () => logs.map((l) => /用户数据库已初始化:\s+(\S+)/.exec(l)?.[1]).find(Boolean)!;
const sql = <T>(q: string, v: unknown[] = [], how: 'select' | 'execute' = 'select') =>
  main.evaluate(
    async ([p, q, v, how]) => {
      const db = await (window.__ORBITANE__ as unknown as { sql: { Database: { load(n: string): Promise<Db> } } }).sql.Database.load('sqlite:' + p);
      return how === 'select' ? db.select(q, v) : db.execute(q, v);
    },
    [dbPath(), q, v, how] as const,
  ) as Promise<T>;

const manager = () => main.locator('[data-model-manager]');
// The model files under the data root the page names.
const modelFiles = async () => {
  const root = await main.evaluate(() => (JSON.parse(localStorage.getItem('settings') ?? '{}') as { dataRootPath?: string | null }).dataRootPath ?? null);
  return invoke<{ id: string; path: string; size_bytes: number }[]>('list_local_models', { dataRoot: root });
};

describe('the model manager', () => {
  it('opens from the menu; a provider connected by address and key becomes the main model and a flow step answers through it', { timeout: 90_000 }, async () => {
    await main.locator('[data-main-menu]').click();
    await main.locator('[data-menu-item="runtime"]').click();
    await manager().waitFor();
    await expect.poll(() => manager().locator('[data-env="engine"] span').textContent(), { timeout: 10_000 }).toBe('推理引擎: 已就绪 (待启)');
    await expect.poll(() => main.locator('[data-cpu]').textContent(), { timeout: 5000 }).toMatch(/^\d+%$/);
    expect(await manager().locator('[data-no-main-model]').textContent()).toContain('还未设置主力模型，请在下方列表中点击选择。');
    expect(await manager().locator('[data-counter="main"] strong').textContent()).toBe('待配置');
    await shot('model-manager-empty');

    await manager().locator('[data-connect-new]').click();
    const dialog = main.locator('[data-connect-dialog]');
    await dialog.locator('[data-field="preset"]').selectOption('custom');
    await dialog.locator('[data-field="apiKey"]').fill('sk-chat');
    await dialog.locator('[data-field="baseUrl"]').fill(fake.base());
    // The key would travel in clear to a host that is not this machine: the dialog says so.
    await dialog.locator('[data-clear-text-warning]').waitFor();
    await dialog.locator('[data-field="model"]').fill('fake-chat');
    await dialog.locator('[data-field="name"]').fill('Fake');
    await shot('model-manager-connect');
    await dialog.locator('[data-connect-submit]').click();
    await dialog.locator('[data-connect-result]', { hasText: '连接成功。' }).waitFor({ timeout: 10_000 });
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
    expect(fake.seen('/models', 'GET').at(-1)!.headers.authorization).toBe('Bearer sk-chat');

    const card = manager().locator('[data-provider^="custom_"]');
    await card.click();
    await card.locator('[data-status]', { hasText: /使用中|连接成功/ }).waitFor({ timeout: 15_000 });
    await expect.poll(() => manager().locator('[data-counter="main"] strong').textContent()).toBe('Fake');
    expect(await manager().locator('[data-counter="api"] strong').textContent()).toBe('1');
    await expect.poll(() => manager().locator('[data-no-main-model]').count()).toBe(0);
    // The key is in the keyring, never in the user's database or the page's storage.
    const id = (await card.getAttribute('data-provider'))!;
    const names = () => invoke<string[]>('plugin:credentials|names', { prefix: 'orbitane_provider_api_key_' });
    await expect.poll(async () => (await names()).filter((n) => n.endsWith('_' + id)).length, { timeout: 10_000 }).toBe(1);
    const name = (await names()).find((n) => n.endsWith('_' + id))!;
    expect(await invoke<string | null>('plugin:credentials|get', { name })).toBe('sk-chat');
    const rows = await sql<{ value: string }[]>('SELECT value FROM user_settings');
    expect(rows.some((r) => r.value.includes(id))).toBe(true);
    expect(rows.some((r) => r.value.includes('sk-chat'))).toBe(false);
    expect(await main.evaluate(() => JSON.stringify({ ...localStorage }).includes('sk-chat'))).toBe(false);
    await shot('model-manager-connected');

    // A flow's AI step runs on the main model.
    fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['简报：', '一切正常']) }]));
    await sql(
      'INSERT INTO flows (id, name, description, category, icon, canvas_data, flow_config, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)',
      ['flow-mm-1', '晨报', '', '办公', 'ph:note', JSON.stringify({ nodes: [{ id: 'n1', title: '简报', config: { actionType: 'semantic', prompt: '写今天的晨报' } }] }), JSON.stringify({ shortId: 'MM0001' }), new Date().toISOString()],
      'execute',
    );
    await main.evaluate(() => window.__ORBITANE__!.event.emit('flow-list-changed', { source: 'test' }));
    const flow = main.locator('[data-flow="flow-mm-1"]');
    await flow.waitFor({ timeout: 15_000 });
    await flow.hover();
    await flow.locator('[data-play]').click();
    await expect.poll(() => flow.getAttribute('data-run'), { timeout: 30_000 }).toBe('success');
    const asked = fake.seen('/chat/completions', 'POST').at(-1)!;
    expect([asked.body.includes('写今天的晨报'), asked.headers.authorization, (asked.json as { model?: string }).model]).toEqual([true, 'Bearer sk-chat', 'fake-chat']);
  });

  it('a recommended model: progress, cancel, a second download, started, chatted with in the API lab, deleted with its file', { timeout: 120_000 }, async () => {
    // The first request stalls a quarter in; the next one gets the whole file.
    fake.script('GET', '/files/tiny.gguf', rangeFile(gguf, { stallAfter: 128 * 1024, stalls: (n) => n === 0 }));
    await manager().locator('[data-manager-tab="store"]').click();
    const item = manager().locator('[data-recommended="org-tiny-chat"]');
    await item.waitFor({ timeout: 10_000 });
    expect(await item.locator('small').textContent()).toBe('0.50 MB · 小巧的对话模型');
    expect(await manager().locator('[data-recommended="org-other"] small').textContent()).toBe('3.00 GB · 另一个');
    await item.locator('[data-download]').click();
    await expect.poll(() => item.locator('[data-percent]').textContent(), { timeout: 15_000 }).toBe('25%');
    // One download at a time.
    await manager().locator('[data-recommended="org-other"] [data-download]').click();
    await main.locator('.sleek-toast', { hasText: '已有模型正在下载中，请稍后再试' }).waitFor({ timeout: 5000 });
    await shot('model-market-downloading');
    await manager().locator('[data-market-connect]').screenshot({ path: join(shots, 'model-market-connect-card.png') });
    await item.locator('[data-download-cancel]').click();
    await item.locator('[data-download]').waitFor({ timeout: 10_000 });
    expect(await modelFiles()).toEqual([]);

    await item.locator('[data-download]').click();
    await item.locator('[data-downloaded]').waitFor({ timeout: 20_000 });
    expect(fake.seen('/files/tiny.gguf', 'GET')).toHaveLength(2);
    const files = await modelFiles();
    expect(files.map((f) => [f.id, f.size_bytes])).toEqual([['org-tiny-chat', gguf.length]]);
    await shot('model-market-downloaded');

    // Started as the main model on the test engine.
    await manager().locator('[data-manager-tab="home"]').click();
    const card = manager().locator('[data-provider="org-tiny-chat"]');
    await card.click();
    await card.locator('[data-status]', { hasText: /使用中|连接成功/ }).waitFor({ timeout: 30_000 });
    await expect.poll(() => manager().locator('[data-env="engine"] span').textContent(), { timeout: 10_000 }).toBe('推理引擎: 正常运行中');
    expect(await manager().locator('[data-counter="local"] strong').textContent()).toBe('1');
    await shot('model-manager-local');

    // Chatted with in the API lab, opened from its card.
    await card.hover();
    await card.locator('[data-card-test]').click();
    const lab = main.locator('[data-api-test]');
    await lab.waitFor();
    expect(await lab.locator('[data-test-model]').inputValue()).toBe('org-tiny-chat');
    await lab.locator('[data-test-input]').fill('你好');
    await lab.locator('[data-test-input]').press('Enter');
    await lab.locator('[data-role="assistant"]', { hasText: '本地模型 org-tiny-chat.gguf 已收到' }).waitFor({ timeout: 20_000 });
    // A failure is explained in the conversation.
    await lab.locator('[data-test-model]').selectOption('fake-chat');
    fake.script('POST', '/v1/chat/completions', { status: 401, body: { error: { message: 'Incorrect API key provided' } } });
    await lab.locator('[data-test-input]').fill('再试一次');
    await lab.locator('[data-test-send]').click();
    await lab.locator('[data-role="system"]', { hasText: '鉴权可能失败 (401)' }).waitFor({ timeout: 15_000 }).catch(async (e) => {
      throw new Error(String(e) + '\n' + (await lab.locator('[data-test-messages]').textContent()));
    });
    await shot('api-lab');

    // Deleted: the dialog says the file goes, and it does.
    await main.locator('[data-main-menu]').click();
    await main.locator('[data-menu-item="runtime"]').click();
    const again = manager().locator('[data-provider="org-tiny-chat"]');
    await again.hover();
    await again.locator('[data-card-delete]').click();
    const modal = main.locator('[data-modal="common"]');
    expect(await modal.locator('.modal-description').textContent()).toBe('确定要删除这个模型配置吗？模型文件将从磁盘上永久删除，无法恢复。');
    await shot('model-manager-delete');
    await modal.locator('.modal-confirm', { hasText: '删除' }).click();
    await again.waitFor({ state: 'detached', timeout: 15_000 });
    const path = files[0].path;
    await expect.poll(() => existsSync(path), { timeout: 10_000 }).toBe(false);
    expect(await modelFiles()).toEqual([]);
  });
});
