// The user database through the SQL plug-in: opening with the migrations, on an empty and on a
// current file; 1,000 upsertFlow calls through the page bridge, one after the other, against the
// same statements in one process of the raw engine (the sqlite3 tool, WAL, synchronous NORMAL,
// each statement its own transaction).
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web userdb
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from '../../tests/web/e2e/harness';
import { useProbe } from '../../tests/web/e2e/probe/serve';
import type * as UserDb from '../../web/storage/db';
import type { useDBStore } from '../../web/storage/db';

type Probe = typeof UserDb & { store: ReturnType<typeof useDBStore> };
const env = useProgramAndBrowser();
const probe = useProbe(env, 'userdb.ts', false);
const N = 1000;

describe('user database', () => {
  it('open, migrations and upsertFlow', { timeout: 240_000 }, async () => {
    const context = await env.browser.newContext();
    await probe.serve(context);
    const page = await context.newPage();
    await page.goto(env.ob.page('probe.html', 'main'));
    await page.waitForFunction(() => '__userdb' in window);
    // Once the probe is loaded nothing more is served by the test: a route left in place would
    // carry every bridge call through this process and time that instead of the bridge.
    await context.unrouteAll();
    const dir = join(env.ob.home, 'bench-user');
    mkdirSync(dir, { recursive: true });
    const r = await page.evaluate(
      async ({ d, n }) => {
        const u = (window as unknown as { __userdb: Probe }).__userdb;
        const t0 = performance.now();
        await u.store.initForUser(d);
        const empty = performance.now() - t0;
        const opens: number[] = [];
        for (let i = 0; i < 5; i++) {
          const t = performance.now();
          await u.store.initForUser(d);
          opens.push(performance.now() - t);
        }
        const db = u.store.db!;
        const t1 = performance.now();
        for (let i = 0; i < n; i++) await u.upsertFlow(db, { id: `f${i}`, name: `flow ${i}`, canvas_data: '{"nodes":[],"edges":[]}', flow_config: { i } });
        const upserts = performance.now() - t1;
        await u.store.close();
        opens.sort((a, b) => a - b);
        return { empty, current: opens[2], upserts };
      },
      { d: dir, n: N },
    );
    await context.close();

    // The same statements in the raw engine, in one process.
    const file = join(env.ob.home, 'bench-raw.sqlite');
    const now = new Date().toISOString();
    const schema = execFileSync('sqlite3', [join(dir, 'database.sqlite'), '.schema']).toString().split('\n').filter((l) => !l.includes('sqlite_sequence'));
    execFileSync('sqlite3', [file, ['PRAGMA journal_mode = WAL;', ...schema].join('\n')]);
    const lines = ['PRAGMA synchronous = NORMAL;', 'PRAGMA busy_timeout = 5000;'];
    for (let i = 0; i < N; i++)
      lines.push(
        `INSERT INTO flows (id, name, description, category, canvas_data, flow_config, icon, created_at, updated_at, cloud_sync_version, cloud_content_hash) VALUES ('f${i}', 'flow ${i}', NULL, NULL, '{"nodes":[],"edges":[]}', '{"i":${i}}', NULL, '${now}', '${now}', IFNULL(NULL, 0), NULL) ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, category = excluded.category, canvas_data = excluded.canvas_data, flow_config = excluded.flow_config, icon = excluded.icon, updated_at = excluded.updated_at, cloud_sync_version = COALESCE(NULL, flows.cloud_sync_version), cloud_content_hash = COALESCE(NULL, flows.cloud_content_hash);`,
      );
    const script = join(env.ob.home, 'bench.sql');
    writeFileSync(script, lines.join('\n'));
    const t = performance.now();
    execFileSync('sqlite3', [file, `.read ${script}`]);
    const raw = performance.now() - t;
    expect(execFileSync('sqlite3', [file, 'SELECT count(*) FROM flows']).toString().trim()).toBe(String(N));

    const f = (x: number) => x.toFixed(1);
    console.log(
      `open + migrations: empty file ${f(r.empty)} ms, current file ${f(r.current)} ms (median of 5)\n` +
        `${N} upsertFlow: bridge ${f(r.upserts)} ms (${f((r.upserts * 1000) / N)} us each), raw engine in one process ${f(raw)} ms, ratio ${(r.upserts / raw).toFixed(1)}x`,
    );
  });
});
