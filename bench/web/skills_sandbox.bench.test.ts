// One script through the sandbox (a worker from the program's sandbox file with its own policy,
// the globals taken away, the script compiled, its answer checked) against a bare worker made
// from a blob that echoes its message: each a worker started, one message there and back, the
// worker ended. Browser mode, in Chromium.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web skills_sandbox
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { SkillsProbe } from '../../tests/web/e2e/probe/skills';

const env = useProgramAndBrowser();
const probe = useProbe(env, 'skills.ts', false);
const ROUNDS = 41;

describe('script sandbox', () => {
  it('round trip against a bare blob worker', { timeout: 120_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__skills' in window);
    await context.unrouteAll();
    const r = await page.evaluate(async (rounds) => {
      const s = (window as unknown as { __skills: SkillsProbe }).__skills;
      const url = URL.createObjectURL(new Blob(['onmessage = (e) => postMessage(e.data.input.n);'], { type: 'text/javascript' }));
      const bare = (n: number) =>
        new Promise<unknown>((resolve) => {
          const w = new Worker(url);
          w.onmessage = (e) => {
            w.terminate();
            resolve(e.data);
          };
          w.postMessage({ scriptContent: '', input: { n } });
        });
      const sandbox: number[] = [];
      const blob: number[] = [];
      for (let i = -3; i < rounds; i++) {
        let t = performance.now();
        if ((await s.sandbox('return input.n', { n: i })) !== i) throw new Error('sandbox answer');
        if (i >= 0) sandbox.push(performance.now() - t);
        t = performance.now();
        if ((await bare(i)) !== i) throw new Error('bare answer');
        if (i >= 0) blob.push(performance.now() - t);
      }
      const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      return { sandbox: median(sandbox), blob: median(blob) };
    }, ROUNDS);
    await context.close();
    expect(r.sandbox).toBeGreaterThan(0);
    console.log(`script round trip: sandbox ${r.sandbox.toFixed(2)} ms, bare blob worker ${r.blob.toFixed(2)} ms, ratio ${(r.sandbox / r.blob).toFixed(2)}x (median of ${ROUNDS})`);
  });
});
