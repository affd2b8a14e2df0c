// One look of the run-schedule loop (`reschedule`, which arms the timer) over 1,000 flows with 5
// schedules each against a bare walk that computes the same earliest due time. Node only.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web schedules
import { describe, expect, it } from 'vitest';
import { useExecutionScheduler } from '../../web/flow/scheduler';
import { nextDueTime, type DueEntry } from '../../web/flow/schedules';
import { realClock } from '../../web/shell/windows/host';
import { median } from './ready_mark';

const FLOWS = 1000;
const PER_FLOW = 5;
const TYPES = ['daily', 'weekly', 'monthly', 'specific', 'manual'];

function entry(f: number, i: number): DueEntry {
  const time = `${String((f + i) % 24).padStart(2, '0')}:${String((f * 7 + i) % 60).padStart(2, '0')}`;
  return { id: `e${i}`, type: TYPES[i], time, day: (f + i) % 7, date: '2027-06-15' };
}

describe('schedules', () => {
  it('arm against a bare walk', { timeout: 120_000 }, () => {
    const flows = Array.from({ length: FLOWS }, (_, f) => ({ id: `f${f}`, name: `flow ${f}`, flow_config: { executionPlanList: Array.from({ length: PER_FLOW }, (_, i) => entry(f, i)) } }));
    const quiet = { info() {}, warn() {}, error() {} };
    const s = useExecutionScheduler(() => {}, { clock: realClock, flows: () => flows, log: quiet });
    s.start();
    const viaArm = () => {
      const t = performance.now();
      s.reschedule();
      return performance.now() - t;
    };
    const bare = () => {
      const t = performance.now();
      const now = Date.now();
      let first = Infinity;
      for (const f of flows) for (const e of f.flow_config.executionPlanList) first = Math.min(first, nextDueTime(e, now) ?? Infinity);
      if (!Number.isFinite(first)) throw new Error('nothing due');
      return performance.now() - t;
    };
    for (let i = 0; i < 3; i++) viaArm(), bare();
    const a: number[] = [];
    const b: number[] = [];
    for (let i = 0; i < 15; i++) {
      a.push(viaArm());
      b.push(bare());
    }
    s.stop();
    const am = median(a);
    const bm = median(b);
    expect(am).toBeGreaterThan(0);
    console.log(`${FLOWS} flows x ${PER_FLOW} schedules: arm ${am.toFixed(2)} ms, bare walk ${bm.toFixed(2)} ms, ratio ${(am / bm).toFixed(2)}x (median of 15)`);
  });
});
