// What a flow node costs beyond its own work, in a page of the program: a run of 20 pass-through
// nodes (the window's engine, run record, node folders and files, asset loader) per node, against
// a plain loop in the same page doing the same record work per node (a running row, a folder, one
// output file, a done row); once with the user's store holding only the flow, once with 20,000
// assets of other flows in it. Interleaved rounds, medians.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web node_cost
import { describe, expect, it } from 'vitest';
import { useFakeProviderProgram, useUserWindows } from '../../tests/web/e2e/provider_env';
import type { OrchestratorProbe } from '../../tests/web/e2e/probe/orchestrator';
import { timedPair } from './ready_mark';

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'nc-bench');
const NODES = 20;
const ROUNDS = Number(process.env.ORBITANE_ROUNDS ?? 9);
type Fs = { mkdir(p: string, o: { recursive: boolean }): Promise<void>; writeTextFile(p: string, t: string): Promise<void> };

describe('the cost of a node', () => {
  it('20 pass-through nodes against the same record work in a loop, with and without 20,000 assets', { timeout: 600_000 }, async () => {
    const main = user.main();
    await main.evaluate(async (n) => {
      const r = (window as unknown as { __run: OrchestratorProbe }).__run;
      const nodes = Array.from({ length: n }, (_, i) => ({ id: 'p' + i, title: `直通 ${i + 1}`, config: { actionType: 'hmi' } }));
      await r.flows.upsertFlow({ id: 'flow-nc', name: '直通', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ shortId: 'NC2000', globalTimeout: 0 }) });
      await r.flows.loadFlows();
      await r.db.db!.execute(`INSERT INTO execution_sessions (id, flow_id, status, run_mode, started_at) VALUES ('loop', 'flow-nc', 'running', 'visible', $1)`, [new Date().toISOString()]);
    }, NODES);

    // One run of the flow, per node in ms.
    const run = () =>
      main.evaluate(async (n) => {
        const r = (window as unknown as { __run: OrchestratorProbe }).__run;
        const t = performance.now();
        const out = await r.run('flow-nc');
        if (out !== 'done') throw new Error(out);
        return (performance.now() - t) / n;
      }, NODES);
    // The same record work written out, per node in ms.
    let k = 0;
    const loop = () =>
      main.evaluate(
        async ({ n, round, root }) => {
          const r = (window as unknown as { __run: OrchestratorProbe }).__run;
          const db = r.db.db!;
          const fs = (window as unknown as { __ORBITANE__: { fs: Fs } }).__ORBITANE__.fs;
          const t = performance.now();
          for (let i = 0; i < n; i++) {
            const id = `loop-${round}-${i}`;
            await db.execute(`INSERT INTO node_executions (id, session_id, node_id, status, input_data, started_at) VALUES ($1, 'loop', $2, 'running', '{}', $3)`, [id, 'p' + i, new Date().toISOString()]);
            const dir = `${root}/loop/${round}/node_${i + 1}`;
            await fs.mkdir(dir, { recursive: true });
            await fs.writeTextFile(dir + '/output.md', 'ok');
            await db.execute('UPDATE node_executions SET status = $1, output_data = $2, completed_at = $3, duration = 0 WHERE id = $4', ['success', '"ok"', new Date().toISOString(), id]);
            r.records.nodeStates['p' + i] = { status: 'success' } as never;
          }
          return (performance.now() - t) / n;
        },
        { n: NODES, round: k++, root: user.root() },
      );

    const [small, smallLoop] = await timedPair(run, loop, ROUNDS);
    const states = await main.evaluate(() => Object.values((window as unknown as { __run: OrchestratorProbe }).__run.records.nodeStates).map((s) => s.status));
    expect(states.length).toBe(NODES);

    // 20,000 assets of 200 other flows, 100 each, as the program stores them.
    await main.evaluate(async () => {
      const db = (window as unknown as { __run: OrchestratorProbe }).__run.db.db!;
      await db.execute(
        `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
         INSERT INTO flows (id, name, canvas_data, flow_config, created_at, updated_at) SELECT 'flow-other-' || i, '其他 ' || i, '{"nodes":[]}', '{}', datetime('now'), datetime('now') FROM n`,
      );
      await db.execute(
        `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
         INSERT INTO assets (id, flow_id, node_id, type, path, metadata, name, created_at)
         SELECT 'other-' || i, 'flow-other-' || (i / 100), 'n' || (i % 10), 'txt', '/data/other/' || i || '.txt', json_object('size', i, 'nodeId', 'n' || (i % 10)), '资料 ' || i || '.txt', datetime('now', '-' || i || ' seconds') FROM n`,
      );
    });
    const [large, largeLoop] = await timedPair(run, loop, ROUNDS);

    const f = (x: number) => x.toFixed(2);
    console.log(`per node: engine ${f(small)} ms, the same record work in a loop ${f(smallLoop)} ms, ratio ${(small / smallLoop).toFixed(2)}x`);
    console.log(`per node with 20,000 assets in the store: engine ${f(large)} ms, loop ${f(largeLoop)} ms, ratio ${(large / largeLoop).toFixed(2)}x; against the small store ${(large / small).toFixed(2)}x`);
  });
});
