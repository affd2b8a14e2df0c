// The flow stores against the program's SQL plug-in and events in Chromium: a flow saved in one
// window reaches another window's list, and the row on disk is the one the store wrote.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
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

describe('node outputs through the program', () => {
  it('keeps a result as files of its run folder and refuses a media download from this machine', async () => {
    const dir = join(env.ob.home, 'outputs-user');
    mkdirSync(dir, { recursive: true });
    const media = createServer((_req, res) => res.writeHead(200, { 'content-type': 'image/png' }).end('png'));
    await new Promise<void>((r) => media.listen(0, '127.0.0.1', r));
    const port = (media.address() as AddressInfo).port;
    let hits = 0;
    media.on('request', () => hits++);
    const { page, context } = await openPage('main', dir);
    const r = await page.evaluate(
      async ({ d, port }) => {
        const p = window.__flows as unknown as {
          settings: { setDataRootPath(p: string): Promise<void> };
          db: { db: { execute(q: string): Promise<unknown> } };
          flows: { loadFlows(): Promise<void> };
          persistence: { createRunFolder(id: string): Promise<string> | null; persistNodeOutput(id: string, n: number, r: unknown, o: unknown): Promise<{ files: { name: string; path: string }[]; summary: string } | null> };
        };
        await p.settings.setDataRootPath(d).catch(() => {});
        await p.db.db.execute(`INSERT INTO flows (id, name, canvas_data, flow_config) VALUES ('f9', 'F', '{}', '{"shortId":"ZX81AB"}')`);
        await p.flows.loadFlows();
        const run = await p.persistence.createRunFolder('f9');
        const png = 'data:image/png;base64,iVBORw0KGgo=';
        const c = await p.persistence.persistNodeOutput('n1', 1, { content: `好的，以下是结果\n# 图\n![a](${png})` }, { flowId: 'f9', currentArtifactsDir: run, nodeTitle: 'T' });
        const invoke = (window as unknown as { __ORBITANE__: { core: { invoke(c: string, a: unknown): Promise<unknown> } } }).__ORBITANE__.core.invoke;
        const refused = await invoke('fs_download_file', { id: 'x', url: `http://[::ffff:127.0.0.1]:${port}/a.png`, targetPath: `${d}/x.png`, mediaOnly: true }).then(
          () => 'downloaded',
          (e: unknown) => String(e),
        );
        return { run, c, refused };
      },
      { d: dir, port },
    );
    await context.close();
    await new Promise<void>((res) => media.close(() => res()));
    expect(r.run).toMatch(/^artifacts_\d{4}_\d{6}$/);
    const nodeDir = join(dir, 'flows/flow_ZX81AB', r.run!, 'node_1');
    expect(readdirSync(nodeDir).sort()).toEqual(['data.json', 'manifest.json', 'node_01_image_01.png', 'output.md', 'output.raw.txt']);
    expect(readFileSync(join(nodeDir, 'output.md'), 'utf8')).toBe(`# 图\n![a](${nodeDir}/node_01_image_01.png)`);
    expect(r.c!.summary).toBe('包含 1份文本(output.md), 1份图片');
    expect(r.refused).toContain('Refused to connect to ::ffff:127.0.0.1');
    expect(hits).toBe(0);
  });
});
