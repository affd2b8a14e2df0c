// The main window's flow list: 1,000 flows (plus 50 cloud-only ghosts) filtered by category and
// search and sorted by quick-run state, against one raw pass that reads the same fields; and the
// status lines of all cards (next run from each flow's plans) against reading their names.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web main_list
import { describe, expect, it } from 'vitest';
import { time } from './ready_mark';
import { ghostEntry, shownFlows, statusLine, type ListedFlow, type QuickRunState } from '../../web/windows/main/flow_list';

const CATS = ['办公', 'AI', '数据处理', '媒体'];
const flows: ListedFlow[] = Array.from({ length: 1000 }, (_, i) => ({
  id: `flow-${i}`,
  name: `工作流 ${i} Weekly Report`,
  description: i % 3 ? `整理第 ${i} 份报表` : null,
  category: CATS[i % CATS.length],
  flow_config: { executionPlanList: i % 2 ? [{ id: 'p', type: 'daily', time: '09:30' }, { id: 'q', type: 'weekly', day: i % 7, time: '18:00' }] : [] },
}));
const ghosts = Array.from({ length: 50 }, (_, i) => ghostEntry({ id: `cloud-${i}`, name: `云端 ${i}` }));
const runs: Record<string, QuickRunState> = {};
for (let i = 0; i < 1000; i += 97) runs[`flow-${i}`] = { flowId: `flow-${i}`, flowName: '', status: i % 2 ? 'running' : 'success', message: '', startTime: 0, acknowledged: false };

describe('main window list', () => {
  it('filter and sort of 1,000 flows against a raw pass', () => {
    let sink = 0;
    const raw = () => {
      const out: ListedFlow[] = [];
      for (const f of [...flows, ...ghosts]) if ((f.category ?? '') === '办公' && (f.name + (f.description ?? '')).toLowerCase().includes('report')) out.push(f);
      return out;
    };
    for (let i = 0; i < 50; i++) sink += shownFlows(flows, ghosts, '办公', 'report', runs).length + raw().length;
    const list = time(300, () => (sink += shownFlows(flows, ghosts, '办公', 'Report', runs).length));
    const pass = time(300, () => (sink += raw().length));
    expect(sink).toBeGreaterThan(0);
    console.log(`filter + sort ${list.toFixed(3)} ms, raw pass ${pass.toFixed(3)} ms; ratio ${(list / pass).toFixed(2)}x`);
  });

  it('the status lines of 1,000 cards', () => {
    const now = new Date(2026, 2, 10, 12, 0).getTime();
    let sink = 0;
    const lines = time(50, () => {
      for (const f of flows) sink += statusLine(f, runs[f.id], now).length;
    });
    const names = time(50, () => {
      for (const f of flows) sink += f.name.length;
    });
    expect(sink).toBeGreaterThan(0);
    console.log(`1,000 status lines ${lines.toFixed(3)} ms (reading the names: ${names.toFixed(3)} ms)`);
  });
});
