// data.csv_process on 100,000 rows: parse, sort by a numeric column and its statistics, against a
// direct JS pass over the same text (split, Number sort, one sum loop); medians of 7 rounds.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web data_skills
import { describe, expect, it } from 'vitest';
import { csvProcess } from '../../web/skills/families/data';
import { median } from './ready_mark';

const ROWS = 100_000;

describe('data.csv_process', () => {
  it('sort and stats of 100,000 rows against a direct sort', { timeout: 240_000 }, () => {
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const lines = ['id,name,amount'];
    for (let i = 0; i < ROWS; i++) lines.push(i + ',item' + (next() % 1000) + ',' + (next() % 100000) / 100);
    const csv = lines.join('\n');

    const ours: number[] = [];
    const direct: number[] = [];
    for (let k = 0; k < 7; k++) {
      let t = performance.now();
      const sorted = csvProcess(csv, { operation: 'sort', column: 'amount' });
      const stats = csvProcess(csv, { operation: 'stats', column: 'amount' });
      ours.push(performance.now() - t);
      expect((sorted.result as unknown[]).length).toBe(ROWS);
      expect((stats.result as { count: number }).count).toBe(ROWS);

      t = performance.now();
      const rows = csv.split('\n').slice(1).map((l) => l.split(','));
      rows.sort((a, b) => Number(a[2]) - Number(b[2]));
      let sum = 0;
      for (const r of rows) sum += Number(r[2]);
      direct.push(performance.now() - t);
      expect(sum).toBeGreaterThan(0);
    }
    const [o, d] = [median(ours), median(direct)];
    console.log(`csv 100,000 rows: sort + stats ${o.toFixed(1)} ms, direct JS sort ${d.toFixed(1)} ms, ratio ${(o / d).toFixed(2)}`);
  });
});
