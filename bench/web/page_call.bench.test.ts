// A call from a page (greet) through the page bridge against a plain fetch POST of the same call
// from the same page (the browser's cost of one HTTP request), interleaved, medians per call.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web page_call
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser, windowAddresses } from '../../tests/web/e2e/harness';
import { median } from './ready_mark';

const env = useProgramAndBrowser();
const ROUNDS = 7;
const CALLS = 400;

describe('a call from a page', () => {
  it('over the bridge against a plain fetch POST', { timeout: 240_000 }, async () => {
    const page = await env.browser.newPage();
    // The tray's page: it makes no calls of its own once it is up.
    const { tray } = await windowAddresses(env.ob, ['tray']);
    await page.goto(tray);
    await page.waitForFunction(() => !!window.__ORBITANE__);
    await page.locator('#app[data-app-ready="true"]').waitFor({ state: 'attached', timeout: 20_000 });
    const token = new URL(tray).searchParams.get('token')!;
    const bridge: number[] = [];
    const fetched: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const r = await page.evaluate(
        async ([n, tok]) => {
          const { core } = window.__ORBITANE__!;
          let t = performance.now();
          for (let i = 0; i < n; i++) await core.invoke('greet', { name: 'bench' });
          const ours = (performance.now() - t) / n;
          t = performance.now();
          for (let i = 0; i < n; i++) {
            const res = await fetch('/ipc/greet', { method: 'POST', headers: { Authorization: `Bearer ${tok}`, 'Content-Type': 'application/json' }, body: '{"name":"bench"}' });
            await res.json();
          }
          return { ours, plain: (performance.now() - t) / n };
        },
        [CALLS, token] as const,
      );
      bridge.push(r.ours);
      fetched.push(r.plain);
    }
    const ours = median(bridge);
    const plain = median(fetched);
    console.log(`page call (greet): bridge ${(ours * 1000).toFixed(0)} µs, plain fetch POST ${(plain * 1000).toFixed(0)} µs, ratio ${(ours / plain).toFixed(2)}`);
    expect(ours).toBeGreaterThan(0);
    await page.close();
  });
});
