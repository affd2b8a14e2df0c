// A pick reaching the pointer popup: from the main window handing the record to the window manager
// to the popup shown with the target named, against a bare show and focus of the same pre-created
// window. Browser mode, one Chromium page per window as the harness opens them.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web pointer_popup
import { describe, expect, it } from 'vitest';
import { openWindowPages, useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { PointerProbe } from '../../tests/web/e2e/probe/pointer';
import { median } from './ready_mark';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'pointer.ts', false);
const ROUNDS = 15;

describe('pointer popup', () => {
  it('pick to popup shown against a bare show', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const main = await context.newPage();
    await main.goto(env.ob.page('probe.html', 'main'));
    await main.waitForFunction(() => '__ptr' in window);
    const windows = openWindowPages(env.ob, context);
    const ptr = <T>(fn: string, arg?: unknown) => main.evaluate(([f, a]) => ((window as unknown as { __ptr: Record<string, (x: unknown) => Promise<unknown>> }).__ptr[f](a)) as Promise<T>, [fn, arg] as const);
    await ptr('precreate');
    const popup = await windows.page('kitepopup', 30_000);
    await popup.locator('.kp').waitFor({ state: 'attached', timeout: 30_000 });
    const invoke = (cmd: string, args: object) => main.evaluate(([c, a]) => (window as unknown as { __ptr: PointerProbe }).__ptr.invoke(c as never, a as never), [cmd, args] as const);
    // The popup notes when it shows a target's name; the main page when it handed the record over.
    const shown = (name: string) =>
      popup.evaluate(
        (n) =>
          new Promise<number>((resolve) => {
            const look = () => {
              if ((document.querySelector('[data-target-name]')?.textContent ?? '').includes(n)) {
                observer.disconnect();
                resolve(performance.timeOrigin + performance.now());
              }
            };
            const observer = new MutationObserver(look);
            observer.observe(document.body, { subtree: true, childList: true, characterData: true });
            look();
          }),
        name,
      );
    const picks: number[] = [];
    const bare: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      await invoke('plugin:window|hide', { label: 'kitepopup' });
      const name = '目标' + i;
      const seen = shown(name);
      const t0 = await main.evaluate(() => performance.timeOrigin + performance.now());
      await main.evaluate((rec) => (window as unknown as { __ptr: PointerProbe }).__ptr.open(rec), { _contextId: 'c' + i, name, control_type: 'Button', process_name: 'gedit', window_title: '编辑器', bounding_rectangle: [100, 100, 50, 20] });
      const t1 = await seen;
      await expect.poll(() => invoke('plugin:window|is_visible', { label: 'kitepopup' })).toBe(true);
      picks.push(t1 - t0);
      await invoke('plugin:window|hide', { label: 'kitepopup' });
      bare.push(
        await main.evaluate(async () => {
          const api = (window as unknown as { __ptr: PointerProbe }).__ptr;
          const t = performance.now();
          await api.invoke('plugin:window|show' as never, { label: 'kitepopup' } as never);
          await api.invoke('plugin:window|set_focus' as never, { label: 'kitepopup' } as never);
          return performance.now() - t;
        }),
      );
    }
    console.log(`pick to the target named in the popup ${median(picks).toFixed(1)} ms (the window is shown 60 ms after, by design), bare show and focus ${median(bare).toFixed(1)} ms; ratio ${(median(picks) / median(bare)).toFixed(2)}x`);
    await windows.stop();
    await context.close();
  });
});
