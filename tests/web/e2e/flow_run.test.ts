// A three-node flow run in a window of the program against the fake provider: paused while its
// first node answers (the next waits), resumed, then stopped while the third is waiting for its
// answer (the request is aborted, the node skipped, the run closed as cancelled).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { gatewayOf } from './harness';
import { useFakeProviderProgram } from './provider_env';
import { useProbe } from './probe/serve';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const probe = useProbe(env, 'orchestrator.ts', false);
let page: Page;

beforeAll(async () => {
  const context = await env.browser.newContext();
  await probe.serve(context);
  page = await context.newPage();
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__run' in window);
  const dir = join(env.ob.home, 'flow-run');
  mkdirSync(dir, { recursive: true });
  await page.evaluate(
    async ({ url, dir, base }) => {
      const r = window.__run;
      r.setGatewayBase(url);
      await r.started;
      await r.settings.setDataRootPath(dir).catch(() => {});
      await r.db.initForUser(dir);
      await r.models.addProvider('custom_1', { name: 'Fake', apiKey: 'sk-chat', baseUrl: base, defaultModel: 'fake-chat', supportedModels: ['fake-chat'] });
      r.models.activeProviderId = 'custom_1';
      await r.models.publishProviderSnapshot({ persist: false });
      const nodes = [
        { id: 'n1', title: '提纲', config: { actionType: 'semantic', prompt: '写提纲' } },
        { id: 'n2', title: '正文', config: { actionType: 'semantic', prompt: '按 {{提纲}} 写正文' } },
        { id: 'n3', title: '总结', config: { actionType: 'semantic', prompt: '总结 {{正文}}' } },
      ];
      await r.flows.upsertFlow({ id: 'flow-1', name: '三步', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'RUN123' }) });
    },
    { url: await gatewayOf(env.ob), dir, base: env.fake.base() },
  );
});

describe('a flow run in a window', () => {
  it('pauses before the next node, resumes, and stops with the run closed as cancelled', { timeout: 60_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ pause: 300 }, { send: sseAnswer(['一、开头 二、结尾']) }]), streamed([{ send: sseAnswer(['正文内容']) }]), streamed([{ stall: true }]));
    await page.evaluate(() => {
      (window as unknown as { result: Promise<string> }).result = window.__run.run('flow-1');
    });
    await env.fake.waitFor(1, (r) => r.path.endsWith('/chat/completions'));
    await page.evaluate(() => window.__run.engine.pause());
    await page.waitForFunction(() => window.__run.records.nodeStates.n1?.status === 'success');
    // The engine looks again every 100 ms: three looks later the second node has still not begun.
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => window.__run.records.nodeStates.n2)).toBeUndefined();
    expect(env.fake.seen('/chat/completions').length).toBe(1);

    await page.evaluate(() => window.__run.engine.resume());
    const third = await env.fake.waitFor(3, (r) => r.path.endsWith('/chat/completions'));
    expect(JSON.stringify(third[1].json)).toContain('[节点产出: 提纲]');
    expect(JSON.stringify(third[1].json)).toContain('一、开头 二、结尾');
    expect(JSON.stringify(third[2].json)).toContain('正文内容');

    await page.evaluate(() => window.__run.engine.stop());
    const result = await page.evaluate(() => (window as unknown as { result: Promise<string> }).result);
    expect(result).toMatch(/^failed: /);
    const states = await page.evaluate(() => window.__run.records.nodeStates);
    expect([states.n1.status, states.n2.status, states.n3.status]).toEqual(['success', 'success', 'skipped']);
    expect(states.n3.errorMessage).toBe('用户手动停止');
    const rows = await page.evaluate(async () => {
      const db = window.__run.db.db!;
      return {
        run: await db.select('SELECT status FROM execution_sessions'),
        nodes: await db.select('SELECT node_id, status, error_message FROM node_executions ORDER BY started_at, node_id'),
      };
    });
    expect(rows.run).toEqual([{ status: 'cancelled' }]);
    expect(rows.nodes).toEqual([
      { node_id: 'n1', status: 'success', error_message: null },
      { node_id: 'n2', status: 'success', error_message: null },
      { node_id: 'n3', status: 'skipped', error_message: '用户手动停止' },
    ]);
  });

  it('a bound file reaches the prompt through the shell\'s files; a PDF the prompt does not name is not read', { timeout: 60_000 }, async () => {
    const dir = join(env.ob.home, 'flow-run', 'inputs');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'notes.txt'), '会议纪要：预算增加百分之十');
    writeFileSync(join(dir, 'scan.pdf'), '%PDF-1.4 not parsed');
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['好的']) }]));
    await page.evaluate(async (d) => {
      const r = window.__run;
      const nodes = [{ id: 'm1', title: '读取', config: { actionType: 'semantic', prompt: '根据 {{notes.txt}} 写摘要' } }];
      await r.flows.upsertFlow({ id: 'flow-2', name: '读文件', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'RUN124' }) });
      await r.flows.saveAsset({ id: 'asset-notes', flow_id: 'flow-2', type: 'txt', name: 'notes.txt', path: d + '/notes.txt', metadata: {} });
      await r.flows.saveAsset({ id: 'asset-scan', flow_id: 'flow-2', type: 'pdf', name: 'scan.pdf', path: d + '/scan.pdf', metadata: {} });
      await r.flows.bindAssetToNode('flow-2', 'm1', 'asset-notes');
      await r.flows.bindAssetToNode('flow-2', 'm1', 'asset-scan');
    }, dir);
    const result = await page.evaluate(() => window.__run.run('flow-2'));
    expect(result).toBe('done');
    const [request] = (await env.fake.waitFor(4, (r) => r.path.endsWith('/chat/completions'))).slice(3);
    expect(JSON.stringify(request.json)).toContain('根据 会议纪要：预算增加百分之十 写摘要');
    const loaded = await page.evaluate(() => (window.__run.engine.context.getVariable('$ASSETS_m1') as { name: string; content: string }[]).map((a) => [a.name, a.content]));
    expect(loaded).toEqual([
      ['notes.txt', '会议纪要：预算增加百分之十'],
      ['scan.pdf', '[系统提示: 该文件内容未加载 (智能优化)。如需分析此文件，请在提示词中明确提及文件名 "scan.pdf" 或变量名]'],
    ]);
  });
});
