// fs.list_dir of a folder of 5,000 files from a page, through the skill gateway and the bridge to
// the native list_tree op, against the op called in-process on the same folder (the skill-ops
// benchmark program, started here with the folder); medians per listing.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     ORBITANE_SKILL_OPS_BENCH=<build>/bench/bench_skill_ops_bench \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web skills_list_dir
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type { SkillsProbe } from '../../tests/web/e2e/probe/skills';
import { median } from './ready_mark';

const FILES = 5000;
const ROUNDS = 7;
const CALLS = 10;
const env = useProgramAndBrowser();
const probe = useProbe(env, 'skills.ts', false);

describe('fs.list_dir', () => {
  it('through the bridge against list_tree in-process', { timeout: 240_000 }, async () => {
    const bench = process.env.ORBITANE_SKILL_OPS_BENCH;
    if (!bench) throw new Error('ORBITANE_SKILL_OPS_BENCH names the skill-ops benchmark program');
    const dir = join(env.ob.home, 'listing');
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < FILES; i++) writeFileSync(join(dir, 'file_' + String(i).padStart(5, '0') + '.txt'), String(i));

    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__skills' in window);
    const bridge: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      bridge.push(
        await page.evaluate(
          async ([directory, n]) => {
            const probe = (window as unknown as { __skills: SkillsProbe }).__skills;
            const t = performance.now();
            for (let i = 0; i < n; i++) {
              const r = await probe.skill('fs.list_dir', { directory });
              if (r.status !== 'success' || (r.data as { count: number }).count !== 200) throw new Error(JSON.stringify(r));
            }
            return (performance.now() - t) / n;
          },
          [dir, CALLS] as const,
        ),
      );
    }
    await context.close();

    const out = execFileSync(bench, ['--benchmark_filter=^BM_ListTreeOf/', '--benchmark_format=json', '--benchmark_repetitions=' + ROUNDS, '--benchmark_report_aggregates_only=true'], {
      env: { ...process.env, ORBITANE_BENCH_LIST_TREE: dir },
      encoding: 'utf8',
    });
    const runs = (JSON.parse(out) as { benchmarks: { aggregate_name?: string; real_time: number; time_unit: string }[] }).benchmarks;
    const m = runs.find((b) => b.aggregate_name === 'median');
    expect(m?.time_unit).toBe('ms');
    const ours = median(bridge);
    const inProcess = m!.real_time;
    console.log(`fs.list_dir of ${FILES} files: bridge ${ours.toFixed(2)} ms, list_tree in-process ${inProcess.toFixed(2)} ms, ratio ${(ours / inProcess).toFixed(2)}`);
  });
});
