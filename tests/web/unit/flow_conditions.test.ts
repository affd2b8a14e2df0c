// Pre-checks, conditions, the data look-up, interaction applications, pre-applications and post
// actions over a user database in memory.
import { beforeEach, describe, expect, it } from 'vitest';
import { ConditionEvaluator, type CheckOutcome } from '../../../web/flow/engine/conditions';
import { ActionExecutor } from '../../../web/flow/engine/actions';
import { HmiExecutor, formatPayload, type InteractionAnswer } from '../../../web/flow/engine/interaction';
import { AppLauncher, memoryApprovals } from '../../../web/flow/engine/launch';
import { DataContext } from '../../../web/flow/data_context';
import type { FlowNode } from '../../../web/flow/record';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow } from './support/flow_fixture';

let db: MemoryDatabase;
beforeEach(async () => {
  db = await memoryDatabase();
});

async function setup(opts: { answers?: InteractionAnswer[]; now?: Date; nodes?: FlowNode[]; status?: Record<string, string>; confirm?: () => Promise<boolean> } = {}) {
  const { store } = flowWindow(() => db, new EventBus());
  await store.upsertFlow({ id: 'f1', name: 'Flow', canvas_data: '{}', flow_config: '{}' });
  const context = new DataContext();
  const logs: string[] = [];
  const asked: { type: string; options: Record<string, unknown> }[] = [];
  const launched: string[][] = [];
  const answers = [...(opts.answers ?? [])];
  const log = (_l: string, m: string) => void logs.push(m);
  const select = (q: string, v: unknown[]) => db.select<Record<string, unknown>[]>(q, v);
  const hmi = new HmiExecutor({
    broker: { requestInteraction: async (type, _c, options) => (asked.push({ type, options: options as Record<string, unknown> }), answers.shift() ?? { submitted: false, payload: {} }) },
    context,
    store,
    flowId: () => 'f1',
    log,
  });
  const launcher = new AppLauncher({ open: async (p, a) => (launched.push([p, ...a]), 'started'), confirm: opts.confirm, approvals: memoryApprovals() });
  const conditions = new ConditionEvaluator({
    context,
    nodes: () => opts.nodes ?? [],
    nodeStatus: (id) => opts.status?.[id],
    select,
    hmi,
    launcher,
    readText: async (p) => {
      throw new Error('no file ' + p);
    },
    sleep: async () => {},
    log,
    now: () => opts.now ?? new Date(2026, 0, 15, 9, 30),
  });
  const scripts: string[] = [];
  const actions = new ActionExecutor({ select, hmi, launcher, runScript: async (t) => void scripts.push(t), sleep: async () => {}, log });
  return { store, context, logs, asked, launched, conditions, actions, scripts };
}

const logic = (label: string, metadata: Record<string, unknown>) => ({ type: 'logic', label, metadata });
const data = (condition: string, targetValue: string) => ({ variableType: '数据', variableId: 'v', condition, targetValue });

describe('conditions', () => {
  it.each<[string, Record<string, unknown>, string | null, Date | null, CheckOutcome]>([
    ['"正好是" 9:30 holds at 09:29', { variableType: '时间', variableId: 'time', condition: '正好是', targetValue: '9:30' }, null, new Date(2026, 0, 1, 9, 29), 'pass'],
    ['"正好是" 09:30 holds at 09:31', { variableType: '时间', variableId: 'time', condition: '正好是', targetValue: '09:30' }, null, new Date(2026, 0, 1, 9, 31), 'pass'],
    ['"正好是" 09:30 fails at 09:32', { variableType: '时间', variableId: 'time', condition: '正好是', targetValue: '09:30' }, null, new Date(2026, 0, 1, 9, 32), 'block'],
    ['"正好是" 00:00 holds at 23:59 (midnight)', { variableType: '时间', variableId: 'time', condition: '正好是', targetValue: '00:00' }, null, new Date(2026, 0, 1, 23, 59), 'pass'],
    ['unpadded 9:30 "在此之前" at 10:05 is false', { variableType: '时间', variableId: 'time', condition: '在此之前', targetValue: '9:30' }, null, new Date(2026, 0, 1, 10, 5), 'block'],
    ['date "在此之后" a day earlier, at local midnight', { variableType: '时间', variableId: 'date', condition: '在此之后', targetValue: '2026-01-14' }, null, new Date(2026, 0, 15, 0, 0), 'pass'],
    ['date "正好是" today', { variableType: '时间', variableId: 'date', condition: '正好是', targetValue: '2026-01-15' }, null, new Date(2026, 0, 15, 0, 0, 1), 'pass'],
    ['"数值大于" 10 against 9.5', data('数值大于', '10'), '9.5', null, 'block'],
    ['"数值大于" 10 against abc', data('数值大于', '10'), 'abc', null, 'block'],
    ['"数值小于" 10 against 9.5', data('数值小于', '10'), '9.5', null, 'pass'],
    ['"包含文本" ignores case', data('包含文本 (Contains)', 'WORLD'), 'Hello world', null, 'pass'],
    ['"等于" with returnType False inverts', { ...data('等于', 'x'), returnType: 'False' }, 'x', null, 'block'],
    ['an unknown variable type is false', { variableType: '其他' }, null, null, 'block'],
  ])('%s', async (_name, metadata, value, now, outcome) => {
    const { conditions, context } = await setup({ now: now ?? undefined });
    if (value !== null) context.setVariable('v', value);
    expect(await conditions.evaluateCondition(logic('c', metadata))).toBe(outcome);
  });

  it('application status: "fail" holds when the node using the application was recorded failed', async () => {
    const nodes: FlowNode[] = [{ id: 'n1', title: 'N', config: { uploadedFiles: [{ resourceId: 'app9' }] } }];
    const { conditions } = await setup({ nodes, status: { n1: 'failed' } });
    expect(await conditions.evaluateCondition(logic('s', { variableType: '应用', variableId: 'app9', targetValue: 'fail' }))).toBe('pass');
    expect(await conditions.evaluateCondition(logic('s', { variableType: '应用', variableId: 'app9', targetValue: 'success' }))).toBe('block');
  });

  it.each<[string, 'AND' | 'OR', CheckOutcome[], boolean]>([
    ['OR of two neutral passes', 'OR', ['neutral', 'neutral'], true],
    ['OR of neutral and block fails', 'OR', ['neutral', 'block'], false],
    ['AND of neutral and pass passes', 'AND', ['neutral', 'pass'], true],
    ['AND stops at the first block', 'AND', ['block', 'pass'], false],
  ])('%s', async (_n, preCheckLogic, outcomes, passes) => {
    const { conditions, context } = await setup();
    context.setVariable('v', 'x');
    const item = (o: CheckOutcome) => (o === 'neutral' ? { type: 'logic', label: o } : logic(o, data('等于', o === 'pass' ? 'x' : 'y')));
    const node: FlowNode = { id: 'n', title: 'N', config: { preCheckLogic, preCheckItems: outcomes.map(item) } };
    expect(await conditions.checkPreConditions(node)).toBe(passes);
  });

  it('a pre-check whose resource was deleted is neutral; a stored definition replaces the snapshot', async () => {
    const { conditions, store, context, logs } = await setup();
    expect(await conditions.evaluateCondition({ type: 'logic', label: 'gone', originalId: 'missing', metadata: data('等于', 'x') })).toBe('neutral');
    expect(logs).toContain('前置条件 [gone] 引用的资源 (missing) 已被删除，跳过该条件 → neutral');
    await store.saveAsset({ id: 'cond1', flow_id: 'f1', type: 'logic', name: 'c', path: '', metadata: data('等于', 'new') });
    context.setVariable('v', 'new');
    expect(await conditions.evaluateCondition({ type: 'logic', label: 'c', originalId: 'cond1', metadata: data('等于', 'old') })).toBe('pass');
  });

  it('the data look-up goes through its strategies in order', async () => {
    const nodes: FlowNode[] = [{ id: 'n1', title: 'N1', config: { uploadedFiles: [{ id: 'r2' }] } }];
    const { conditions, context, store } = await setup({ nodes });
    context.setVariable('r1', 'direct');
    context.setNodeOutput('n1', { content: 'from node' });
    await store.saveAsset({ id: 'r3', flow_id: 'f1', type: 'data', name: 'out', path: '', metadata: { subType: 'app_output', sourceAppId: 'a1', lastResult: 'kept' } });
    await store.saveAsset({ id: 'r4', flow_id: 'f1', type: 'data', name: 'x', path: '', metadata: { actual_output: 'meta' } });
    expect(await conditions.lookup('r1')).toEqual({ value: 'direct', strategy: '策略1-直接变量匹配' });
    expect(await conditions.lookup('r2')).toEqual({ value: 'from node', strategy: '策略2-节点关联(N1)' });
    expect(await conditions.lookup('r3')).toEqual({ value: 'kept', strategy: '策略3-app-lastResult' });
    expect(await conditions.lookup('r4')).toEqual({ value: 'meta', strategy: '策略3d-metadata.actual_output' });
    expect((await conditions.lookup('none')).strategy).toBe('无匹配');
  });
});

describe('interaction applications', () => {
  const judgment = { subType: '人机交互', interactionConfig: { interactionType: 'judgment', config: { question: 'Go?' } } };
  const form = { subType: '人机交互', interactionConfig: { interactionType: 'form', config: { fields: [{ name: 'city', label: '城市' }] } } };

  it('a cancelled interactive pre-check blocks; a judgment passes only when confirmed', async () => {
    const { conditions, asked } = await setup({ answers: [{ submitted: false, payload: {} }, { submitted: true, payload: { result: true } }, { submitted: true, payload: { result: false } }] });
    const item = { type: 'app', label: 'Ask', metadata: judgment };
    expect(await conditions.evaluateCondition(item)).toBe('block');
    expect(await conditions.evaluateCondition(item)).toBe('pass');
    expect(await conditions.evaluateCondition(item)).toBe('block');
    expect(asked[0]).toMatchObject({ type: 'judgment', options: { timing: 'pre_node', nodeId: 'pre-app', nodeTitle: 'Ask', timeout: 0 } });
  });

  it('a submitted form is neutral and its answer is published under the application names and kept in its output record', async () => {
    const { conditions, context, store } = await setup({ answers: [{ submitted: true, payload: { city: 'Paris', _t: 1 } }] });
    await store.saveAsset({ id: 'abcdef123', flow_id: 'f1', type: 'app', name: 'Where', path: '', metadata: form });
    await store.saveAsset({ id: 'o1', flow_id: 'f1', type: 'data', name: '应用：Where', path: '', metadata: { subType: 'app_output', sourceAppId: 'abcdef123' } });
    expect(await conditions.evaluateCondition({ type: 'app', label: 'Where', originalId: 'abcdef123', metadata: {} })).toBe('neutral');
    const text = '[Where] 用户填写的表单数据：\n  - 城市: Paris';
    for (const name of ['Where', 'preApp_Where', '$APP_ABCDEF12', '应用：Where']) expect(context.getVariable(name)).toBe(text);
    expect(context.resolveVariables('{{Where}}')).toBe(text);
    const [rec] = (await store.fetchFlowAssets('f1')).filter((a) => a.id === 'o1');
    expect(rec.metadata.lastResult).toBe(text);
  });

  it.each<[unknown, string | undefined, Record<string, unknown>, string]>([
    [{ result: true }, undefined, {}, '[A] 用户决策结果：确认/同意'],
    [{ selected: ['a', 'b'] }, 'selection', { mode: 'multiple', options: [{ value: 'a', label: '甲' }] }, '[A] 用户选择（多选）：甲、b'],
    [{ action: 'acknowledge' }, undefined, {}, '[A] 用户已确认阅读信息'],
    [{ data_type: 'file_path', content: '/x.txt' }, 'data', {}, '[A] 用户上传的文件路径：/x.txt'],
    [{}, 'form', {}, ''],
  ])('formats %j', (payload, type, config, text) => {
    expect(formatPayload(payload, 'A', type, config)).toBe(text);
  });
});

describe('programs, pre-applications and post actions', () => {
  it('a program named by an imported flow starts only after the user agreed once', async () => {
    let asked = 0;
    const { conditions, launched, logs } = await setup({ confirm: async () => (++asked, asked > 1) });
    const item = { type: 'app', label: 'Tool', metadata: { subType: '本地应用程序', real_path: '/usr/bin/tool', args: '-a  -b', imported_from_share: true } };
    expect(await conditions.evaluateCondition(item)).toBe('neutral');
    expect(launched).toEqual([]);
    expect(logs.at(-1)).toMatch(/^前置条件 \[Tool\] 本地应用启动失败: 启动应用失败: /);
    await conditions.evaluateCondition(item);
    await conditions.evaluateCondition(item);
    expect(asked).toBe(2);
    expect(launched).toEqual([['/usr/bin/tool', '-a', '-b'], ['/usr/bin/tool', '-a', '-b']]);
  });

  it('pre-applications skip what is missing and go on after a failure', async () => {
    const { actions, store, launched, logs, asked } = await setup({ answers: [{ submitted: true, payload: { result: true } }] });
    await store.saveAsset({ id: 'p1', flow_id: 'f1', type: 'app', name: 'Ed', path: '/bin/ed', metadata: { subType: '本地应用程序' } });
    await store.saveAsset({ id: 'p2', flow_id: 'f1', type: 'app', name: 'Q', path: '', metadata: { subType: '人机交互', interactionConfig: { interactionType: 'judgment', config: {} } } });
    await actions.executePreApps([{ id: 'gone', name: 'G' }, { id: 'p1', name: 'Ed' }, { id: 'p2', name: 'Q' }]);
    expect(logs).toContain('前置应用 [G] 在数据库中未找到 (ID: gone)，资源可能已被删除，跳过执行');
    expect(launched).toEqual([['/bin/ed']]);
    expect(asked[0].options.timing).toBe('pre_flow');
    expect(logs.at(-1)).toBe('所有前置应用启动完成');
  });

  it('post actions run the items of their branch; a script without text fails alone', async () => {
    const { actions, scripts, logs } = await setup();
    const node: FlowNode = {
      id: 'n',
      title: 'N',
      config: {
        postActionItems: [
          { type: 'success', label: 'empty', metadata: { subType: '脚本', code_content: '  ' } },
          { type: 'success', label: 'run', metadata: { subType: '脚本', code_content: ' return 1 ' } },
          { type: 'failure', label: 'other', metadata: { subType: '脚本', code_content: 'x' } },
          { type: 'success', label: 'odd', metadata: { subType: '网页' } },
        ],
      },
    };
    await actions.executePostActions(node, 'success');
    expect(scripts).toEqual(['return 1']);
    expect(logs).toContain('后置动作 [empty] 执行失败: 脚本应用「empty」没有可执行的 JavaScript 内容，继续执行后续动作');
    expect(logs).toContain('后置动作 [odd] 类型为未知应用(网页)，跳过执行');
    expect(logs.at(-1)).toBe('后置动作 (success): 全部完成');
  });
});
