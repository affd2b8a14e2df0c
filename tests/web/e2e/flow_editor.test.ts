// The flow editor window as a new user meets it: a flow opened by id or a new one, nodes added,
// renamed, reordered by dragging and deleted, a node's prompt written with the "/" menu, the node
// test-run against the fake provider, a failed optimisation that gives the prompt back, and the
// flow handed to the workbench and run there; the flow settings (name, a new category, run mode,
// time-out, the cloud switch) written to the flow.
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openWindowPages, watchCalls } from './harness';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const user = useUserWindows(env, 'fe-root');
let main: Page;

beforeAll(async () => {
  main = user.main();
  await main.evaluate(async () => {
    const nodes = [{ id: 'n1', title: '提纲', config: { actionType: 'semantic', prompt: '写提纲' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-fe-1', name: '周报', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'FE1234' }) });
  });
});

const openEditor = (label: string, query: Record<string, string> = {}): Promise<Page> => user.open('flow-editor.html', label, query, '[data-flow-editor]');

describe('the flow editor window', () => {
  it('opens a stored flow by id, and a new flow without one', { timeout: 60_000 }, async () => {
    const page = await openEditor('flow-editor-flow-fe-', { flowId: 'flow-fe-1' });
    await expect.poll(() => page.textContent('[data-flow-header]'), { timeout: 10_000 }).toContain('ID: FE1234');
    expect(await page.textContent('[data-flow-header]')).toContain('周报');
    expect(await page.getAttribute('[data-flow-node-index="0"]', 'data-flow-node-index')).toBe('0');
    expect(await page.getAttribute('#app', 'data-app-ready')).toBe('true');
    await page.close();

    const fresh = await openEditor('flow-editor-new-1');
    expect(await fresh.textContent('[data-flow-header]')).toContain('新的工作流');
    expect(await fresh.textContent('[data-flow-header]')).toContain('请优先配置名称与图标');
    expect(await fresh.$$('[data-flow-node-index]')).toHaveLength(0);
    await fresh.close();
  });

  it('adds, renames, reorders by dragging the badge and deletes nodes; their output assets follow', { timeout: 90_000 }, async () => {
    const fresh = await openEditor('flow-editor-new-2');
    await fresh.click('[data-action=add-node]');
    await expect.poll(() => fresh.textContent('.sleek-toast')).toContain('请完成填写名称及上传图标以后再添加');
    expect(await fresh.$$('[data-flow-node-index]')).toHaveLength(0);
    await fresh.close();

    const page = await openEditor('flow-editor-flow-fe-', { flowId: 'flow-fe-1' });
    await page.waitForSelector('[data-flow-node-index="0"]');
    await page.click('[data-action=add-node]');
    await page.waitForSelector('[data-flow-node-index="1"] input:focus');
    await page.keyboard.type('正文');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-flow-node-index="2"] input:focus');
    await page.keyboard.type('总结');
    await page.click('[data-flow-header]');
    const outputs = () =>
      main.evaluate(async () => {
        const all = await window.__run.flows.fetchFlowAssets('flow-fe-1');
        return all.filter((a) => a.metadata.subType === 'expected_output').map((a) => ({ id: a.id, node: String(a.node_id), name: a.name, variable: a.metadata.variable }));
      });
    await expect.poll(async () => (await outputs()).map((o) => o.name).sort(), { timeout: 10_000 }).toEqual(['总结', '提纲', '正文'].sort());
    const before = await outputs();
    const titles = () => page.$$eval('[data-flow-node-index]', (rows) => rows.map((r) => r.querySelector('input')?.value ?? r.querySelector('.fe-node-title')?.textContent));
    expect(await titles()).toEqual(['提纲', '正文', '总结']);

    // The third node's badge dragged above the first.
    const from = (await page.locator('[data-flow-node-index="2"] .fe-badge').boundingBox())!;
    const to = (await page.locator('[data-flow-node-index="0"] .fe-badge').boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + from.width / 2, from.y + ((to.y - 4 - from.y) * i) / 10);
    await page.mouse.up();
    await expect.poll(titles).toEqual(['总结', '提纲', '正文']);
    await expect.poll(async () => JSON.stringify((await outputs()).sort((a, b) => a.id.localeCompare(b.id)))).toBe(JSON.stringify(before.sort((a, b) => a.id.localeCompare(b.id))));
    const stored = () => main.evaluate(async () => {
      await window.__run.flows.loadFlows();
      const f = window.__run.flows.flows.find((x) => x.id === 'flow-fe-1')!;
      return (JSON.parse(String(f.canvas_data)).nodes as { title: string }[]).map((n) => n.title);
    });
    await expect.poll(stored, { timeout: 10_000 }).toEqual(['总结', '提纲', '正文']);

    // Deleting the selected second node selects the one before it.
    await page.click('[data-flow-node-index="1"]');
    await page.click('[data-flow-node-index="1"] [data-action=delete-node]');
    await expect.poll(titles).toEqual(['总结', '正文']);
    await page.waitForSelector('[data-flow-node-index="0"] input');
    await expect.poll(async () => (await outputs()).map((o) => o.name).sort()).toEqual(['总结', '正文'].sort());
    await page.close();
  });

  it('picks the first node\'s output with "/", test-runs the node against the fake provider, and restores the prompt after a failed optimisation', { timeout: 90_000 }, async () => {
    await main.evaluate(async () => {
      const r = window.__run;
      const nodes = [
        { id: 'p1', title: '提纲', config: { actionType: 'semantic', prompt: '写提纲' } },
        { id: 'p2', title: '正文', config: { actionType: 'semantic', prompt: '' } },
      ];
      await r.flows.upsertFlow({ id: 'flow-fe-2', name: '报告', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'FE5678' }) });
      await r.flows.loadFlows();
      // The first node's output, as the resource panel binds it to the second node.
      const out = { id: 'out-p1', flow_id: 'flow-fe-2', node_id: 'p1', type: 'data', name: '提纲', path: '', metadata: { source: '节点输出', subType: 'expected_output', variable: '$F_NODE_P1' } };
      await r.flows.saveAsset(out);
      await r.flows.bindAssetToNode('flow-fe-2', 'p2', 'out-p1', 'input');
    });
    const page = await openEditor('flow-editor-flow-fe-', { flowId: 'flow-fe-2' });
    await page.click('[data-flow-node-index="1"]');
    await page.waitForSelector('[data-group="data"]:has-text("1")');
    await page.hover('[data-group="data"]');
    // A click on an input puts its reference into the prompt.
    await page.click('[data-group-card="data"] [data-input="out-p1"]');
    const prompt = page.locator('[data-prompt]');
    await expect.poll(() => prompt.inputValue()).toBe('{{提纲}}');
    await prompt.fill('');
    await prompt.click();
    await page.keyboard.type('按照 /提');
    await page.waitForSelector('[data-slash-menu] [data-slash-item="out-p1"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-slash-menu]', { state: 'detached' });
    await page.keyboard.type(' 写正文');
    expect(await prompt.inputValue()).toBe('按照 {{提纲}} 写正文');
    // "/" and a blank close the menu.
    await page.keyboard.type(' / ');
    expect(await page.$('[data-slash-menu]')).toBeNull();
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    const written = await prompt.inputValue();
    expect(written).toBe('按照 {{提纲}} 写正文');

    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['正文', '完成']) }]));
    await page.click('[data-action=test-run]');
    await page.waitForSelector('[data-test-result]', { timeout: 30_000 });
    expect(await page.textContent('[data-result-text]')).toContain('正文完成');
    const asked = env.fake.seen('/chat/completions').at(-1)!;
    expect(JSON.stringify(asked.json)).toContain('写正文');
    await page.click('[data-action=close-result]');

    env.fake.script('POST', '/v1/chat/completions', { status: 500, body: { error: { message: 'busy' } } });
    await page.click('[data-action=optimise]');
    await expect.poll(() => page.$eval('[data-action=optimise]', (b) => b.textContent), { timeout: 20_000 }).toBe('AI 优化');
    expect(await prompt.inputValue()).toBe(written);

    // The edits reached the stored flow.
    await expect.poll(() => main.evaluate(async () => {
      await window.__run.flows.loadFlows();
      const f = window.__run.flows.flows.find((x) => x.id === 'flow-fe-2')!;
      return (JSON.parse(String(f.canvas_data)).nodes as { config: { prompt: string } }[])[1].config.prompt;
    }), { timeout: 10_000 }).toBe(written);
    await page.close();
  });

  it('hands the flow to the workbench from the resource panel, closes itself, and the flow runs there', { timeout: 120_000 }, async () => {
    const windows = openWindowPages(env.ob, user.context(), (l) => l.startsWith('workbench-'));
    const editor = await user.context().newPage();
    const closing: unknown[] = [];
    watchCalls(editor, (cmd, args) => cmd === 'plugin:window|close' && closing.push(args));
    await editor.goto(env.ob.page('flow-editor.html', 'flow-editor-flow-fe-', { flowId: 'flow-fe-2' }));
    await editor.waitForSelector('[data-flow-header]:has-text("FE5678")', { timeout: 20_000 });
    await editor.click('[data-action=resources]');
    await editor.click('[data-resource-panel] [data-action=run-flow]');
    const bench = await windows.page('workbench-flow-fe-', 30_000);
    await bench.waitForSelector('[data-workbench]', { timeout: 20_000 });
    await expect.poll(() => closing, { timeout: 20_000 }).toEqual([{ label: 'flow-editor-flow-fe-' }]);

    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['一、开头']) }]), streamed([{ send: sseAnswer(['正文写好了']) }]));
    await bench.click('[data-action=run]');
    await bench.waitForSelector('[data-node=p2][data-status=success]', { timeout: 30_000 });
    expect(JSON.stringify(env.fake.seen('/chat/completions').at(-1)!.json)).toContain('一、开头');
    await windows.stop();
  });

  it('the settings panel writes name, category, run mode and time-out into the flow; sync stays off without a sign-in', { timeout: 60_000 }, async () => {
    const page = await openEditor('flow-editor-flow-fe-', { flowId: 'flow-fe-1' });
    await page.waitForSelector('[data-flow-config]');
    await page.fill('[data-field=name]', '周报汇总');
    await page.press('[data-field=name]', 'Enter');
    await page.click('[data-action=categories]');
    await page.click('[data-action=new-category]');
    await page.fill('[data-field=category-name]', ' 研发 ');
    await page.press('[data-field=category-name]', 'Enter');
    await expect.poll(() => page.textContent('.sleek-toast')).toContain('分类创建成功');
    await page.click('[data-section=execution] header');
    expect(await page.isDisabled('[data-field=concurrency]')).toBe(true);
    await page.check('input[value=parallel]');
    expect(await page.isDisabled('[data-field=concurrency]')).toBe(false);
    await page.selectOption('[data-field=concurrency]', '5');
    await page.fill('[data-field=timeout]', '0');
    await page.click('[data-cloud-sync]');
    await expect.poll(() => page.textContent('.sleek-toast')).toContain('请先登录账号，再开启云端同步');
    expect(await page.getAttribute('[data-cloud-sync]', 'data-on')).toBe('false');
    await expect
      .poll(async () => main.evaluate(async () => {
        await window.__run.flows.loadFlows();
        const f = window.__run.flows.flows.find((x) => x.id === 'flow-fe-1')!;
        const c = f.flow_config as Record<string, unknown>;
        return [f.name, f.category, c.executionOrder, c.maxConcurrency, c.globalTimeout, c.isCloudSync];
      }), { timeout: 10_000 })
      .toEqual(['周报汇总', '研发', 'parallel', 5, 0, false]);
    await page.close();
  });

  it('the resource panel\'s buttons open the run schedules and the reminders in the middle', { timeout: 60_000 }, async () => {
    const page = await openEditor('flow-editor-flow-fe-', { flowId: 'flow-fe-1' });
    await page.click('[data-action=resources]');
    await page.click('[data-resource-panel] [data-action=plans]');
    await page.waitForSelector('[data-plan-panel]');
    await page.click('[data-resource-panel] [data-action=reminders]');
    await page.waitForSelector('[data-reminder-panel]');
    expect(await page.$('[data-plan-panel]')).toBeNull();
    await page.close();
  });
});
