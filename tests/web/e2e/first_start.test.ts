// A new user's first start, as they meet it, against the program in browser mode with the account
// fake, a keyring of its own and the stub browser: onboarding with the four components, the login
// window, the browser sign-in and its link, main signed in; a second start back to main without a
// sign-in; a device that took over the account.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { COMPONENTS_READY, freePort, startAccountEnv, type AccountEnv } from './account_env';
import { launchChromium, openWindowPages, routeCalls, startOrbitane, type Orbitane, type WindowPages } from './harness';

let acct: AccountEnv;
let browser: Browser;
let context: BrowserContext;
let ob: Orbitane;
let port: number;
const logs: string[] = [];

const READY = COMPONENTS_READY;

async function start(): Promise<Orbitane> {
  return startOrbitane([...acct.args, `--port=${port}`], acct.home, acct.env);
}

async function openMain(o: Orbitane): Promise<Page> {
  const main = await context.newPage();
  main.on('console', (m) => logs.push(m.text()));
  await main.goto(o.page('index.html', 'main'));
  return main;
}

// The files below `root` holding any of `secrets` (logs, the page storage, the user database and
// its journal included; the keyring keeps its own file encrypted).
function filesHolding(root: string, secrets: string[]): string[] {
  const found: string[] = [];
  for (const e of readdirSync(root, { recursive: true, withFileTypes: true })) {
    if (!e.isFile()) continue;
    const path = join(e.parentPath, e.name);
    const bytes = readFileSync(path);
    if (secrets.some((s) => bytes.includes(s))) found.push(relative(root, path));
  }
  return found;
}

const visible = (page: Page, label: string) => page.evaluate((l) => window.__ORBITANE__!.core.invoke('plugin:window|is_visible', { label: l }), label) as Promise<boolean>;

beforeAll(async () => {
  acct = await startAccountEnv();
  port = await freePort();
  browser = await launchChromium();
  context = await browser.newContext();
  await context.grantPermissions(['local-network-access']);
  await routeCalls(context, (cmd) => (cmd in READY ? { result: READY[cmd] } : undefined));
}, 60_000);
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await ob?.stop();
  await acct?.stop();
});

describe('a new user', () => {
  let windows: WindowPages;
  let main: Page;

  it('onboarding, then the browser sign-in: main appears signed in', { timeout: 90_000 }, async () => {
    ob = await start();
    windows = openWindowPages(ob, context);
    main = await openMain(ob);
    const onboarding = await windows.page('onboarding', 20_000);
    // The shown components, all ready on this machine.
    await onboarding.locator('[data-badge]', { hasText: '全部就绪' }).waitFor({ timeout: 15_000 });
    expect(await onboarding.locator('[data-component]').evaluateAll((els) => els.map((e) => [e.querySelector('[data-name]')?.textContent?.trim(), e.getAttribute('data-status')]))).toEqual([
      ['LLM 本地运行环境', 'ready'],
      ['OCR 识别引擎', 'ready'],
      ['RAG 知识引擎', 'ready'],
    ]);
    await onboarding.locator('[data-start]', { hasText: '开始体验' }).click();
    await windows.record('onboarding', 'closed', 10_000);

    const login = await windows.page('login', 15_000);
    expect(await visible(main, 'main')).toBe(false);
    await login.locator('[data-login]', { hasText: '前往网页端授权' }).click();
    await login.getByText('授权成功').waitFor({ timeout: 20_000 });
    expect(acct.opened()).toEqual([`${acct.fake.base}/login?from=desktop`]);
    await windows.record('login', 'closed', 10_000);
    await main.locator('[data-display-name]', { hasText: 'Ann' }).waitFor({ timeout: 15_000 });
    await expect.poll(() => visible(main, 'main'), { timeout: 10_000 }).toBe(true);
    expect(acct.fake.counts.login).toBe(1);
    // The tokens went to the keyring, none to the page's storage.
    const stored = await main.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain(acct.fake.tokens().access);
    expect(await main.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:credentials|names', { prefix: 'orbitane_token_' }))).toEqual([
      'orbitane_token_access_u-1001',
      'orbitane_token_refresh_u-1001',
    ]);
    await windows.stop();
    await main.close();
  });

  it('a second start comes back to main without a sign-in', { timeout: 60_000 }, async () => {
    await ob.stop();
    // Signed in and ended: the tokens are in no file of the home and not in the program's output.
    const { access, refresh } = acct.fake.tokens();
    expect(access && refresh).toBeTruthy();
    expect(filesHolding(acct.home, [access, refresh])).toEqual([]);
    expect(ob.output()).not.toContain(access);
    expect(ob.output()).not.toContain(refresh);
    const meBefore = acct.fake.counts.me;
    ob = await start();
    windows = openWindowPages(ob, context);
    main = await openMain(ob);
    await main.locator('[data-display-name]', { hasText: 'Ann' }).waitFor({ timeout: 20_000 });
    await expect.poll(() => visible(main, 'main'), { timeout: 10_000 }).toBe(true);
    expect(windows.records.some((r) => r.label === 'login' || r.label === 'onboarding')).toBe(false);
    expect(acct.fake.counts.me).toBeGreaterThan(meBefore);
    expect(acct.fake.counts.login).toBe(1);
  });

  it('a device that took over the account: the notice and the login window', { timeout: 60_000 }, async () => {
    acct.fake.kick();
    // The page gains focus: the user record is asked again.
    await main.evaluate(() => window.dispatchEvent(new Event('focus')));
    await main.locator('[data-device-kicked]').getByText('账号在其他设备登录').waitFor({ timeout: 15_000 });
    await windows.page('login', 15_000);
    await expect.poll(() => visible(main, 'main'), { timeout: 10_000 }).toBe(false);
    expect(await main.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:credentials|names', { prefix: 'orbitane_token_' }))).toEqual([]);
    await main.getByRole('button', { name: '知道了' }).click();
    await expect.poll(() => main.locator('[data-device-kicked]').count(), { timeout: 5_000 }).toBe(0);
    await windows.stop();
  });
});
