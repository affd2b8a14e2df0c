// The main window's start-up against the program in browser mode, the main page's start-up in the
// main window and one Chromium page per other window: a first start (onboarding, then the sign-in,
// main hidden until it completes, the data root pushed to the gateway), then the close button: to the tray, or closed when the setting
// says so.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { openWindowPages, useProgramAndBrowser, type WindowPages } from './harness';
import { useProbe } from './probe/serve';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'startup.ts', false);

let context: BrowserContext;
let main: Page;
let windows: WindowPages;
const logs: string[] = [];

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => main.evaluate(([c, a]) => window.__ORBITANE__!.core.invoke(c, a), [cmd, args] as const) as Promise<T>;
const isVisible = (label: string) => invoke<boolean>('plugin:window|is_visible', { label });
const emitFrom = (page: Page, event: string) => page.evaluate((e) => window.__ORBITANE__!.event.emit(e), event);

beforeAll(async () => {
  context = await env.browser.newContext();
  await context.grantPermissions(['local-network-access']);
  await probe.serve(context);
  windows = openWindowPages(env.ob, context);
  main = await context.newPage();
  main.on('console', (m) => logs.push(m.text()));
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
});

describe('main window start-up', () => {
  it('first start: onboarding, then the sign-in; main stays hidden until it completes', { timeout: 60_000 }, async () => {
    // The page asks the program where its gateway listens (a port of its own in this test).
    await main.goto(env.ob.page('probe.html', 'main', { start: '1' }));
    const onboarding = await windows.page('onboarding', 15_000);
    await onboarding.waitForFunction(() => !!window.__ORBITANE__);
    await emitFrom(onboarding, 'onboarding-window-ready');
    await new Promise((r) => setTimeout(r, 300));
    expect(windows.records.some((r) => r.label === 'login')).toBe(false);
    await emitFrom(onboarding, 'onboarding-completed');
    const login = await windows.page('login', 10_000);
    await login.waitForFunction(() => !!window.__ORBITANE__);
    expect(JSON.parse((await main.evaluate(() => localStorage.getItem('settings')))!).onboardingCompleted).toBe(true);
    await new Promise((r) => setTimeout(r, 300));
    expect(await isVisible('main')).toBe(false);
    expect(await main.evaluate(() => document.getElementById('app')?.getAttribute('data-app-ready') ?? null)).toBe(null);
    await emitFrom(login, 'login-completed-signal');
    await main.waitForFunction(() => '__shownAt' in window, null, { timeout: 10_000 });
    expect(await isVisible('main')).toBe(true);
    // Centred on its monitor (while the layout rendered, before it was shown).
    type Monitor = { position: { x: number; y: number }; size: { width: number; height: number } };
    const [monitor, size, at] = await Promise.all([
      invoke<Monitor>('plugin:window|current_monitor', { label: 'main' }),
      invoke<{ width: number; height: number }>('plugin:window|outer_size', { label: 'main' }),
      invoke<{ x: number; y: number }>('plugin:window|outer_position', { label: 'main' }),
    ]);
    expect(at).toEqual({ x: Math.round(monitor.position.x + (monitor.size.width - size.width) / 2), y: Math.round(monitor.position.y + (monitor.size.height - size.height) / 2) });
    expect(await main.locator('[data-page-name]').textContent()).toBe('index');
    // The data root reached the program's own gateway, whose configuration takes the application's
    // requests only (the HTTP plug-in adds its key).
    await expect.poll(() => env.ob.output().includes('[ChatServer] ✅ 自定义数据根目录已设置: '), { timeout: 10_000 }).toBe(true);
    expect(env.ob.output()).not.toContain('Forbidden: this route takes');
    for (const l of ['login', 'onboarding']) await invoke('plugin:window|destroy', { label: l });
  });

  it('the close button hides main to the tray, or closes it when the setting says so', { timeout: 30_000 }, async () => {
    // The close request is taken over by the tasks after showing.
    await expect.poll(() => logs.some((l) => l.includes('update check')), { timeout: 10_000 }).toBe(true);
    await invoke('plugin:window|close', { label: 'main' });
    await expect.poll(() => isVisible('main'), { timeout: 5000 }).toBe(false);
    expect(await invoke<string[]>('plugin:window|get_all_windows')).toContain('main');
    expect(logs.some((l) => l.includes('窗口已最小化到系统托盘'))).toBe(true);

    await main.evaluate(() => ((window as unknown as { __startup: { settings: { closeAction: string } } }).__startup.settings.closeAction = 'close'));
    await main.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:window|close', { label: 'main' }).catch(() => null));
    await windows.record('main', 'closed', 5000);
  });
});
