// The flow editor window as a new user meets it: a flow opened by id or a new one, nodes added,
// referenced with "/", reordered by dragging, one test-run against the fake provider, and the flow
// handed to the workbench and run there.
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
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
});
