// Opening a flow's workbench through the window manager of the main page: cold (no pre-created
// window: a new window and page, timed to the page's `data-app-ready`, when it shows itself)
// against pooled (a pre-created workbench handed out: its activation, the manager's 150 ms pause
// for the page to take it, show and focus; timed to the call's end, when it is on the screen).
// Browser mode, one Chromium page per window as the harness opens them.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web window_manager
import { describe, expect, it } from 'vitest';
import type { ManagerProbe } from '../../tests/web/e2e/probe/manager';
import { openWindowPages, useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import { markAppReady, median, readyAt } from './ready_mark';

type Api = ManagerProbe;
const env = useProgramAndBrowser();
const probe = useProbe(env, 'manager.ts', false);
const ROUNDS = 9;

describe('workbench through the window manager', () => {
  it('pooled against cold', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    await markAppReady(context);
    const main = await context.newPage();
    await main.goto(env.ob.page('probe.html', 'main'));
    await main.waitForFunction(() => '__wm' in window);
    await context.unrouteAll();
    const windows = openWindowPages(env.ob, context);
    const wm = <T>(fn: string, arg?: unknown) => main.evaluate(([f, a]) => new Function('api', 'arg', `return (${f})(api, arg)`)((window as unknown as { __wm: Api }).__wm, a), [fn, arg] as const) as Promise<T>;
    const clear = async () => {
      await wm('(api) => api.closeAllChildWindowsSilently()');
      const open = await wm<string[]>("(api) => api.invoke('plugin:window|get_all_windows')");
      expect(open.sort()).toEqual(['main', 'tray']);
    };
    await wm('(api) => api.initGlobalExclusiveWindowWatcher()');

    const cold: number[] = [];
    const pooled: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const flow = `f17346000000${i}`;
      const { t0, label } = await wm<{ t0: number; label: string }>(
        '(api, f) => { const t0 = performance.timeOrigin + performance.now(); return api.openWorkbenchWindow(f).then((label) => ({ t0, label })); }',
        flow,
      );
      expect(label).toBe(`workbench-${flow.slice(0, 8)}`);
      cold.push((await readyAt(windows, label)) - t0);
      await clear();

      await wm('(api) => api.preWarmWorkbenchWindow()');
      const { ms, label: handed } = await wm<{ ms: number; label: string }>(
        '(api, f) => { const t = performance.now(); return api.openWorkbenchWindow(f).then((label) => ({ ms: performance.now() - t, label })); }',
        `${flow}p`,
      );
      expect(handed).toMatch(/^workbench-prewarm-/);
      expect(await wm<boolean>("(api, l) => api.invoke('plugin:window|is_visible', { label: l })", handed)).toBe(true);
      pooled.push(ms);
      await clear();
    }
    await windows.stop();
    await context.close();
    const c = median(cold);
    const p = median(pooled);
    console.log(`workbench: cold ${c.toFixed(1)} ms, pooled ${p.toFixed(1)} ms (150 ms of it the manager's pause) (medians of ${ROUNDS}), ratio ${(c / p).toFixed(2)}x`);
  });
});
