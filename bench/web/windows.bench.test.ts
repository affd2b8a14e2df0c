// Opening a window: from the call that makes it to its page's `data-app-ready`, cold (a new
// window and page) against a pre-created one (made with preWarm=1 beforehand, waiting hidden:
// opening it is showing it). Browser mode, one Chromium page per window as the harness opens them.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web windows
import { describe, expect, it } from 'vitest';
import type * as Windows from '../../web/pages/windows';
import { openWindowPages, useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import { markAppReady, median, readyAt } from './ready_mark';

type Api = typeof Windows & { invoke: <T>(cmd: string, args?: unknown) => Promise<T> };
const env = useProgramAndBrowser();
const probe = useProbe(env, 'windows.ts', false);
const ROUNDS = 9;

describe('window opening', () => {
  it('cold against pre-created', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    // Every page notes when its first screen is ready, in the browser's clock.
    await markAppReady(context);
    const main = await context.newPage();
    await main.goto(env.ob.page('probe.html', 'main'));
    await main.waitForFunction(() => '__windows' in window);
    await context.unrouteAll();
    const windows = openWindowPages(env.ob, context);
    const make = (kind: string, req: object) => main.evaluate(([k, r]) => (window as unknown as { __windows: Api }).__windows.createWindow(k as 'aichat', r), [kind, req] as const);
    // Made from the main page: the time it started (the browser's clock) and the label.
    const timedMake = (kind: string, req: object) =>
      main.evaluate(
        async ([k, r]) => {
          const t0 = performance.timeOrigin + performance.now();
          const label = await (window as unknown as { __windows: Api }).__windows.createWindow(k as 'aichat', r);
          return { t0, label };
        },
        [kind, req] as const,
      );
    // Opening a pre-created window as the window manager does: show it and focus it.
    const timedOpen = (label: string) =>
      main.evaluate(async (l) => {
        const api = (window as unknown as { __windows: Api }).__windows;
        const t = performance.now();
        await api.invoke('plugin:window|show', { label: l });
        await api.invoke('plugin:window|set_focus', { label: l });
        return performance.now() - t;
      }, label);
    const invoke = (cmd: string, args: object) => main.evaluate(([c, a]) => (window as unknown as { __windows: Api }).__windows.invoke(c, a), [cmd, args] as const);
    const closed = async (label: string) => {
      await invoke('plugin:window|close', { label });
      await windows.record(label, 'closed');
      windows.records.splice(0);
    };

    const results: Record<string, { cold: number[]; warm: number[] }> = {};
    for (const [kind, req] of [
      ['aichat', {}],
      ['workbench', { id: '1734600000123' }],
    ] as const) {
      const r = (results[kind] = { cold: [], warm: [] });
      for (let i = 0; i < ROUNDS; i++) {
        // Cold: the window and its page are made now.
        const { t0, label } = await timedMake(kind, req);
        r.cold.push((await readyAt(windows, label)) - t0);
        await closed(label);
        // Pre-created: made beforehand, ready and hidden; opening it shows it.
        const pre = await make(kind, { preWarm: true });
        await readyAt(windows, pre);
        r.warm.push(await timedOpen(pre));
        const ready = await (await windows.page(pre)).evaluate(() => document.getElementById('app')?.getAttribute('data-app-ready') === 'true');
        expect(ready).toBe(true);
        await closed(pre);
      }
    }
    await windows.stop();
    await context.close();
    const f = (x: number) => x.toFixed(1);
    for (const [kind, r] of Object.entries(results)) {
      const cold = median(r.cold);
      const warm = median(r.warm);
      console.log(`${kind}: cold ${f(cold)} ms, pre-created ${f(warm)} ms (medians of ${ROUNDS}), ratio ${(cold / warm).toFixed(1)}x`);
    }
  });
});
