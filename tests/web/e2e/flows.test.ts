// The flow stores against the program's SQL plug-in and events in Chromium: a flow saved in one
// window reaches another window's list, and the row on disk is the one the store wrote.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';

interface Probe {
  db: { initForUser(dir: string): Promise<void>; status: string };
  flows: { loadFlows(): Promise<void>; flows: { id: string; name: string }[]; removeFlow(id: string): Promise<void> };
  workflow: { setActiveFlowId(id: string): void; name: string; nodes: unknown[]; saveFlowToDb(o: { strict: boolean }): Promise<void>; shortId: string };
}
declare global {
  interface Window {
    __flows: Probe;
  }
}

const env = useProgramAndBrowser();
const probe = useProbe(env, 'flows.ts', false);

async function openPage(label: string, dir: string) {
  const context = await env.browser.newContext();
  await probe.serve(context);
  const page = await context.newPage();
  await page.goto(env.ob.page('probe.html', label));
  await page.waitForFunction(() => '__flows' in window);
  const status = await page.evaluate(async (d) => {
    await window.__flows.db.initForUser(d);
    await window.__flows.flows.loadFlows();
    return window.__flows.db.status;
  }, dir);
  expect(status).toBe('connected');
  return { page, context };
}

describe('flow list across windows', () => {
  it('a save in one window refreshes the list of another, and so does a delete', async () => {
    const dir = join(env.ob.home, 'flows-user');
    mkdirSync(dir, { recursive: true });
    const main = await openPage('main', dir);
    const bench = await openPage('workbench-1a2b3c4d', dir);
    const shortId = await bench.page.evaluate(async () => {
      const w = window.__flows.workflow;
      w.setActiveFlowId('f-e2e');
      w.name = '日报';
      w.nodes.push({ id: 'n1', title: 'A', config: { prompt: 'p' } });
      await w.saveFlowToDb({ strict: true });
      return w.shortId;
    });
    expect(shortId).toMatch(/^[0-9A-Z]{6}$/);
    await main.page.waitForFunction(() => window.__flows.flows.flows.some((f) => f.name === '日报'), null, { timeout: 10_000 });
    const row = execFileSync('sqlite3', [join(dir, 'database.sqlite'), "SELECT name, json_extract(flow_config, '$.shortId'), json_array_length(canvas_data, '$.nodes') FROM flows"], { encoding: 'utf8' }).trim();
    expect(row).toBe(`日报|${shortId}|1`);
    await main.page.evaluate(() => window.__flows.flows.removeFlow('f-e2e'));
    await bench.page.waitForFunction(() => window.__flows.flows.flows.length === 0, null, { timeout: 10_000 });
    await main.context.close();
    await bench.context.close();
  });
});
