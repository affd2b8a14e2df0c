// Model text in the workbench. Pictures never make the window fetch: a run whose answer and whose
// notice name pictures at loopback (several spellings), this machine's name, a name resolving to
// loopback and the cloud metadata address shows placeholders; a click asks the backend, whose
// public-address check refuses them, and no request leaves the page at any point. A huge answer
// (one 10 MB line and a table of 20,000 rows) ends its node, shows its first part with the counts,
// and is kept whole in the node's output file.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';
import { hostname } from 'node:os';
import type { Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'rm-root');
let listener: Server;
let hits: string[] = [];
let picturesMd = '';

beforeAll(async () => {
  listener = createServer((req, res) => {
    hits.push(String(req.url));
    res.setHeader('Content-Type', 'image/png');
    res.end('png');
  });
  await new Promise<void>((r) => listener.listen(0, '127.0.0.1', () => r()));
  const port = (listener.address() as AddressInfo).port;
  const hosts = [`127.0.0.1:${port}`, `[::ffff:127.0.0.1]:${port}`, `localhost:${port}`, `${hostname()}:${port}`, '169.254.169.254'];
  picturesMd = hosts.map((h, i) => `![p${i}](http://${h}/p${i}.png)`).join('\n\n') + `\n\n<img src="http://127.0.0.1:${port}/raw.png">`;
  await user.main().evaluate(async (md) => {
    const r = (window as unknown as { __run: OrchestratorProbe }).__run;
    const nodes = [
      { id: 'm1', title: '配图', config: { actionType: 'semantic', prompt: '配图' } },
      { id: 'd1', title: '通知', config: { actionType: 'hmi', interactionConfig: { type: 'display', title: '通知', config: { content: md, contentFormat: 'markdown' } } } },
    ];
    await r.flows.upsertFlow({ id: 'flow-rm-1', name: '配图', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'RM1234' }) });
    const big = [{ id: 'b1', title: '大表', config: { actionType: 'semantic', prompt: '列表' } }];
    await r.flows.upsertFlow({ id: 'flow-rm-2', name: '大表', canvas_data: JSON.stringify({ nodes: big }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'RM5678' }) });
  }, picturesMd);
});

afterAll(() => listener?.close());

describe('remote pictures in model text', () => {
  it('show as placeholders in the notice and the stage\'s gallery; a click is refused by the backend; nothing leaves the page', { timeout: 90_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['看图：\n\n' + picturesMd]) }]));
    const page = await user.open('workbench.html', 'workbench-flow-rm-', { flowId: 'flow-rm-1' }, '[data-workbench]');
    const left: string[] = [];
    // A request the policy stopped never left the page; every other one did, answered or not.
    const leaves = (r: Request) => {
      if (!r.url().startsWith(env.ob.base) && !/^(data|blob):/.test(r.url())) left.push(r.url());
    };
    page.on('requestfinished', leaves);
    page.on('requestfailed', (r) => r.failure()?.errorText !== 'csp' && leaves(r));
    hits = [];
    await page.click('[data-action=run]');
    const notice = page.locator('[data-panel="display"]');
    await notice.waitFor({ timeout: 30_000 });
    expect(await notice.locator('.ob-remote-media').count(), user.logs.join('\n')).toBe(5);
    expect(await notice.locator('img').count()).toBe(0);
    // The notice's first picture, asked for: the backend refuses a loopback address.
    await notice.locator('.ob-remote-media').first().click();
    await expect.poll(() => notice.locator('.ob-remote-media').first().textContent(), { timeout: 10_000 }).toContain('加载失败');
    await page.click('[data-frame-main]');
    await page.waitForSelector('[data-node=d1][data-status=success]', { timeout: 30_000 });
    // The answer's pictures, in the stage's gallery: placeholders too, refused the same way.
    await page.click('[data-node=m1]');
    const stage = page.locator('[data-visualizer=media]');
    await expect.poll(() => stage.locator('.ob-remote-media').count(), { timeout: 10_000 }).toBe(5);
    await stage.locator('.ob-remote-media').first().click();
    await expect.poll(() => stage.locator('.ob-remote-media').first().textContent(), { timeout: 10_000 }).toContain('加载失败');
    expect(await page.locator('img[src^="http"], video[src^="http"]').count()).toBe(0);
    expect(hits).toEqual([]);
    expect(left).toEqual([]);
  });
});

describe('a huge answer', () => {
  it('ends its node, shows its first part with counts and keeps the whole in the output file', { timeout: 120_000 }, async () => {
    const line = 'x'.repeat(10 << 20);
    const rows = ['| 序号 | 值 |', '|---|---|', ...Array.from({ length: 20000 }, (_, i) => `| ${i} | v${i} |`)].join('\n');
    const answer = line + '\n\n' + rows + '\n\n结束';
    const pieces: string[] = [];
    for (let i = 0; i < answer.length; i += 64 << 10) pieces.push(answer.slice(i, i + (64 << 10)));
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(pieces) }]));
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await user.open('workbench.html', 'workbench-flow-rm-', { flowId: 'flow-rm-2' }, '[data-workbench]');
    await page.click('[data-action=run]');
    await page.waitForSelector('[data-node=b1][data-status=success]', { timeout: 90_000 });
    const stage = page.locator('[data-visualizer=llm]');
    await expect.poll(() => stage.textContent(), { timeout: 20_000 }).toContain('表格共 20000 行，仅显示前 200 行');
    expect(await stage.textContent()).toContain('此行共 10485760 个字符');
    expect(await stage.locator('tr').count()).toBe(201);
    const flowDir = join(user.root(), 'profiles', 'u1', 'flows', 'flow_RM5678');
    const run = readdirSync(flowDir).find((n) => n.startsWith('artifacts_'))!;
    const files = (dir: string): string[] => readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));
    const output = files(join(flowDir, run)).find((f) => f.endsWith('output.md'));
    expect(output).toBeDefined();
    expect(readFileSync(output!, 'utf8')).toContain(answer);
  });
});
