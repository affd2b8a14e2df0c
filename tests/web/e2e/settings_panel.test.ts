// The settings panel a signed-in user opens from the main window's menu, against the program in
// browser mode: start at login through the XDG autostart entry (and the system's state when that
// cannot be changed), shortcut recording, the close behaviour, the sites, the data root, the
// gateway key copied through the clipboard, a notification channel's webhook reaching the user's
// row, and the version.
import { existsSync, mkdirSync, rmSync } from 'node:fs';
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
let chosenFolder = '';

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => main.evaluate(([c, a]) => window.__ORBITANE__!.core.invoke(c, a), [cmd, args] as const) as Promise<T>;
const stored = async () => JSON.parse((await main.evaluate(() => localStorage.getItem('settings'))) ?? '{}') as Record<string, unknown>;
const shot = (name: string) => main.screenshot({ path: join(shots, `settings-${name}.png`) });

beforeAll(async () => {
  acct = await startAccountEnv();
  chosenFolder = join(acct.home, 'chosen-root');
  ({ browser, context, ob, windows, main } = await startSignedInMain(acct, {
    logs,
    permissions: ['clipboard-read', 'clipboard-write'],
    // No system dialog can open in browser mode: the folder chooser answers as a user would.
    answer: (cmd) => (cmd in COMPONENTS_READY ? { result: COMPONENTS_READY[cmd] } : cmd === 'plugin:dialog|open' ? { result: chosenFolder } : undefined),
  }));
  mkdirSync(shots, { recursive: true });
  // From the menu, as a user opens it.
  await main.locator('[data-main-menu]').click();
  await main.locator('[data-menu-item="settings"]').click();
  await main.locator('[data-settings-panel]').waitFor();
}, 120_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
  await browser?.close();
  await ob?.stop();
  await acct?.stop();
});

const autostartDir = () => join(acct.home, '.config', 'autostart');
const autostartSwitch = () => main.locator('[data-autostart]');

describe('the settings panel', () => {
  it('start at login writes and removes the autostart entry, and shows the system state when it cannot', { timeout: 30_000 }, async () => {
    const entry = join(autostartDir(), 'com.korv.orbitane.desktop');
    // The switch reads the system on opening.
    await expect.poll(() => autostartSwitch().getAttribute('aria-checked')).toBe(String(existsSync(entry)));
    if (existsSync(entry)) {
      await autostartSwitch().click();
      await expect.poll(() => existsSync(entry)).toBe(false);
    }
    await expect.poll(() => autostartSwitch().getAttribute('aria-checked')).toBe('false');
    await autostartSwitch().click();
    await expect.poll(() => existsSync(entry)).toBe(true);
    await expect.poll(() => autostartSwitch().getAttribute('aria-checked')).toBe('true');
    await shot('general');
    await autostartSwitch().click();
    await expect.poll(() => existsSync(entry)).toBe(false);
    // A folder where the entry belongs: turning it on fails, and the switch shows the system's
    // state (off) rather than the wish.
    mkdirSync(join(entry, 'in-the-way'), { recursive: true });
    try {
      await autostartSwitch().click();
      await expect.poll(() => logs.some((l) => l.includes('设置开机自启动失败'))).toBe(true);
      await expect.poll(() => autostartSwitch().getAttribute('aria-busy')).toBe('false');
      expect(await autostartSwitch().getAttribute('aria-checked')).toBe('false');
    } finally {
      rmSync(entry, { recursive: true, force: true });
    }
    expect((await stored()).autoStart).toBe(false);
  });

  it('records Ctrl+Shift+K and Alt+Space; K alone or a modifier alone changes nothing', { timeout: 20_000 }, async () => {
    const field = main.locator('[data-shortcut="shortcutProductWindow"]');
    await field.click();
    await main.keyboard.press('Control+Shift+K');
    await expect.poll(() => field.inputValue()).toBe('Ctrl+Shift+K');
    await main.keyboard.press('K');
    await main.keyboard.press('Shift');
    expect(await field.inputValue()).toBe('Ctrl+Shift+K');
    const chat = main.locator('[data-shortcut="shortcutKiteChat"]');
    await chat.click();
    await main.keyboard.press('Alt+Space');
    await expect.poll(() => chat.inputValue()).toBe('Alt+Space');
    const s = await stored();
    expect([s.shortcutProductWindow, s.shortcutKiteChat, s.shortcutKite]).toEqual(['Ctrl+Shift+K', 'Alt+Space', 'Alt+X']);
  });

  it('the close behaviour list, and the sites taking only web addresses', { timeout: 20_000 }, async () => {
    await main.locator('[data-close-action] > button').click();
    await main.locator('[data-close-option="close"]').click();
    await main.locator('[data-close-option]').first().waitFor({ state: 'detached' });
    expect(await main.locator('[data-close-action]').textContent()).toContain('直接关闭产品');
    // A click outside closes an open list.
    await main.locator('[data-close-action] > button').click();
    await main.locator('[data-settings-panel] h2').click();
    await main.locator('[data-close-option]').first().waitFor({ state: 'detached' });
    const market = main.locator('[data-site="marketUrl"]');
    await market.fill('javascript:alert(1)');
    await market.press('Enter');
    await main.locator('.st-error').waitFor();
    await market.fill('https://market.example/apps');
    await market.press('Enter');
    await main.locator('.st-error').waitFor({ state: 'detached' });
    const s = await stored();
    expect([s.closeAction, s.marketUrl]).toEqual(['close', 'https://market.example/apps']);
    await main.locator('[data-close-action] > button').click();
    await main.locator('[data-close-option="minimize"]').click();
  });

  it('the data tab: the chosen root, the gateway key copied through the clipboard, the public image service', { timeout: 20_000 }, async () => {
    await main.locator('[data-settings-tab="data"]').click();
    await main.locator('[data-data-root]').click();
    await main.locator('[data-data-root]', { hasText: chosenFolder }).waitFor();
    expect((await stored()).dataRootPath).toBe(chosenFolder);
    const key = await main.locator('[data-proxy-key] span').textContent();
    expect(key).toMatch(/^ob-sk-[A-Za-z0-9]{24}$/);
    await main.locator('[data-proxy-key]').click();
    await main.locator('[data-copy-state]', { hasText: '已复制' }).waitFor();
    // No display in browser mode: the key went to the page's clipboard.
    expect(await main.evaluate(() => navigator.clipboard.readText())).toBe(key);
    await main.locator('[data-copy-state]', { hasText: /^复制$/ }).waitFor({ timeout: 5000 });
    await main.locator('[data-proxy-regenerate]').click();
    await expect.poll(() => main.locator('[data-proxy-key] span').textContent()).not.toBe(key);
    // The public image service is off until turned on.
    expect(await main.locator('[data-public-image-details]').count()).toBe(0);
    await main.locator('[data-public-image]').click();
    await main.locator('[data-public-image-base]').fill('https://images.example/prompt');
    await main.locator('[data-public-image-base]').press('Enter');
    await main.locator('[data-public-image-model]').fill('flux');
    await shot('data');
    const s = await stored();
    expect([s.publicImageFallback, s.publicImageBaseUrl, s.publicImageModel]).toEqual([true, 'https://images.example/prompt', 'flux']);
    // With the access off, neither the address nor the key shows.
    await main.locator('[data-proxy]').click();
    expect(await main.locator('[data-proxy-details]').count()).toBe(0);
    await main.locator('[data-proxy]').click();
    await main.locator('[data-proxy-details]').waitFor();
  });

  it('the notification tab: the DingTalk webhook is written to the user row, the other channels keep theirs', { timeout: 30_000 }, async () => {
    await main.locator('[data-settings-tab="msg"]').click();
    await main.locator('[data-channel="wecom"]').click();
    await main.locator('[data-webhook]').fill('https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=w1');
    await main.locator('[data-channel="dingtalk"]').click();
    await main.locator('[data-channel-field]', { hasText: '钉钉 Webhook 地址' }).waitFor();
    expect(await main.locator('[data-webhook]').inputValue()).toBe('');
    expect(await main.locator('[data-webhook]').getAttribute('placeholder')).toContain('oapi.dingtalk.com/robot/send?access_token=');
    await main.locator('[data-webhook]').fill('https://oapi.dingtalk.com/robot/send?access_token=d1');
    await main.locator('[data-notify="failure"]').click();
    await shot('notifications');
    const path = logs.map((l) => /用户数据库已初始化:\s+(\S+)/.exec(l)?.[1]).find(Boolean)!;
    type Db = { select<T>(q: string, v: unknown[]): Promise<T> };
    const row = () =>
      main.evaluate(async (p) => {
        const db = await (window.__ORBITANE__ as unknown as { sql: { Database: { load(n: string): Promise<Db> } } }).sql.Database.load('sqlite:' + p);
        const rows = await db.select<{ value: string }[]>("SELECT value FROM user_settings WHERE key = 'preferences'", []);
        return rows[0] ? (JSON.parse(rows[0].value) as Record<string, unknown>) : null;
      }, path);
    await expect.poll(async () => (await row())?.notifyDingtalk, { timeout: 10_000 }).toBe('https://oapi.dingtalk.com/robot/send?access_token=d1');
    const prefs = (await row())!;
    expect([prefs.notifyChannel, prefs.notifyWecom, prefs.notifyFeishu, prefs.notifyFailure]).toEqual(['dingtalk', 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=w1', '', false]);
  });

  it('the about tab shows the version from the shell', { timeout: 20_000 }, async () => {
    await main.locator('[data-settings-tab="about"]').click();
    const version = await invoke<string>('plugin:app|version');
    await main.locator('[data-version]', { hasText: `v${version}` }).waitFor();
    await shot('about');
    await main.locator('[data-site-link]').click();
    await expect.poll(() => acct.opened().some((u) => u.startsWith('https://www.orbitane.invalid'))).toBe(true);
    await main.locator('[data-settings-close]').click();
    await main.locator('[data-side-view="default"]').waitFor();
  });
});
