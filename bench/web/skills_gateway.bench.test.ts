// 10,000 calls of sys.echo through the gateway's invoke (lookup, parameter check, place among the
// five, time limit, result check) against the bare handler awaited in a loop; the log is silent
// so that the gateway's own work is what is timed. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skills_gateway
import { describe, expect, it } from 'vitest';
import { DangerApprovals } from '../../web/skills/approvals';
import { utilitySkills } from '../../web/skills/families/utility';
import { SkillGateway } from '../../web/skills/gateway';
import { SkillRegistry } from '../../web/skills/registry';
import { SuspendManager } from '../../web/skills/suspend';
import { realClock } from '../../web/shell/windows/host';
import { median } from './ready_mark';

const N = 10_000;
const silent = { debug() {}, info() {}, warn() {}, error() {} };

describe('skill gateway', () => {
  it('invoke against the bare handler', { timeout: 120_000 }, async () => {
    const registry = new SkillRegistry(silent);
    for (const s of utilitySkills()) registry.register(s);
    registry.markInitialized();
    const suspend = new SuspendManager(realClock, silent);
    const approvals = new DangerApprovals({ showModal: async () => false }, realClock, silent);
    const gateway = new SkillGateway({ registry, suspend, approvals, initSkills: () => {}, clock: realClock, log: silent });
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
    await viaGateway();
    await bare();
    const g: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 7; i++) {
      g.push(await viaGateway());
      b.push(await bare());
    }
    expect(gateway.activeCount).toBe(0);
    const gm = median(g);
    const bm = median(b);
    console.log(`${N} sys.echo: invoke ${gm.toFixed(1)} ms (${((gm * 1000) / N).toFixed(2)} us each), bare handler ${bm.toFixed(1)} ms, ratio ${(gm / bm).toFixed(1)}x (median of 7)`);
  });
});
