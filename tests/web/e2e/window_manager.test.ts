// The window manager against the program in browser mode: one Chromium page per window, the
// manager in the main window's page.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import type { ManagerProbe } from './probe/manager';
import { openWindowPages, useProgramAndBrowser, type WindowPages } from './harness';
import { useProbe } from './probe/serve';

type Api = ManagerProbe;
const env = useProgramAndBrowser();
const probe = useProbe(env, 'manager.ts', false);

let context: BrowserContext;
let main: Page;
let windows: WindowPages;

const call = <T>(fn: (api: Api, arg: any) => Promise<T> | T, arg?: unknown): Promise<T> =>
  main.evaluate(([f, a]) => new Function('api', 'arg', `return (${f})(api, arg)`)((window as unknown as { __wm: Api }).__wm, a), [fn.toString(), arg] as const) as Promise<T>;
const labels = () => call((api) => api.invoke('plugin:window|get_all_windows'));
const isVisible = (label: string) => call((api, l) => api.invoke('plugin:window|is_visible', { label: l }), label);
const created = (prefix: string) => windows.records.filter((r) => r.state === 'created' && r.label.startsWith(prefix)).map((r) => r.label);

beforeAll(async () => {
  context = await env.browser.newContext();
  await probe.serve(context);
  main = await context.newPage();
  await main.goto(env.ob.page('probe.html', 'main'));
  await main.waitForFunction(() => '__wm' in window);
  await context.unrouteAll();
  windows = openWindowPages(env.ob, context);
  await call((api) => api.initGlobalExclusiveWindowWatcher());
}, 60_000);
afterAll(async () => {
  await windows?.stop();
  await context?.close();
});

describe('window manager', () => {
  it('opens one flow asked twice at once in one window, hides main and brings it back when it closes', { timeout: 60_000 }, async () => {
    const flow = 'f1734600000001';
    const [a, b] = await call((api, f) => Promise.all([api.openWorkbenchWindow(f), api.openWorkbenchWindow(f)]), flow);
    expect([a, b]).toEqual(['workbench-f1734600', 'workbench-f1734600']);
    const page = await windows.page(a!);
    expect(new URL(page.url()).searchParams.get('flowId')).toBe(flow);
    await windows.record(a!, 'shown');
    expect(await isVisible('main')).toBe(false);
    // Asked again once it is open: focused, not made again; another flow of the same first eight
    // characters gets a window of its own.
    expect(await call((api, f) => api.openWorkbenchWindow(f), flow)).toBe(a);
    const other = await call((api) => api.openWorkbenchWindow('f1734600000002'));
    expect(other).toBe('workbench-f1734600000002');
    expect(created('workbench-')).toEqual([a, other]);
    await windows.record(other!, 'shown');
    // The last exclusive window closed brings main back, not the first.
    await call((api, l) => api.invoke('plugin:window|destroy', { label: l }), a);
    await windows.record(a!, 'closed');
    await new Promise((r) => setTimeout(r, 300));
    expect(await isVisible('main')).toBe(false);
    await call((api, l) => api.invoke('plugin:window|destroy', { label: l }), other);
    await expect.poll(() => isVisible('main'), { timeout: 5000 }).toBe(true);
  });

  it("a child window's request to open a workbench is served by main's bookkeeping", { timeout: 60_000 }, async () => {
    const editor = await call((api) => api.openFlowEditorWindow('f1734600000009'));
    expect(editor).toBe('flow-editor-f1734600');
    // The manager in a page of the editor's window (its own token and label).
    const at = new URL((await windows.record(editor!, 'created')).url!);
    at.pathname = '/probe.html';
    await probe.serve(context);
    const child = await context.newPage();
    await child.goto(at.toString());
    await child.waitForFunction(() => '__wm' in window);
    await context.unrouteAll();
    const flow = 'f1734600000010';
    const started = Date.now();
    const label = await child.evaluate((f) => (window as unknown as { __wm: Api }).__wm.openWorkbenchWindow(f), flow);
    expect(label).toBe('workbench-f1734600');
    expect(Date.now() - started).toBeLessThan(5000);
    expect(await call((api, f) => api.windowManager().workbenchMap.get(f), flow)).toBe(label);
    expect(await child.evaluate((f) => (window as unknown as { __wm: Api }).__wm.windowManager().workbenchMap.get(f) ?? null, flow)).toBe(null);
    await windows.record(label!, 'shown');
    await child.close();
    await call((api) => api.closeAllChildWindowsSilently());
    await expect.poll(async () => (await labels()).sort(), { timeout: 10_000 }).toEqual(['main', 'tray']);
    windows.records.splice(0);
  });

  it('fills the pool with hidden ready pages, hands one out shown and refills to its size', { timeout: 90_000 }, async () => {
    windows.records.splice(0);
    await call((api) => api.preWarmWorkbenchWindow());
    const pool = created('workbench-prewarm-');
    expect(pool).toHaveLength(2);
    for (const l of pool) {
      expect((await windows.record(l, 'created')).url).toContain('preWarm=1');
      expect(await isVisible(l)).toBe(false);
    }
    // The pool is full: another fill makes nothing.
    await call((api) => api.preWarmWorkbenchWindow());
    expect(created('workbench-prewarm-')).toEqual(pool);

    const flow = 'f1734600000003';
    for (const l of pool) {
      await (await windows.page(l)).evaluate(() => {
        const got: unknown[] = ((window as unknown as { __activation: unknown[] }).__activation = []);
        return window.__ORBITANE__!.event.listen('activate-workbench', (e) => void got.push(e.payload)).then(() => undefined);
      });
    }
    const label = await call((api, f) => api.openWorkbenchWindow(f, true), flow);
    expect(pool).toContain(label);
    const handed = await windows.page(label!);
    await expect.poll(() => handed.evaluate(() => (window as unknown as { __activation: unknown[] }).__activation), { timeout: 5000 }).toEqual([{ flowId: flow, autoRun: true, showHistory: false, targetLabel: label }]);
    // The workbench took its payload and shows its flow's workbench.
    await handed.locator('[data-workbench]').waitFor({ timeout: 10_000 });
    expect(await isVisible(label!)).toBe(true);
    expect(await isVisible('main')).toBe(false);
    // Asked again, the flow finds the window it was handed.
    expect(await call((api, f) => api.openWorkbenchWindow(f), flow)).toBe(label);

    // The refill brings the unused pool back to two, and never above.
    await expect.poll(() => created('workbench-prewarm-').length, { timeout: 30_000 }).toBe(3);
    const refill = created('workbench-prewarm-').find((l) => !pool.includes(l))!;
    await windows.page(refill);
    await expect.poll(async () => (await labels()).filter((l) => l.startsWith('workbench-prewarm-') && l !== label).length, { timeout: 20_000 }).toBe(2);
    await new Promise((r) => setTimeout(r, 1500));
    expect(created('workbench-prewarm-')).toHaveLength(3);
    expect(await isVisible(refill)).toBe(false);

    // Sign-out closes every window but the system ones.
    await call((api) => api.closeAllChildWindowsOnLogout());
    await expect.poll(async () => (await labels()).sort(), { timeout: 10_000 }).toEqual(['main', 'tray']);
  });
});
