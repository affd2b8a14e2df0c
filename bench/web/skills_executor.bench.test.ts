// A plan of 20 sys.echo steps, each naming the previous step's result, through the plan executor
// (references, checks, log text, results kept) against the same 20 calls made straight through
// the gateway's callDynamic. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skills_executor
import { describe, expect, it } from 'vitest';
import { SkillExecutor } from '../../web/skills/planner/executor';
import type { SkillPlan } from '../../web/skills/planner/plan';
import { realClock } from '../../web/shell/windows/host';
import { timedPair } from './ready_mark';
import { silent, silentSkills } from './silent_skills';

const STEPS = 20;
const ROUNDS = 500;

describe('plan executor', () => {
  it('a 20-step plan against 20 gateway calls', { timeout: 120_000 }, async () => {
    const { registry, approvals, gateway } = silentSkills();
    const executor = new SkillExecutor({ gateway, registry, approvals, initSkills: () => {}, clock: realClock, log: silent });
    const plan: SkillPlan = {
      steps: Array.from({ length: STEPS }, (_, i) => ({ skill: 'sys.echo', parameters: { content: i === 0 ? 'start' : '{{STEP_' + (i - 1) + '_RESULT}}' }, rationale: 'echo' })),
      originalPrompt: 'bench',
      isDirectResponse: false,
    };
    const viaPlan = async () => {
      const t = performance.now();
      for (let r = 0; r < ROUNDS; r++) {
        const out = await executor.execute(plan);
        if (out.hasErrors || out.steps[STEPS - 1].data !== 'start') throw new Error('wrong answer');
      }
      return performance.now() - t;
    };
    const direct = async () => {
      const t = performance.now();
      for (let r = 0; r < ROUNDS; r++) {
        let last: unknown = 'start';
        for (let i = 0; i < STEPS; i++) last = (await gateway.callDynamic('sys.echo', { content: last }, {}, 30_000)).data;
        if (last !== 'start') throw new Error('wrong answer');
      }
      return performance.now() - t;
    };
    const [pm, dm] = await timedPair(viaPlan, direct);
    expect(gateway.activeCount).toBe(0);
    console.log(`${ROUNDS} plans of ${STEPS} steps: executor ${pm.toFixed(1)} ms (${((pm * 1000) / ROUNDS).toFixed(1)} us a plan), gateway calls ${dm.toFixed(1)} ms, ratio ${(pm / dm).toFixed(2)}x (median of 7)`);
  });
});
