// The two designers as a new user reaches them from the flow editor's resource panel: a new
// interaction app opens the panel designer, whose wizard turns "一个请假申请表单" into a form with
// the fake provider; a field is edited and the panel saved to the flow, and the workbench asks it
// when the flow runs. A new script app opens the script designer, which writes the body with the
// model and checks it against the script standard before it is saved.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openWindowPages, type WindowPages } from './harness';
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
const user = useUserWindows(env, 'ds-root');

const LEAVE_FORM = {
  interactionType: 'form',
  title: '请假申请',
  description: '请填写请假信息',
  config: {
    configType: 'form',
    submitText: '提交申请',
    fields: [
      { name: 'leave_type', label: '请假类型', type: 'radio', required: true, options: [{ label: '事假', value: 'personal' }, { label: '病假', value: 'sick' }, { label: '年假', value: 'annual' }] },
      { name: 'start_date', label: '开始日期', type: 'date', required: true },
      { name: 'days', label: '请假天数', type: 'number', required: true },
      { name: 'reason', label: '请假事由', type: 'textarea', placeholder: '请说明请假原因' },
    ],
    validationRules: [{ id: 'r1', field: 'days', type: 'range', value: { min: 0.5, max: 30 }, errorMessage: '请假天数需在 0.5 到 30 天之间' }],
  },
};

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  await user.main().evaluate(async () => {
    const nodes = [{ id: 'd1', title: '审批', config: { actionType: 'semantic', prompt: '根据 {{请假申请表}} 写审批意见' } }];
    await window.__run.flows.upsertFlow({ id: 'flow-ds-1', name: '请假', icon: 'ph:note', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify({ globalTimeout: 0, shortId: 'DS1234' }) });
  });
});

const apps = () => user.main().evaluate(async () => (await window.__run.flows.fetchFlowAssets('flow-ds-1')).filter((a) => a.type === 'app' && a.metadata.subType !== 'app_output').map((a) => ({ id: a.id, name: a.name, meta: a.metadata })));

// The app builder of the resource panel, with the designer window it opens.
async function newApp(kind: '人机交互' | '脚本程序', name: string, prefix: string): Promise<{ editor: Page; designer: Page; windows: WindowPages }> {
  const windows = openWindowPages(env.ob, user.context(), (l) => l.startsWith(prefix));
  const editor = await user.open('flow-editor.html', 'flow-editor-flow-ds-', { flowId: 'flow-ds-1' }, '[data-flow-editor]');
  await editor.click('[data-action=resources]');
  await editor.click('[data-tab=app]');
  await editor.click('[data-action=new-app]');
  await editor.selectOption('[data-app-builder] [data-field=kind]', kind);
  await editor.fill('[data-app-builder] [data-field=name]', name);
  await editor.click('[data-app-builder] [data-action=save]');
  let label = '';
  await expect.poll(() => (label = windows.records.find((r) => r.label.startsWith(prefix) && r.state === 'created')?.label ?? ''), { timeout: 20_000 }).not.toBe('');
  const designer = await windows.page(label, 20_000);
  return { editor, designer, windows };
}

describe('the interaction-panel designer', () => {
  it('turns a described need into a form, edits a field, saves it to the flow, and the run asks it', { timeout: 180_000 }, async () => {
    const text = JSON.stringify(LEAVE_FORM);
    // The chat's change: the form as edited below, with an e-mail field at the end.
    const fields = [...LEAVE_FORM.config.fields.slice(0, 3), { ...LEAVE_FORM.config.fields[3], label: '请假原因', required: true }, { name: 'email', label: '邮箱', type: 'text', required: true }];
    const edited = JSON.stringify({ ...LEAVE_FORM, config: { ...LEAVE_FORM.config, fields } });
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['```json\n', text.slice(0, 120), text.slice(120), '\n```']) }]), streamed([{ send: sseAnswer([edited.slice(0, 200), edited.slice(200)]) }]));
    const { editor, designer, windows } = await newApp('人机交互', '请假申请表', 'hmi-designer-');
    await designer.waitForSelector('[data-wizard]', { timeout: 20_000 });
    await designer.screenshot({ path: join(shots, 'hmi-designer-wizard.png') });
    expect(await designer.getAttribute('[data-type-card=form]', 'class')).toContain('on');
    await designer.fill('[data-field=request]', '一个请假申请表单');
    await designer.click('[data-action=generate]');
    await designer.waitForSelector('[data-hmi-designer][data-stage=editor]', { timeout: 20_000 });
    const asked = env.fake.seen('/chat/completions').at(-1)!.json as { messages: { content: string }[]; temperature: number };
    expect(asked.temperature).toBe(0.3);
    expect(asked.messages[1].content).toContain('用户需求描述：一个请假申请表单');

    // The preview shows the form; the reason field is renamed and made required.
    await designer.locator('[data-preview] [data-panel=form]').waitFor({ timeout: 10_000 });
    await designer.click('[data-field-row=reason] .hd-itemhead');
    await designer.fill('[data-field-row=reason] [data-field=label]', '请假原因');
    await designer.check('[data-field-row=reason] [data-field=required]');
    await expect.poll(() => designer.textContent('[data-preview]')).toContain('请假原因');

    // The model adds a field on request; the preview follows.
    await designer.click('.hd-quick button:has-text("加一个邮箱输入字段")');
    expect(await designer.inputValue('[data-field=edit-request]')).toBe('加一个邮箱输入字段，必填');
    await designer.press('[data-field=edit-request]', 'Enter');
    await designer.locator('[data-config-updated]').waitFor({ timeout: 20_000 });
    const edit = env.fake.seen('/chat/completions').at(-1)!.json as { messages: { role: string; content: string }[]; temperature: number };
    expect(edit.temperature).toBe(0.2);
    expect(edit.messages[0].content).toContain('"label": "请假原因"');
    expect(edit.messages.slice(1)).toEqual([{ role: 'user', content: '加一个邮箱输入字段，必填' }]);
    await designer.locator('[data-field-row=email]').waitFor();
    await expect.poll(() => designer.textContent('[data-preview]')).toContain('邮箱');
    await designer.click('[data-template-card="preset:aurora"]');
    await designer.waitForSelector('[data-preview] [data-template="preset:aurora"].ix-in');
    await designer.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
    await designer.screenshot({ path: join(shots, 'hmi-designer-editor.png') });
    await designer.click('[data-action=toggle-source]');
    expect(await designer.textContent('[data-source]')).toContain('"templateId": "preset:aurora"');
    await designer.screenshot({ path: join(shots, 'hmi-designer-source.png') });
    await designer.click('[data-action=toggle-source]');
    await designer.click('[data-action=save]');
    await windows.record(windows.records.find((r) => r.label.startsWith('hmi-designer-'))!.label, 'closed', 20_000);

    await expect.poll(async () => (await apps()).map((a) => a.name), { timeout: 10_000 }).toEqual(['请假申请表']);
    const [app] = await apps();
    const ic = app.meta.interactionConfig as typeof LEAVE_FORM & { templateId: string };
    expect(ic.templateId).toBe('preset:aurora');
    expect(ic.config.fields[3]).toMatchObject({ name: 'reason', label: '请假原因', required: true });
    await editor.close();
    await windows.stop();

    // The flow asks the panel before it runs.
    await user.main().evaluate(async (id) => {
      const r = window.__run;
      const f = r.flows.flows.find((x) => x.id === 'flow-ds-1')!;
      const config = typeof f.flow_config === 'string' ? JSON.parse(f.flow_config) : (f.flow_config ?? {});
      await r.flows.upsertFlow({ ...f, flow_config: JSON.stringify({ ...config, preApps: [{ id, name: '请假申请表', icon: 'ph:app-window', color: 'text-blue-500' }] }) });
    }, app.id);
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['同意请假']) }]));
    const bench = await user.open('workbench.html', 'workbench-flow-ds-', { flowId: 'flow-ds-1' }, '[data-workbench]');
    await expect.poll(() => bench.textContent('[data-guide-header]'), { timeout: 10_000 }).toContain('DS1234');
    await bench.click('[data-action=run]');
    const panel = bench.locator('[data-panel=form]');
    await panel.waitFor({ timeout: 30_000 });
    expect(await panel.textContent()).toContain('请假原因');
    expect(await bench.getAttribute('[data-template]', 'data-template')).toBe('preset:aurora');
    await panel.locator('label:has-text("病假")').click();
    await panel.locator('input[type=date]').fill('2026-01-05');
    await panel.locator('input[type=number]').fill('2');
    await panel.locator('textarea').fill('发烧');
    await panel.locator('[data-field=email] input').fill('ann@example.org');
    await bench.click('[data-frame-main]');
    await bench.waitForSelector('[data-node=d1][data-status=success]', { timeout: 30_000 });
    expect(JSON.stringify(env.fake.seen('/chat/completions').at(-1)!.json)).toContain('发烧');
    await bench.close();
  });
});

describe('the script designer', () => {
  it('writes the body with the model, checks it, and saves it as the app\'s code', { timeout: 120_000 }, async () => {
    const body = "const assets = Array.isArray(input.assets) ? input.assets : [];\nif (!assets.length) {\n  throw new Error('缺少输入资源');\n}\nconst text = String(assets[0].content || '');\nreturn { emails: text.match(/[\\w.]+@[\\w.]+/g) || [] };";
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['```javascript\n', body.slice(0, 60), body.slice(60), '\n```']) }]));
    const { editor, designer, windows } = await newApp('脚本程序', '提取邮箱', 'script-designer-');
    await designer.waitForSelector('[data-script-designer][data-loaded]', { timeout: 20_000 });
    expect(await designer.inputValue('[data-field=name]')).toBe('提取邮箱');
    expect(await designer.textContent('[data-check]')).toContain('规范检测：未编写');
    expect(await designer.isDisabled('[data-action=save]')).toBe(true);
    await designer.fill('[data-field=code]', 'const path = input.instruction;\nreturn path;');
    await expect.poll(() => designer.getAttribute('[data-check]', 'data-level')).toBe('fail');
    expect(await designer.textContent('[data-check]')).toContain('禁止 Node.js 能力');
    await designer.screenshot({ path: join(shots, 'script-designer-check.png') });

    await designer.fill('[data-field=prompt]', '从输入资源的文本中提取所有邮箱地址');
    await designer.click('[data-action=generate]');
    await expect.poll(() => designer.inputValue('[data-field=code]'), { timeout: 20_000 }).toBe(body);
    expect(await designer.textContent('[data-check]')).toContain('规范检测：符合规范');
    await designer.screenshot({ path: join(shots, 'script-designer.png') });
    await designer.click('[data-action=save]');
    await expect.poll(async () => (await apps()).find((a) => a.name === '提取邮箱')?.meta.code_content, { timeout: 20_000 }).toBe(body);
    await editor.close();
    await windows.stop();
  });
});
