// 10,000 calls of sys.echo through the gateway's invoke (lookup, parameter check, place among the
// five, time limit, result check) against the bare handler awaited in a loop; the log is silent
// so that the gateway's own work is what is timed. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skills_gateway
import { describe, expect, it } from 'vitest';
import { timedPair } from './ready_mark';
import { silentSkills } from './silent_skills';

const N = 10_000;

describe('skill gateway', () => {
  it('invoke against the bare handler', { timeout: 120_000 }, async () => {
    const { registry, gateway } = silentSkills();
    const echo = registry.get('sys.echo')!;
    const run = { signal: new AbortController().signal, timeoutMs: 30_000 };

    const viaGateway = async () => {
      const t = performance.now();
      for (let i = 0; i < N; i++) {
        const r = await gateway.invoke({ actionId: 'sys.echo', payload: { content: i } });
        if (r.data !== i) throw new Error('wrong answer');
      }
      return performance.now() - t;
    };
    const bare = async () => {
      const t = performance.now();
      for (let i = 0; i < N; i++) {
        const r = await echo.handler({ content: i }, {}, run);
        if (r !== i) throw new Error('wrong answer');
      }
      return performance.now() - t;
    };
    const [gm, bm] = await timedPair(viaGateway, bare);
    expect(gateway.activeCount).toBe(0);
    console.log(`${N} sys.echo: invoke ${gm.toFixed(1)} ms (${((gm * 1000) / N).toFixed(2)} us each), bare handler ${bm.toFixed(1)} ms, ratio ${(gm / bm).toFixed(1)}x (median of 7)`);
  });
});
