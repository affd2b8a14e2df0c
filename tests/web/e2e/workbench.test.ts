// The workbench window as a user meets it: a flow opened by id runs against the fake provider, its
// log streams into the rail, the node's output shows in the centre, and deleting the run record
// removes the run folder its nodes wrote to; questions of a run (a yes or no, a chat with the
// model) show over the window and the run goes on with the answers; the rail's schedule and reminder
// panels add to the flow's lists, and emptying a list asks first; a dangerous skill node asks in
// the window's own dialog before it runs.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useFakeProviderProgram, useUserWindows } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { OrchestratorProbe } from './probe/orchestrator';

declare global {
  interface Window {
    __run: OrchestratorProbe;
  }
}

const env = useFakeProviderProgram();
const shots = resolve(import.meta.dirname, '../../../build/screenshots');
const user = useUserWindows(env, 'wb-root');
const logs = user.logs;

beforeAll(async () => {
  await user.main().evaluate(
    async () => {
      const r = window.__run;
      const nodes = [{ id: 'n1', title: '提纲', config: { actionType: 'semantic', prompt: '写提纲' } }];
      await r.flows.upsertFlow({ id: 'flow-wb-1', name: '周报', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB1234' }) });
      // A question before the model's node.
      const asked = [
        { id: 'j1', title: '确认', config: { actionType: 'hmi', metadata: { hmiType: 'judgment', description: '继续写周报吗？' } } },
        { id: 'n2', title: '正文', config: { actionType: 'semantic', prompt: '写正文' } },
      ];
      const chat = [{ id: 'c1', title: '访谈', config: { actionType: 'hmi', interactionConfig: { type: 'chat', title: '访谈', config: { welcomeMessage: '想聊什么？', maxTurns: 2 } } } }];
      await r.flows.upsertFlow({ id: 'flow-wb-3', name: '访谈', canvas_data: JSON.stringify({ nodes: chat }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB9012' }) });
      // A model chart whose labels are markup, and a gallery of two pictures.
      const shown = [
        { id: 's1', title: '图表', config: { actionType: 'semantic', prompt: '画图' } },
        { id: 's2', title: '图片', config: { actionType: 'semantic', prompt: '配图' } },
      ];
      await r.flows.upsertFlow({ id: 'flow-wb-4', name: '展示', canvas_data: JSON.stringify({ nodes: shown }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB3456' }) });
      // Conditions and a post action put on in the flow editor.
      const item = (id: string, type: string, label: string) => ({ id, originalId: 'asset-' + id, type, label, icon: '', iconColor: '', metadata: {} });
      const checked = [{ id: 'k1', title: '核对', config: { actionType: 'semantic', prompt: '核对', preCheckItems: [item('p1', 'logic', '库存充足'), item('p2', 'logic', '已登录')], postActionItems: [item('q1', 'failure', '通知管理员')] } }];
      await r.flows.upsertFlow({ id: 'flow-wb-5', name: '核对', canvas_data: JSON.stringify({ nodes: checked }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB7890' }) });
      for (const [id, name] of [['p1', '库存充足'], ['p2', '已登录'], ['q1', '通知管理员']]) await r.flows.saveAsset({ id: 'asset-' + id, flow_id: 'flow-wb-5', type: 'logic', name, path: '', metadata: { subType: '逻辑判断' } });
      await r.flows.upsertFlow({ id: 'flow-wb-2', name: '问答', canvas_data: JSON.stringify({ nodes: asked }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB5678' }) });
    },
  );
});

const openWorkbench = (flowId = 'flow-wb-1'): Promise<Page> => user.open('workbench.html', 'workbench-' + flowId.slice(0, 8), { flowId }, '[data-workbench]');

describe('the workbench window', () => {
  it('lists the flow\'s pre-launched applications in its overview', { timeout: 60_000 }, async () => {
    await user.main().evaluate(async () => {
      const r = window.__run;
      const nodes = [{ id: 'p1', title: '整理', config: { actionType: 'semantic', prompt: '整理' } }];
      const preApps = [{ id: 'asset-wb-app', name: '表单应用', icon: 'ph:app-window', color: 'text-blue-500' }];
      await r.flows.upsertFlow({ id: 'flow-wb-6', name: '前置', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB6666', preApps, preAppExecutionFrequency: 'once' }) });
      await r.flows.saveAsset({ id: 'asset-wb-app', flow_id: 'flow-wb-6', type: 'app', name: '表单应用', path: '/usr/bin/true', metadata: {} });
    });
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-6');
    const apps = page.locator('[data-overview] [data-pre-apps]');
    await expect.poll(() => apps.textContent(), { timeout: 10_000 }).toContain('数量: 1');
    expect(await apps.textContent()).toContain('仅执行一次');
    expect(await apps.locator('[data-pre-app]').allTextContents()).toEqual(['表单应用']);
    await page.waitForSelector('#splash', { state: 'detached', timeout: 10_000 });
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'workbench-overview-pre-apps.png') });
    await page.close();
  });

  it('runs its flow, streams the log, shows the output, and deletes a run with its folder', { timeout: 90_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['一、开头', ' 二、结尾']) }]));
    const page = await openWorkbench();
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB1234');
    expect(await page.textContent('[data-action=run]')).toBe('开始执行');

    await page.click('[data-rail=log]');
    await page.click('[data-action=run]');
    await page.waitForSelector('[data-node=n1][data-status=success]', { timeout: 30_000 });
    await expect.poll(() => page.textContent('[data-visualizer=llm]'), { timeout: 10_000 }).toContain('一、开头 二、结尾');
    expect(await page.textContent('[data-log]')).toContain('节点 提纲 执行成功');
    await expect.poll(() => page.textContent('[data-action=run]'), { timeout: 10_000 }).toBe('开始执行');

    const flowDir = join(user.root(), 'profiles', 'u1', 'flows', 'flow_WB1234');
    const runs = () => readdirSync(flowDir).filter((n) => n.startsWith('artifacts_'));
    expect(runs()).toHaveLength(1);
    expect(runs()[0]).toMatch(/^artifacts_\d{4}_\d{6}$/);

    await page.click('[data-rail=history]');
    await page.waitForSelector('[data-session]');
    await page.click('[data-action=delete-session]');
    await page.click('[data-modal=common] button:has-text("删除")');
    await page.waitForSelector('[data-session]', { state: 'detached', timeout: 10_000 });
    expect(runs(), logs.join('\n')).toEqual([]);
    expect(existsSync(flowDir)).toBe(true);
  });

  it('asks the run\'s question over the window and goes on with the answer', { timeout: 90_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['正文']) }]));
    // Both flows' windows would have one label.
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-2');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB5678');
    await page.click('[data-action=run]');
    await page.locator('[data-panel="judgment"] [data-question]', { hasText: '继续写周报吗？' }).waitFor({ timeout: 30_000 });
    await page.click('[data-frame-main]');
    await page.waitForSelector('[data-panel]', { state: 'detached', timeout: 10_000 });
    await page.waitForSelector('[data-node=n2][data-status=success]', { timeout: 30_000 });
    expect(await page.getAttribute('[data-node=j1]', 'data-status'), logs.join('\n')).toBe('success');
  });

  it('a chat question streams the model\'s answer into the panel, and finishing it ends the node', { timeout: 90_000 }, async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['先写', '进展']) }]));
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-3');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB9012');
    await page.click('[data-action=run]');
    await page.locator('[data-panel="chat"]', { hasText: '想聊什么？' }).waitFor({ timeout: 30_000 });
    await page.fill('[data-chat-input]', '周报写什么');
    await page.click('[data-chat-send]');
    await page.locator('[data-panel="chat"] [data-role=assistant]', { hasText: '先写进展' }).waitFor({ timeout: 15_000 });
    expect(env.fake.seen('/chat/completions', 'POST').at(-1)?.body).toContain('周报写什么');
    await page.click('[data-frame-main]');
    await page.waitForSelector('[data-node=c1][data-status=success]', { timeout: 30_000 });
  });

  it('draws a model chart on hover with its markup labels as text, and steps through a gallery in the viewer', { timeout: 90_000 }, async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const chart = ['结果如下 ' + evil, '```json', JSON.stringify({ type: 'bar', chartTitle: evil, chartData: [{ name: evil, value: 3 }, { name: 'B', value: 5 }] }), '```', ''].join('\n');
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer([chart]) }]), streamed([{ send: sseAnswer([`![](${png}) ![封面](${png}#2)`]) }]));
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-4');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB3456');
    await page.click('[data-action=run]');
    await page.waitForSelector('[data-node=s2][data-status=success]', { timeout: 30_000 });

    await page.click('[data-node=s1]');
    const card = page.locator('[data-chart-card]');
    await expect.poll(() => card.textContent(), { timeout: 10_000 }).toContain(evil);
    await card.hover();
    const canvas = page.locator('[data-chart-popup] canvas').first();
    await canvas.waitFor({ timeout: 10_000 });
    // Over the first bar, so that its tooltip with the label shows.
    const box = (await canvas.boundingBox())!;
    for (const fx of [0.3, 0.35, 0.4]) await page.mouse.move(box.x + box.width * fx, box.y + box.height * 0.7, { steps: 4 });
    await page.locator('[data-chart-popup]').hover({ position: { x: box.width * 0.3, y: box.height * 0.7 } });
    await expect.poll(() => page.evaluate(() => document.querySelectorAll('img[src="x"]').length)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.textContent('[data-visualizer=llm] .md')).toContain(evil);
    // Leaving both the card and the chart closes it.
    await page.mouse.move(5, 5);
    await page.waitForSelector('[data-chart-popup]', { state: 'detached', timeout: 5_000 });

    // Locking keeps the node's output for later runs; its settings edit in place.
    await page.click('[data-action=lock]');
    await expect.poll(() => page.textContent('[data-node=s1] .wb-mark')).toBe('🔒');
    expect(await page.textContent('[data-action=lock]')).toBe('解锁');
    await page.click('[data-tab=config]');
    expect(await page.textContent('[data-inspector]')).toContain('#s1');
    await page.click('[data-prompt]');
    await page.fill('[data-prompt-edit]', '画柱状图');
    await page.click('[data-inspector] h4');
    await expect.poll(() => page.textContent('[data-prompt]')).toBe('画柱状图');
    await expect.poll(() => page.evaluate(() => document.body.textContent)).toContain('配置已保存');
    // A flow without script applications: the node runs a script still to be chosen.
    await page.check('[data-mode=script]');
    await expect.poll(() => page.textContent('[data-inspector]')).toContain('脚本运行输入 (input.assets)');
    expect(await page.locator('[data-model]').count()).toBe(0);
    await page.check('[data-mode=ai]');
    await page.waitForSelector('[data-model]');

    await page.click('[data-node=s2]');
    await page.waitForSelector('[data-visualizer=media]');
    expect(await page.locator('[data-media-item]').evaluateAll((els) => els.map((e) => e.getAttribute('data-media-item')))).toEqual(['node_02_image_01.png', 'node_02_image_02.png']);
    await page.click('[data-media-item="node_02_image_02.png"]');
    const where = () => page.textContent('[data-viewer-position]');
    expect(await where()).toBe('2 / 2');
    await page.keyboard.press('ArrowRight');
    expect(await where()).toBe('1 / 2');
    await page.keyboard.press('ArrowLeft');
    expect(await where()).toBe('2 / 2');
    const img = page.locator('[data-viewer-image]');
    await img.hover();
    await page.mouse.wheel(0, -100);
    await page.mouse.wheel(0, -100);
    await expect.poll(() => img.evaluate((e) => (e as HTMLElement).style.transform)).toContain('scale(1.2)');
    const at = (await img.boundingBox())!;
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
    await page.mouse.down();
    await page.mouse.move(at.x + at.width / 2 + 30, at.y + at.height / 2 + 10, { steps: 3 });
    await page.mouse.up();
    expect(await img.evaluate((e) => (e as HTMLElement).style.transform)).toContain('translate(30px, 10px)');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-viewer]', { state: 'detached' });
  });

  it('the rail\'s schedule and reminder panels save their entries; emptying a list asks first', { timeout: 90_000 }, async () => {
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-1');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB1234');
    const stored = async (key: string) => {
      await user.main().evaluate(() => window.__run.flows.loadFlows());
      return user.main().evaluate((k) => (window.__run.flows.flows.find((f: { id: string }) => f.id === 'flow-wb-1') as unknown as { flow_config: Record<string, unknown> }).flow_config[k], key);
    };
    await page.click('[data-rail=plans]');
    await page.click('[data-plan-panel] [data-type=weekly]');
    expect(await page.getAttribute('[data-weekday="1"]', 'class')).toContain('active');
    await page.click('[data-action=add-plan]');
    await expect.poll(() => stored('executionPlanList'), { timeout: 10_000 }).toMatchObject([{ type: 'weekly', day: 1, time: '09:00' }]);
    await page.waitForSelector('[data-rail=plans] [data-dot]');
    await page.click('[data-plan-panel] [data-type=manual]');
    await page.click('[data-modal=common] button:has-text("取消")');
    expect(await stored('executionPlanList')).toHaveLength(1);
    await page.click('[data-plan-panel] [data-type=manual]');
    await page.click('[data-modal=common] button:has-text("清空")');
    await page.waitForSelector('[data-plan-panel] [data-cleared]');
    await expect.poll(() => stored('executionPlanList'), { timeout: 10_000 }).toEqual([]);

    await page.click('[data-rail=reminders]');
    await page.waitForSelector('[data-reminder-panel]');
    await page.click('[data-action=add-reminder]');
    await expect.poll(() => page.textContent('[data-reminder-list]'), { timeout: 10_000 }).toContain('每天 12:01 提醒');
    await expect.poll(() => stored('reminderConfigList'), { timeout: 10_000 }).toMatchObject([{ type: 'daily', time: '12:01', day: 0, emailNotification: false }]);
  });

  it('the inspector switches a node\'s condition logic and post-action branch and takes items off', { timeout: 60_000 }, async () => {
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-5');
    await page.click('[data-node=k1]');
    await page.waitForSelector('[data-inspector]');
    expect(await page.textContent('[data-pre-items]')).toContain('库存充足');
    await page.click('[data-pre-logic] button:has-text("OR")');
    await expect.poll(() => page.textContent('[data-inspector]')).toContain('满足以下任意一个条件节点就开始执行');
    await page.click('[data-pre-items] [data-item=p1] button');
    await expect.poll(() => page.textContent('[data-pre-items]')).not.toContain('库存充足');
    expect(await page.textContent('[data-pre-items]')).toContain('已登录');
    expect(await page.textContent('[data-post-items]')).not.toContain('通知管理员');
    await page.click('[data-post-branch] button:has-text("Failure")');
    await page.click('[data-post-items] [data-item=q1] button');
    await expect.poll(() => page.textContent('[data-post-items]')).toContain('暂无后续动作');
    // The flow was saved so: a new window shows the same.
    await page.close();
    const again = await openWorkbench('flow-wb-5');
    await again.click('[data-node=k1]');
    await again.waitForSelector('[data-inspector]');
    await expect.poll(() => again.textContent('[data-inspector]')).toContain('满足以下任意一个条件节点就开始执行');
    expect(await again.textContent('[data-pre-items]')).not.toContain('库存充足');
  });
  it('a dangerous skill node of the flow asks in the window, and "允许执行" runs it', { timeout: 60_000 }, async () => {
    const file = join(user.root(), 'wb-remove-me.txt');
    writeFileSync(file, 'data');
    await user.main().evaluate(async (path) => {
      const nodes = [{ id: 'd1', title: '删除文件', config: { actionType: 'system_skill', actionId: 'fs.delete', params: { path } } }];
      await window.__run.flows.upsertFlow({ id: 'flow-wb-7', name: '清理', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'WB7777' }) });
    }, file);
    for (const p of user.context().pages()) if (p.url().includes('workbench.html')) await p.close();
    const page = await openWorkbench('flow-wb-7');
    await expect.poll(() => page.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('WB7777');
    await page.click('[data-action=run]');
    const dialog = page.locator('[data-modal="approval"]');
    await dialog.waitFor({ timeout: 20_000 });
    expect(await dialog.locator('[data-approval-message]').textContent()).toContain(file);
    await page.waitForSelector('#splash', { state: 'detached', timeout: 10_000 });
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'workbench-approval.png') });
    await dialog.getByRole('button', { name: '允许执行' }).click();
    await page.waitForSelector('[data-node=d1][data-status=success]', { timeout: 20_000 });
    expect(existsSync(file), logs.join('\n')).toBe(false);
  });
});
