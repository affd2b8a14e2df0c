// A new user's road from an empty home on this desktop (a session bus with its keyring), in
// browser mode without a display and without an account service: onboarding checks what the machine has (the components it names no
// download source for are left out with the reason, and nothing holds the start), the main window
// opens as the offline user, a new flow gets its name and an icon chosen in the page's chooser,
// an AI node is added in the editor's step list with its prompt, and a restart on another port
// comes back to the main window without onboarding, the flow and its icon there, and the flow
// opened from its card runs in the workbench against the fake provider (stored as the model
// manager would: the record in the user's settings, its key in the credential store). With a named account service that cannot be reached, the sign-in ends in an
// error with a retry. Each step is screenshot into ORBITANE_SHOTS (default: a folder in the
// temporary folder).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { freePort, startAccountEnv, type AccountEnv } from './account_env';
import { FakeProvider, sseAnswer, streamed } from '../support/fake_provider';
import { launchChromium, openWindowPages, startOrbitane, type Orbitane, type WindowPages } from './harness';

const shots = process.env.ORBITANE_SHOTS ?? join(process.env.TMPDIR ?? tmpdir(), 'orbitane-new-user');
mkdirSync(shots, { recursive: true });

let browser: Browser;
let context: BrowserContext;
let home: string;
let ob: Orbitane | null = null;
let windows: WindowPages | null = null;
let port: number;
let fake: FakeProvider;
// A private session bus with an unlocked keyring: the credential store across the restart.
let desk: AccountEnv;
const logs: string[] = [];

// Once the page has marked itself ready (its splash gone).
async function shot(page: Page, name: string): Promise<void> {
  await page.waitForSelector('#app[data-app-ready="true"]', { timeout: 10_000 });
  await page.waitForFunction(() => !document.getElementById('splash'));
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// A w x h PNG of one colour.
function png(w: number, h: number, rgb: [number, number, number]): Buffer {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = table[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const rows = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

async function start(args: string[] = [], on = port): Promise<{ main: Page; windows: WindowPages }> {
  ob = await startOrbitane([`--port=${on}`, fake.resolveArg(), ...args], home, desk.env);
  windows = openWindowPages(ob, context);
  const main = await context.newPage();
  await main.setViewportSize({ width: 1100, height: 720 });
  main.on('console', (m) => logs.push(m.text()));
  await main.goto(ob.page('index.html', 'main'));
  return { main, windows };
}

async function stop(main: Page): Promise<void> {
  await windows?.stop();
  await main.close();
  await ob?.stop();
  ob = null;
}

type Db = { execute(q: string, v: unknown[]): Promise<unknown>; select<T>(q: string, v: unknown[]): Promise<T> };
// A statement on the user's database (its path from the main window's log).
function sql<T>(page: Page, how: 'select' | 'execute', q: string, v: unknown[] = []): Promise<T> {
  const path = logs.map((l) => /用户数据库已初始化:\s+(\S+)/.exec(l)?.[1]).find(Boolean);
  expect(path).toBeTruthy();
  return page.evaluate(
    async ([p, how, q, v]) => {
      const db = await (window.__ORBITANE__ as unknown as { sql: { Database: { load(n: string): Promise<Db> } } }).sql.Database.load('sqlite:' + p);
      return how === 'select' ? db.select(q, v) : db.execute(q, v);
    },
    [path!, how, q, v] as const,
  ) as Promise<T>;
}

const visible = (page: Page, label: string) => page.evaluate((l) => window.__ORBITANE__!.core.invoke('plugin:window|is_visible', { label: l }), label) as Promise<boolean>;

beforeAll(async () => {
  desk = await startAccountEnv();
  home = desk.home;
  port = await freePort();
  fake = await FakeProvider.start();
  browser = await launchChromium();
  context = await browser.newContext();
  await context.grantPermissions(['local-network-access']);
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
  await browser?.close();
  await ob?.stop();
  await fake?.stop();
  if (home !== desk?.home) rmSync(home, { recursive: true, force: true });
  await desk?.stop();
});

describe('a new user without an account service', () => {
  it('passes onboarding on this desktop and lands in the main window as the offline user', { timeout: 120_000 }, async () => {
    const { main, windows } = await start();
    const onboarding = await windows.page('onboarding', 20_000);
    const button = onboarding.locator('[data-start]');
    // The checks end: the button offers the install of what is missing.
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toMatch(/^(开始|开始体验)$/);
    const rows = () => onboarding.locator('[data-component]').evaluateAll((els) => els.map((e) => [e.getAttribute('data-component'), e.getAttribute('data-status'), e.querySelector('[data-reason]')?.textContent?.trim() ?? '']));
    // The shipped OCR helper reads with the system's tesseract data.
    expect(await rows()).toContainEqual(['ocr-engine', 'ready', '']);
    await shot(onboarding, '01-onboarding-checked');

    if ((await button.textContent()) === '开始') await button.click();
    // Nothing to download from: each missing component says why, and the start goes on.
    await expect.poll(() => button.textContent(), { timeout: 15_000 }).toBe('开始体验');
    const settled = await rows();
    for (const [id, status, reason] of settled) {
      expect(['ready', 'unavailable'], `${id}: ${reason}`).toContain(status);
      if (status === 'unavailable') expect(reason, id!).toMatch(/下载源|下载地址/);
    }
    // No llama-server on this machine's PATH and no embedding model in the empty home.
    expect(settled.find((r) => r[0] === 'llama-engine')).toEqual(['llama-engine', 'unavailable', '此版本未提供「LLM 本地运行环境」的下载源，可将 llama-server 放入 PATH 后重试']);
    expect(settled.find((r) => r[0] === 'rag-engine')).toEqual(['rag-engine', 'unavailable', '未配置知识库模型下载源，请在后台管理中设置']);
    await shot(onboarding, '02-onboarding-left-out');
    await button.click();
    await windows.record('onboarding', 'closed', 10_000);

    await main.locator('[data-display-name]', { hasText: '离线模式' }).waitFor({ timeout: 20_000 });
    await expect.poll(() => visible(main, 'main'), { timeout: 10_000 }).toBe(true);
    expect(windows.records.some((r) => r.label === 'login')).toBe(false);
    await shot(main, '03-main-offline');
    // No account: no tokens anywhere.
    expect(await main.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:credentials|names', { prefix: 'orbitane_token_' }))).toEqual([]);

    // A new flow from the main window: a name, then an icon chosen in the page's own chooser.
    const pics = join(home, 'pics');
    mkdirSync(pics, { recursive: true });
    writeFileSync(join(pics, 'violet.png'), png(48, 48, [124, 58, 237]));
    await main.click('[data-create]');
    await main.click('[data-create-item=new]');
    await expect.poll(() => windows.records.find((r) => r.label.startsWith('flow-editor') && r.state === 'created')?.label, { timeout: 20_000 }).toBeTruthy();
    const label = windows.records.find((r) => r.label.startsWith('flow-editor') && r.state === 'created')!.label;
    const editor = await windows.page(label, 20_000);
    await editor.waitForSelector('[data-flow-config]', { timeout: 20_000 });
    await editor.fill('[data-field=name]', '每日简报');
    await editor.press('[data-field=name]', 'Enter');
    await editor.click('[data-action=icon]');
    await editor.locator('[data-file-chooser]').waitFor({ timeout: 10_000 });
    await editor.dblclick('[data-entry="pics"]');
    await editor.locator('[data-entry="violet.png"]').waitFor();
    await shot(editor, '04-icon-chooser');
    await editor.dblclick('[data-entry="violet.png"]');
    await editor.locator('[data-file-chooser]').waitFor({ state: 'detached' });
    const img = editor.locator('[data-action=icon] img');
    await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth).catch(() => 0), { timeout: 10_000 }).toBeGreaterThan(0);
    await shot(editor, '05-flow-icon');
    // An AI step from the step list, with its prompt; the editor saves it.
    await editor.click('[data-action=add-node]');
    await editor.waitForSelector('[data-flow-node-index="0"] input:focus');
    await editor.keyboard.type('简报');
    await editor.click('[data-flow-node-index="0"]');
    await editor.fill('[data-prompt]', '写一份今天的简报');
    const stored = async () => {
      const rows = await sql<{ canvas_data: string }[]>(main, 'select', 'SELECT canvas_data FROM flows WHERE name = $1', ['每日简报']);
      return (JSON.parse(rows[0]?.canvas_data || '{}').nodes ?? []).map((n: { title: string; config: { prompt?: string } }) => [n.title, n.config.prompt]);
    };
    await expect.poll(stored, { timeout: 10_000 }).toEqual([['简报', '写一份今天的简报']]);
    await shot(editor, '05b-ai-node');
    // The flow is in the main window's list, with its picture.
    const card = main.locator('[data-flow]', { hasText: '每日简报' });
    await card.waitFor({ timeout: 20_000 });
    await expect.poll(() => card.locator('img').first().evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth).catch(() => 0), { timeout: 10_000 }).toBeGreaterThan(0);
    await shot(main, '06-main-flow');

    // The fake provider as the model manager stores it: the record in the user's settings, the
    // key in the credential store.
    await sql(main, 'execute', 'INSERT OR REPLACE INTO user_settings (key, value, updated_at) VALUES ($1, $2, $3)', [
      'model_providers',
      JSON.stringify({ activeProviderId: 'custom_1', providers: { custom_1: { name: 'Fake', baseUrl: fake.base(), defaultModel: 'fake-chat', supportedModels: ['fake-chat'] } } }),
      new Date().toISOString(),
    ]);
    await main.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:credentials|set', { name: 'orbitane_provider_api_key_local_custom_1', value: 'sk-chat' }));
    await stop(main);
  });

  it('a restart on another port comes back to the main window as the offline user, without onboarding, the flow there and running from its card', { timeout: 90_000 }, async () => {
    const { main, windows } = await start([], await freePort());
    await main.locator('[data-display-name]', { hasText: '离线模式' }).waitFor({ timeout: 20_000 });
    await expect.poll(() => visible(main, 'main'), { timeout: 10_000 }).toBe(true);
    expect(windows.records.some((r) => r.label === 'onboarding' || r.label === 'login')).toBe(false);
    const card = main.locator('[data-flow]', { hasText: '每日简报' });
    await card.waitFor({ timeout: 20_000 });
    await expect.poll(() => card.locator('img').first().evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth).catch(() => 0), { timeout: 10_000 }).toBeGreaterThan(0);
    await shot(main, '07-restart-main');

    // The flow opened from its card runs in the workbench; the node shows the provider's answer.
    fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['今日要点：', '一切顺利']) }]));
    await card.click();
    await expect.poll(() => windows.records.find((r) => r.label.startsWith('workbench') && r.state === 'created')?.label, { timeout: 20_000 }).toBeTruthy();
    const bench = await windows.page(windows.records.find((r) => r.label.startsWith('workbench') && r.state === 'created')!.label, 20_000);
    await bench.waitForSelector('[data-workbench]', { timeout: 20_000 });
    await shot(bench, '08-workbench');
    await bench.click('[data-action=run]');
    await bench.waitForSelector('[data-node][data-status=success]', { timeout: 30_000 });
    await expect.poll(() => bench.textContent('[data-visualizer=llm]'), { timeout: 10_000 }).toContain('今日要点：一切顺利');
    const asked = fake.seen('/chat/completions', 'POST').at(-1)!;
    expect(asked.body).toContain('写一份今天的简报');
    expect(asked.headers.authorization, JSON.stringify(asked.headers)).toBe('Bearer sk-chat');
    await shot(bench, '09-workbench-run');
    // The key is in the credential store only.
    const rows = await sql<{ value: string }[]>(main, 'select', 'SELECT value FROM user_settings');
    expect(rows.some((r) => r.value.includes('sk-chat'))).toBe(false);
    await stop(main);
  });
});

describe('a named account service that cannot be reached', () => {
  it('ends the sign-in in an error with a retry, never in a wait', { timeout: 90_000 }, async () => {
    const closed = await freePort();
    // Another new user: an empty home and a browser of their own.
    home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-new-user-'));
    await context.close();
    context = await browser.newContext();
    await context.grantPermissions(['local-network-access']);
    const { main, windows } = await start([`--account-service=http://127.0.0.1:${closed}`]);
    const onboarding = await windows.page('onboarding', 20_000);
    const button = onboarding.locator('[data-start]');
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toMatch(/^(开始|开始体验)$/);
    if ((await button.textContent()) === '开始') await button.click();
    await expect.poll(() => button.textContent(), { timeout: 15_000 }).toBe('开始体验');
    await button.click();

    const login = await windows.page('login', 20_000);
    await login.locator('[data-login]').click();
    await login.locator('[data-login-error]').waitFor({ timeout: 20_000 });
    expect(await login.locator('.login-reason').textContent()).toContain('无法连接到账号服务');
    await shot(login, '10-login-unreachable');
    // The retry asks again, and says so again.
    await login.locator('[data-retry]').click();
    await login.locator('[data-login-error]').waitFor({ timeout: 20_000 });
    expect(await visible(main, 'main')).toBe(false);
    await stop(main);
  });
});
