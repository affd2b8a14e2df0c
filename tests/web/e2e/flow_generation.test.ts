// A flow built from one sentence in the flow editor's AI panel: the overwrite question for the
// node already there, the model's fenced draft (a prompt over two lines), the draft summary to
// confirm, three chained nodes in the list, and the flow run in the workbench.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { openWindowPages, routeCalls } from './harness';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'fg-root');
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const asked: string[] = [];

const DRAFT = `\`\`\`json
{"name":"产品周报","description":"整理本周进展并写成周报","category":"办公","nodes":[
{"title":"收集进展","config":{"actionType":"semantic","prompt":"列出本周产品的三项进展"}},
{"title":"提炼要点","config":{"actionType":"analysis","prompt":"从 {{收集进展}} 提炼要点：
每条一句"}},
{"title":"撰写周报","config":{"actionType":"semantic","prompt":"根据 {{STEP_2_OUTPUT}} 写一段周报"}}]}
\`\`\``;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  await routeCalls(user.context(), (cmd, args) => {
    if (cmd !== 'plugin:dialog|ask') return undefined;
    asked.push(String(args.title) + ': ' + String(args.message));
    return { result: true };
  });
  await user.main().evaluate(async () => {
    const nodes = [{ id: 'old1', title: '旧步骤', config: { actionType: 'semantic', prompt: '旧' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-fg-1', name: '草稿', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'FG1234' }) });
  });
});

describe('the flow editor\'s AI panel', () => {
  it('builds a three-node flow from a sentence, and the flow runs in the workbench', { timeout: 150_000 }, async () => {
    const page = await user.open('flow-editor.html', 'flow-editor-flow-fg-', { flowId: 'flow-fg-1' }, '[data-flow-editor]');
    await page.waitForSelector('[data-flow-node-index="0"]');
    await page.click('[data-action=open-ai-panel]');
    const input = page.locator('[data-flow-ai-input]');
    await input.fill('每周把产品进展整理成周报');
    expect(await page.locator('[data-flow-ai-model]').textContent()).toContain('fake-chat');
    await page.locator('[data-flow-ai-panel]').screenshot({ path: join(shots, 'flow-ai-panel.png') });

    env.fake.script('POST', '/v1/chat/completions', { body: { choices: [{ message: { role: 'assistant', content: DRAFT } }] } });
    await input.press('Control+Enter');
    const titles = () => page.$$eval('[data-flow-node-index]', (els) => els.map((e) => e.querySelector('input')?.value ?? e.querySelector('.fe-node-title')?.textContent));
    await expect.poll(titles, { timeout: 30_000 }).toEqual(['收集进展', '提炼要点', '撰写周报']);
    expect(asked[0]).toBe('覆盖确认: 当前工作流已有 1 个节点，AI 生成将覆盖所有现有节点配置。\n\n是否继续？');
    expect(asked[1]).toBe('应用 AI 草稿: AI 已生成工作流草稿「产品周报」：\n\n1. 收集进展 (semantic)\n2. 提炼要点 (analysis)\n3. 撰写周报 (semantic)\n\n资源绑定：0 项。\n将替换当前已有的 1 个节点。\n\n确认应用此草稿吗？');
    await page.locator('[data-action=open-ai-panel]').waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(shots, 'flow-ai-generated.png') });
    const sent = env.fake.seen('/chat/completions').at(-1)!.json as { messages: { role: string; content: string }[]; temperature: number };
    expect(sent.temperature).toBe(0.7);
    expect(sent.messages[1]!.content.startsWith('每周把产品进展整理成周报\n\n当前资源仓库没有可复用资产。')).toBe(true);

    const ids = await user.main().evaluate(async () => {
      await window.__run.flows.loadFlows();
      const f = window.__run.flows.flows.find((x) => x.id === 'flow-fg-1')!;
      const canvas = typeof f.canvas_data === 'string' ? JSON.parse(f.canvas_data) : f.canvas_data;
      const nodes = canvas.nodes as { id: string; config: { prompt: string } }[];
      const bound = await window.__run.flows.fetchNodeAssets(nodes[2]!.id);
      return { ids: nodes.map((n) => n.id), last: nodes[2]!.config.prompt, bound: bound.map((a) => a.name), name: f.name };
    });
    expect(ids.name).toBe('产品周报');
    expect(ids.last).toBe('根据 {{提炼要点}} 写一段周报');
    expect(ids.bound).toEqual(['提炼要点']);

    const windows = openWindowPages(env.ob, user.context(), (l) => l.startsWith('workbench-'));
    await page.click('[data-action=resources]');
    await page.click('[data-resource-panel] [data-action=run-flow]');
    const bench = await windows.page('workbench-flow-fg-', 30_000);
    await bench.waitForSelector('[data-workbench]', { timeout: 20_000 });
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['进展：A、B、C']) }]), streamed([{ send: sseAnswer(['要点：A']) }]), streamed([{ send: sseAnswer(['周报写好了']) }]));
    await bench.click('[data-action=run]');
    await bench.waitForSelector(`[data-node="${ids.ids[2]}"][data-status=success]`, { timeout: 40_000 });
    expect(JSON.stringify(env.fake.seen('/chat/completions').at(-1)!.json)).toContain('要点：A');
    await windows.stop();
  });
});
