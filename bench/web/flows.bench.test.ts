// The flow stores through the page bridge: saving a 200-node flow from the workflow store against
// JSON.stringify of the same flow in the page, and loadFlows over 1,000 flows and 20,000 assets
// against the same two SELECTs in one process of the raw engine (the sqlite3 tool, its start
// taken off by a run of "SELECT 1"), in turns.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web flows
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';

interface Probe {
  db: { initForUser(dir: string): Promise<void> };
  flows: { loadFlows(): Promise<void>; flows: unknown[]; assets: unknown[] };
  workflow: { setActiveFlowId(id: string): void; name: string; nodes: unknown[]; saveFlowToDb(o: { strict: boolean }): Promise<void> };
}
const env = useProgramAndBrowser();
const probe = useProbe(env, 'flows.ts', false);
const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('flow stores', () => {
  it('save of a 200-node flow; loadFlows of 1,000 flows and 20,000 assets', { timeout: 240_000 }, async () => {
    const dir = join(env.ob.home, 'bench-flows');
    mkdirSync(dir, { recursive: true });
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__flows' in window);
    await context.unrouteAll();
    await page.evaluate((d) => (window as unknown as { __flows: Probe }).__flows.db.initForUser(d), dir);

    const save = await page.evaluate(async () => {
      const { workflow: w } = (window as unknown as { __flows: Probe }).__flows;
      w.setActiveFlowId('big');
      w.name = 'big flow';
      for (let i = 0; i < 200; i++)
        w.nodes.push({ id: crypto.randomUUID(), title: `步骤 ${i}`, config: { actionType: 'semantic', prompt: `请处理 {{步骤 ${i - 1}}} 的结果，`.repeat(8), advancedConfig: { timeout: 60000, selectedModel: 'm', nodeRules: '' }, preCheckItems: [], postActionItems: [] } });
      // The reference is the flow as plain data (the store's copy sits behind reactive proxies).
      const plain = JSON.parse(JSON.stringify({ nodes: w.nodes }));
      const saves: number[] = [];
      const strs: number[] = [];
      for (let k = 0; k < 21; k++) {
        const t = performance.now();
        await w.saveFlowToDb({ strict: true });
        saves.push(performance.now() - t);
        const s = performance.now();
        JSON.stringify(plain);
        strs.push(performance.now() - s);
      }
      // One bare statement with the same text through the bridge: what a save cannot go below.
      const db = (window as unknown as { __flows: { db: { db: { execute(q: string, v: unknown[]): Promise<unknown> } } } }).__flows.db.db;
      const text = JSON.stringify(plain);
      const bare: number[] = [];
      for (let k = 0; k < 21; k++) {
        const t = performance.now();
        await db.execute('UPDATE flows SET canvas_data = $1 WHERE id = $2', [text, 'big']);
        bare.push(performance.now() - t);
      }
      return { saves, strs, bare, bytes: text.length };
    });

    const file = join(dir, 'database.sqlite');
    execFileSync('sqlite3', [
      file,
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
         INSERT INTO flows (id, name, category, canvas_data, flow_config, updated_at) SELECT 'f' || i, 'flow ' || i, 'AI', '{"nodes":[{"id":"n1","config":{"prompt":"p"}}]}', '{"shortId":"ABC123","rules":"r"}', datetime('now', '-' || i || ' seconds') FROM n;
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
         INSERT INTO assets (id, flow_id, node_id, type, name, path, metadata) SELECT 'a' || i, 'f' || (1 + i % 1000), 'n1', 'image', 'asset ' || i, '/data/flows/flow_ABC123/a' || i || '.png', '{"nodeId":"n1","source":"节点输出","managed":true}' FROM n;`,
    ]);
    // loadFlows in the page and the sqlite3 tool in turns, so both share the machine's load.
    const loadOnce = () =>
      page.evaluate(async () => {
        const { flows } = (window as unknown as { __flows: Probe }).__flows;
        let t = performance.now();
        await flows.loadFlows();
        const run = performance.now() - t;
        const db = (window as unknown as { __flows: { db: { db: { select(q: string): Promise<unknown[]> } } } }).__flows.db.db;
        t = performance.now();
        await db.select('SELECT * FROM flows ORDER BY updated_at DESC');
        await db.select('SELECT * FROM assets ORDER BY created_at DESC');
        return { run, rawBridge: performance.now() - t, flows: flows.flows.length, assets: flows.assets.length };
      });
    const timed = (sql: string) => {
      const t = performance.now();
      execFileSync('sqlite3', ['-json', file, sql], { maxBuffer: 1 << 28 });
      return performance.now() - t;
    };
    const tool = () => timed('SELECT * FROM flows ORDER BY updated_at DESC; SELECT * FROM assets ORDER BY created_at DESC;') - timed('SELECT 1;');
    await loadOnce();
    tool();
    const loads: { run: number; rawBridge: number; flows: number; assets: number }[] = [];
    const raws: number[] = [];
    for (let k = 0; k < 7; k++) {
      loads.push(await loadOnce());
      raws.push(tool());
    }
    expect([loads[0].flows, loads[0].assets]).toEqual([1001, 20000]);
    await context.close();
    const load = { runs: loads.map((x) => x.run), rawBridge: median(loads.map((x) => x.rawBridge)) };

    const f = (x: number) => x.toFixed(2);
    const s = median(save.saves);
    const j = median(save.strs);
    const l = median(load.runs);
    const r = median(raws);
    console.log(
      `save of a 200-node flow (${save.bytes} bytes of nodes): ${f(s)} ms, JSON.stringify ${f(j)} ms, ratio ${(s / j).toFixed(1)}x (medians of 21); one bare UPDATE of the nodes through the bridge ${f(median(save.bare))} ms\n` +
        `loadFlows 1,000 flows + 20,000 assets: bridge ${f(l)} ms, the same SELECTs in the sqlite3 tool ${f(r)} ms, ratio ${(l / r).toFixed(1)}x (medians of 7); the SELECTs alone through the bridge ${f(load.rawBridge)} ms`,
    );
  });
});
