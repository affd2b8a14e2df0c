// The interface's windows in browser mode: each kind of the catalogue made through the bridge and
// shown as its own Chromium page, pre-created pages, refused labels, closed windows, the label
// rule for identifiers that share their first eight characters, and the desk page.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import type * as Catalogue from '../../../web/pages/catalogue';
import type * as Windows from '../../../web/pages/windows';
import { openWindowPages, useProgramAndBrowser, type WindowPages } from './harness';
import { useProbe } from './probe/serve';

type Api = typeof Catalogue & typeof Windows & { invoke: <T>(cmd: string, args?: unknown) => Promise<T>; heard: { event: string; payload: unknown; at: number }[] };
const env = useProgramAndBrowser();
const probe = useProbe(env, 'windows.ts', false);

let context: BrowserContext;
let main: Page;
let windows: WindowPages;

const call = <T>(fn: (api: Api, arg: any) => Promise<T> | T, arg?: unknown): Promise<T> =>
  main.evaluate(([f, a]) => new Function('api', 'arg', `return (${f})(api, arg)`)((window as unknown as { __windows: Api }).__windows, a), [fn.toString(), arg] as const) as Promise<T>;
const create = (kind: string, req: object = {}) => call((api, [k, r]) => api.createWindow(k, r), [kind, req]);
const failure = (fn: (api: Api, arg: any) => Promise<unknown>, arg?: unknown) =>
  call(async (api, [f, a]) => {
    try {
      await new Function('api', 'arg', `return (${f})(api, arg)`)(api, a);
      return 'no error';
    } catch (e) {
      return String(e);
    }
  }, [fn.toString(), arg]);
const isVisible = (label: string) => call((api, l) => api.invoke<boolean>('plugin:window|is_visible', { label: l }), label);
const close = (label: string) => call((api, l) => api.invoke('plugin:window|close', { label: l }), label);

beforeAll(async () => {
  context = await env.browser.newContext();
  await probe.serve(context);
  main = await context.newPage();
  await main.goto(env.ob.page('probe.html', 'main'));
  await main.waitForFunction(() => '__windows' in window);
  await context.unrouteAll();
  windows = openWindowPages(env.ob, context);
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
});

describe('windows of the catalogue', () => {
  it('each is made with its exact label, size, title and query, and its page shows it once ready', { timeout: 120_000 }, async () => {
    const cases: [string, object, string, string][] = [
      ['login', {}, 'login', ''],
      ['onboarding', {}, 'onboarding', ''],
      ['workbench', { id: 'f00000000001', autoRun: true, showHistory: true }, 'workbench-f0000000', 'flowId=f00000000001&autoRun=1&showHistory=1'],
      ['flow-editor', { id: 'f00000000001' }, 'flow-editor-f0000000', 'flowId=f00000000001'],
      ['aichat', {}, 'aichat', ''],
      ['loftchat', {}, 'loftchat', ''],
      ['kite-popup', { position: { x: 40, y: 50 } }, 'kitepopup', ''],
      ['hmi-popup', {}, 'hmi-popup', ''],
      ['hmi-designer', { id: 't00000000001' }, 'hmi-designer-t0000000', 'taskId=t00000000001'],
      ['script-designer', { id: 't00000000001' }, 'script-designer-t0000000', 'taskId=t00000000001'],
      ['knowledge-graph', { id: 'p00000000001', isProject: false }, 'knowledge-graph-p0000000', 'projectId=p00000000001&isProject=false'],
    ];
    for (const [kind, req, label, query] of cases) {
      expect(await create(kind, req), kind).toBe(label);
      const row = await call((api, k) => api.windowEntry(k), kind);
      const made = await windows.record(label, 'created');
      expect([made.title, made.width, made.height, made.visible, made.decorations, made.transparent], kind).toEqual([row.title, row.width, row.height, false, false, row.flags.transparent]);
      const url = new URL(made.url!);
      expect(url.pathname, kind).toBe(row.file);
      url.searchParams.delete('token');
      url.searchParams.delete('window');
      expect(url.searchParams.toString(), kind).toBe(query);
      const page = await windows.page(label);
      expect(page.viewportSize(), kind).toEqual({ width: row.width, height: row.height });
      await page.locator('#app[data-app-ready="true"]').waitFor({ timeout: 10_000 });
      expect(await page.title(), kind).toBe(row.title);
      expect(await page.evaluate(() => window.__ORBITANE__?.window.label), kind).toBe(label);
      // Made hidden; the page shows its own window.
      await windows.record(label, 'shown');
      expect(await isVisible(label), kind).toBe(true);
      await close(label);
      await windows.record(label, 'closed');
    }
  });

  it('the bubble sits at the bottom centre of the screen and the pointer popup where its opener says', async () => {
    for (const [kind, req, label, at] of [
      ['loftchat', {}, 'loftchat', { x: 726, y: 784 }],
      ['kite-popup', { position: { x: 40, y: 50 } }, 'kitepopup', { x: 40, y: 50 }],
      ['kite-popup', { preWarm: true }, 'kitepopup', { x: -1000, y: -1000 }],
    ] as const) {
      await create(kind, req);
      expect(await call((api, l) => api.invoke('plugin:window|outer_position', { label: l }), label), `${kind} ${JSON.stringify(req)}`).toEqual(at);
      await close(label);
    }
  });

  it('a pre-created page announces itself with its label, type and time and never shows itself', { timeout: 30_000 }, async () => {
    const before = Date.now();
    const since = windows.records.length;
    const pooled = await create('workbench', { preWarm: true });
    expect(pooled).toMatch(/^workbench-prewarm-\d{13}-[0-9a-z]{4}$/);
    const single = await create('aichat', { preWarm: true });
    expect(single).toBe('aichat');
    const mine = (labels: string[]) => call((api, ls) => api.heard.map((h) => h.payload as { label: string; type: string; timestamp: number }).filter((p) => ls.includes(p.label)), labels);
    await expect.poll(async () => (await mine([pooled, 'aichat'])).length, { timeout: 15_000 }).toBe(2);
    const heard = await mine([pooled, 'aichat']);
    expect(heard.map(({ label, type }) => [label, type]).sort()).toEqual([
      ['aichat', 'aichat'],
      [pooled, 'workbench'],
    ]);
    for (const h of heard) expect(h.timestamp).toBeGreaterThanOrEqual(before);
    expect((await windows.record(pooled, 'created')).url).toContain('preWarm=1');
    const page = await windows.page(pooled);
    expect(await page.getAttribute('#app', 'data-app-ready')).toBe('true');
    await page.waitForTimeout(500);
    expect(await isVisible(pooled)).toBe(false);
    expect(await isVisible('aichat')).toBe(false);
    expect(windows.records.slice(since).filter((r) => (r.label === pooled || r.label === 'aichat') && r.state === 'shown')).toEqual([]);
    await close(pooled);
    await close('aichat');
  });

  it('duplicate, over-long and path-like labels are refused; a closed window answers errors', async () => {
    await create('login');
    expect(await failure((api) => api.createWindow('login'))).toContain('a window with the label `login` already exists');
    expect(await failure((api) => api.createWindow('index'))).toContain('made by the shell');
    for (const label of ['a/b', '../main', 'x'.repeat(129), 'a b', 'a.b']) {
      const err = await failure((api, l) => api.invoke('plugin:webview|create_webview_window', { options: { label: l, url: 'login.html' } }), label);
      expect(err, label).toContain('invalid window label');
    }
    expect(await failure((api) => api.createWindow('workbench', { id: 'a/b' }))).toContain('invalid window label');
    expect(await call((api, l) => api.invoke('plugin:webview|create_webview_window', { options: { label: l, url: 'login.html', visible: false } }), 'x'.repeat(128))).toEqual({ label: 'x'.repeat(128) });
    await close('x'.repeat(128));
    await close('login');
    for (const op of ['show', 'hide', 'set_focus', 'is_visible', 'inner_size', 'close']) {
      expect(await failure((api, o) => api.invoke(`plugin:window|${o}`, { label: 'login' }), op), op).toContain('window not found: login');
    }
  });

  it('two flows whose identifiers share their first eight characters get two windows', async () => {
    const a = '1734600000001';
    const b = '1734600000002';
    expect(await create('workbench', { id: a })).toBe('workbench-17346000');
    expect(await call((api, id) => api.resolveLabel('workbench', id), b)).toBe(`workbench-${b}`);
    expect(await create('workbench', { id: b })).toBe(`workbench-${b}`);
    // Each flow finds its own window again.
    expect(await call((api, id) => api.resolveLabel('workbench', id), a)).toBe('workbench-17346000');
    expect(await call((api, id) => api.resolveLabel('workbench', id), b)).toBe(`workbench-${b}`);
    const pa = await windows.page('workbench-17346000');
    const pb = await windows.page(`workbench-${b}`);
    expect(new URL(pa.url()).searchParams.get('flowId')).toBe(a);
    expect(new URL(pb.url()).searchParams.get('flowId')).toBe(b);
    await close('workbench-17346000');
    await close(`workbench-${b}`);
  });
});

describe('the desk page', () => {
  it('shows each visible window as a frame of its size and keeps hidden ones loaded and running', { timeout: 60_000 }, async () => {
    // The desk alone shows the windows' pages now (two pages of one window would both show it).
    await windows.stop();
    const ctx = await env.browser.newContext({ viewport: { width: 1800, height: 1000 } });
    const desk = await ctx.newPage();
    await desk.goto(`${env.ob.base}/?token=${env.ob.token}`);
    // Main and the tray at start: a new user's main page opens onboarding and stays hidden until
    // the sign-in (first_start.test.ts); the tray stays hidden.
    await desk.locator('figure[data-label="onboarding"]:not(.hidden) iframe').waitFor({ timeout: 15_000 });
    await desk.locator('figure[data-label="main"].hidden iframe').waitFor({ state: 'attached' });
    const size = (label: string) => desk.locator(`figure[data-label="${label}"] iframe`).evaluate((f) => [f.getBoundingClientRect().width, f.getBoundingClientRect().height]);
    expect(await size('main')).toEqual([760, 549]);
    const tray = desk.locator('figure[data-label="tray"]');
    await tray.waitFor({ state: 'attached' });
    expect(await tray.getAttribute('class')).toContain('hidden');
    expect(await tray.evaluate((f) => getComputedStyle(f).display)).not.toBe('none');
    const frameOf = (label: string) => desk.frames().find((f) => new URL(f.url()).searchParams.get('window') === label);
    await expect.poll(() => frameOf('tray') !== undefined, { timeout: 10_000 }).toBe(true);
    // A hidden window's page still gets animation frames and timers.
    const ticks = await frameOf('tray')!.evaluate(
      () =>
        new Promise<[number, number]>((resolve) => {
          let frames = 0;
          let timers = 0;
          const raf = () => {
            frames++;
            requestAnimationFrame(raf);
          };
          requestAnimationFrame(raf);
          const t = setInterval(() => timers++, 20);
          setTimeout(() => {
            clearInterval(t);
            resolve([frames, timers]);
          }, 500);
        }),
    );
    expect(ticks[0]).toBeGreaterThan(5);
    expect(ticks[1]).toBeGreaterThan(5);
    // A window made by the main page appears hidden, shows itself, resizes and goes when closed.
    const mainFrame = frameOf('main')!;
    const invoke = (cmd: string, args: Record<string, unknown>) => mainFrame.evaluate(([c, a]) => window.__ORBITANE__!.core.invoke(c, a), [cmd, args] as const);
    await invoke('plugin:webview|create_webview_window', { options: { label: 'login', url: 'login.html', title: 'Orbitane — 登录', width: 760, height: 549, visible: false } });
    await desk.locator('figure[data-label="login"]:not(.hidden)').waitFor({ timeout: 15_000 });
    await invoke('plugin:window|set_size', { label: 'login', value: { Logical: { width: 340, height: 549 } } });
    await expect.poll(() => size('login')).toEqual([340, 549]);
    await invoke('plugin:window|hide', { label: 'login' });
    await desk.locator('figure[data-label="login"].hidden').waitFor({ state: 'attached' });
    await invoke('plugin:window|close', { label: 'login' });
    await desk.locator('figure[data-label="login"]').waitFor({ state: 'detached' });
    await ctx.close();
  });

  it("shows the application's tray icon, whose right click opens and closes the tray window", { timeout: 60_000 }, async () => {
    const ctx = await env.browser.newContext({ viewport: { width: 1800, height: 1000 } });
    const desk = await ctx.newPage();
    await desk.goto(`${env.ob.base}/?token=${env.ob.token}`);
    const icon = desk.locator('img#tray');
    await icon.waitFor({ state: 'visible', timeout: 15_000 });
    expect(await icon.getAttribute('title')).toBe('Orbitane');
    expect(await icon.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0)).toBe(true);
    const tray = desk.locator('figure[data-label="tray"]');
    await tray.waitFor({ state: 'attached', timeout: 15_000 });
    expect(await tray.getAttribute('class')).toContain('hidden');
    await icon.click({ button: 'right' });
    await desk.locator('figure[data-label="tray"]:not(.hidden)').waitFor({ timeout: 10_000 });
    await icon.click({ button: 'right' });
    await desk.locator('figure[data-label="tray"].hidden').waitFor({ state: 'attached', timeout: 10_000 });
    await ctx.close();
  });

  it('without a valid token it says so and loads no window', async () => {
    const ctx = await env.browser.newContext();
    const desk = await ctx.newPage();
    await desk.goto(`${env.ob.base}/?token=nothing`);
    await desk.locator('#note').waitFor({ timeout: 5000 });
    expect(await desk.locator('iframe').count()).toBe(0);
    await ctx.close();
  });
});
