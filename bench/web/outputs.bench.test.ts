// Node outputs and run records through the page bridge: persisting a 1 MB answer (cleaning,
// sections, output.md, manifest.json, data.json) against one raw write of the same text through
// the file plug-in; 10,000 appendLog calls against the same rows in one INSERT (their values as one JSON parameter).
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web outputs
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';

interface Probe {
  settings: { setDataRootPath(p: string): Promise<void> };
  db: { initForUser(dir: string): Promise<void>; db: { execute(q: string, v?: unknown[]): Promise<unknown> } };
  flows: { loadFlows(): Promise<void> };
  persistence: { persistNodeOutput(id: string, pos: number, result: unknown, o: Record<string, unknown>): Promise<unknown> };
  execution: { initSession(flow: string): Promise<string | null>; appendLog(level: string, message: string, node?: string | null): void; sessionId: string | null };
}
const env = useProgramAndBrowser();
const probe = useProbe(env, 'flows.ts', false);
const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('node outputs and run records', () => {
  it('persisting a 1 MB answer; 10,000 appendLog', { timeout: 240_000 }, async () => {
    const dir = join(env.ob.home, 'bench-outputs');
    mkdirSync(dir, { recursive: true });
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__flows' in window);
    await context.unrouteAll();
    const r = await page.evaluate(async (d) => {
      const p = (window as unknown as { __flows: Probe }).__flows;
      await p.settings.setDataRootPath(d).catch(() => {});
      await p.db.initForUser(d);
      await p.db.db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f1', 'F', '{}', '{"shortId":"ABC123"}')`);
      await p.flows.loadFlows();
      const para = '## 第 N 节\n' + '这是一段用于测试的正文，包含一些 Markdown 内容和 **强调**。\n'.repeat(40) + '\n';
      let answer = '好的，以下是报告：\n\n';
      for (let i = 0; answer.length < 1_000_000; i++) answer += para.replace('N', String(i));
      answer += '\n希望对你有帮助！';
      const fs = (window as unknown as { __ORBITANE__: { fs: { writeTextFile(p: string, t: string): Promise<void>; mkdir(p: string, o: unknown): Promise<void> } } }).__ORBITANE__.fs;
      await fs.mkdir(d + '/raw', { recursive: true });
      const persists: number[] = [];
      const raws: number[] = [];
      for (let k = 0; k < 7; k++) {
        const t = performance.now();
        const c = await p.persistence.persistNodeOutput('n1', k + 1, answer, { flowId: 'f1', currentArtifactsDir: 'artifacts_0101_000000', nodeTitle: 'bench' });
        persists.push(performance.now() - t);
        if (!c) throw new Error('not persisted');
        const s = performance.now();
        await fs.writeTextFile(`${d}/raw/out${k}.md`, answer);
        raws.push(performance.now() - s);
      }
      await p.execution.initSession('f1');
      const N = 10_000;
      const t1 = performance.now();
      for (let i = 0; i < N; i++) p.execution.appendLog('info', `line ${i} of the run`, 'n1');
      const queued = performance.now() - t1;
      // Each call's row is written in the background; wait for the last.
      const countRows = async () => Number(((await (p.db.db as unknown as { select(q: string): Promise<{ n: number }[]> }).select('SELECT count(*) AS n FROM execution_logs_entries'))[0]).n);
      while ((await countRows()) < N + 1) await new Promise((res) => setTimeout(res, 5));
      const logs = performance.now() - t1;
      // One statement for all rows: their values as one JSON parameter.
      const rows = Array.from({ length: N }, (_, j) => [p.execution.sessionId, 'n1', 'info', `line ${j} of the run`, new Date().toISOString()]);
      const t2 = performance.now();
      await p.db.db.execute(
        `INSERT INTO execution_logs_entries (session_id, node_id, level, message, timestamp)
         SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 FROM json_each($1)`,
        [JSON.stringify(rows)],
      );
      const batched = performance.now() - t2;
      return { persists, raws, size: answer.length, queued, logs, batched };
    }, dir);
    await context.close();
    expect(execFileSync('sqlite3', [join(dir, 'database.sqlite'), 'SELECT count(*) FROM execution_logs_entries']).toString().trim()).toBe('20001');
    const f = (x: number) => x.toFixed(1);
    const p = median(r.persists);
    const w = median(r.raws);
    console.log(
      `persisting a ${(r.size / 1e6).toFixed(2)} MB answer: ${f(p)} ms, one raw write of it ${f(w)} ms, ratio ${(p / w).toFixed(1)}x (medians of 7)\n` +
        `10,000 appendLog: ${f(r.queued)} ms in the calls, ${f(r.logs)} ms until every row is in; the same rows in one batched INSERT ${f(r.batched)} ms, ratio ${(r.logs / r.batched).toFixed(1)}x`,
    );
  });
});
