// The flow engine over a user database in memory: retries and their waits on a fake clock, the
// time limit (and what may be tried again after it), questions that the limit does not count,
// stop, locked nodes, pre-checks, layers and the concurrency bound.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FlowOrchestrator, type RunRecords } from '../../../web/flow/engine/orchestrator';
import { standardHandlers, type HandlerRunners, type NodeHandler } from '../../../web/flow/engine/handlers';
import type { InteractionBroker } from '../../../web/flow/engine/interaction';
import { DependencyAnalyzer } from '../../../web/flow/engine/dependencies';
import { concurrencyBound, Semaphore } from '../../../web/flow/engine/semaphore';
import type { FlowNode } from '../../../web/flow/record';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';
import { EventBus, flowWindow } from './support/flow_fixture';

// The run record as the workbench reads it, in memory.
function memoryRecords(): RunRecords & { finished: string[]; nodes: Record<string, { status: string; error?: string | null; output?: unknown }>; lines: string[] } {
  const nodes: Record<string, { status: string; error?: string | null; output?: unknown }> = {};
  const out = {
    sessionId: null as string | null,
    nodeStates: nodes,
    nodes,
    finished: [] as string[],
    lines: [] as string[],
    async initSession() {
      out.sessionId = 's1';
      return 's1';
    },
    async startNode(id: string | number) {
      nodes[String(id)] = { status: 'running' };
    },
    async completeNode(id: string | number, status: string, output?: unknown, error?: string | null) {
      const s = nodes[String(id)];
      if (!s) return;
      Object.assign(s, { status, output, error });
    },
    async finishSession(r: string) {
      out.finished.push(r);
    },
    appendLog(level: string, message: string) {
      out.lines.push(`${level}: ${message}`);
    },
    setPaused(p: boolean) {
      for (const s of Object.values(nodes)) {
        if (p && s.status === 'running') s.status = 'paused';
        else if (!p && s.status === 'paused') s.status = 'running';
      }
    },
    updateNodeStreaming() {},
  };
  return out;
}

function handler(name: string, run: NodeHandler['execute'], cancellable = false): NodeHandler {
  return { name, canHandle: (n) => n.config.actionType === name, execute: run, cancellable };
}

let db: MemoryDatabase;
beforeEach(async () => {
  db = await memoryDatabase();
});
afterEach(() => vi.useRealTimers());

async function setup(nodes: FlowNode[], config: Record<string, unknown>, handlers: NodeHandler[], extra: { broker?: InteractionBroker } = {}) {
  const { store } = flowWindow(() => db, new EventBus());
  await store.upsertFlow({ id: 'f1', name: 'Flow', canvas_data: JSON.stringify({ nodes }), flow_config: JSON.stringify(config) });
  const records = memoryRecords();
  const notices: string[] = [];
  const engine = new FlowOrchestrator({
    records,
    flows: store,
    db: () => db,
    handlers,
    broker: extra.broker,
    notify: (n) => void notices.push(`${n.level}: ${n.message}`),
    launcher: { open: async () => 'ok' },
  });
  return { engine, records, notices, store };
}

const node = (id: string, actionType: string, more: Record<string, unknown> = {}): FlowNode => ({ id, title: id.toUpperCase(), config: { actionType, ...more } });

describe('retries and time limits', () => {
  it('tries an always failing node four times, waiting 2, 4 and 8 seconds, then fails the flow with the last error', async () => {
    let calls = 0;
    const times: number[] = [];
    const { engine, records, notices } = await setup([node('a', 'boom')], { retryStrategy: 'exponential-3', globalTimeout: 0 }, [
      handler('boom', async () => {
        times.push(Date.now());
        throw new Error('fault ' + ++calls);
      }),
    ]);
    vi.useFakeTimers({ now: 0 });
    const run = engine.start('f1').catch((e) => e);
    await vi.runAllTimersAsync();
    const e = await run;
    expect(e.message).toBe('fault 4');
    expect(times.map((t, i) => (i ? t - times[i - 1] : 0))).toEqual([0, 2000, 4000, 8000]);
    expect(records.nodes.a).toMatchObject({ status: 'failed', error: 'fault 4' });
    expect(records.finished).toEqual(['failed']);
    expect(records.lines).toContain('warn: 节点 A 执行失败，系统将在 4 秒后自动重试 (2/3)... 错误原因: fault 2');
    expect(notices.at(-1)).toMatch(/^failure: 执行失败\n耗时: [\d.]+秒\n错误信息: fault 4$/);
  });

  it('ends a node at the time limit and tries again only work that stops when told to', async () => {
    const started: string[] = [];
    const aborted: string[] = [];
    const slow = (name: string, cancellable: boolean) =>
      handler(name, (_n, _i, ctx) => {
        started.push(name);
        ctx.signal.addEventListener('abort', () => aborted.push(name));
        return new Promise((r) => setTimeout(() => r('late'), 6000));
      }, cancellable);
    for (const [type, cancellable, attempts] of [['ai', true, 2], ['shell', false, 1]] as const) {
      started.length = 0;
      const { engine, records } = await setup([node('a', type)], { retryStrategy: 'linear-1', globalTimeout: 5 }, [slow(type, cancellable)]);
      vi.useFakeTimers();
      const run = engine.start('f1').catch((e) => e);
      await vi.runAllTimersAsync();
      expect((await run).message).toBe('节点执行超时（超过 5 秒）');
      expect(started.length).toBe(attempts);
      expect(records.nodes.a.status).toBe('failed');
      vi.useRealTimers();
    }
    expect(aborted).toEqual(['ai', 'ai', 'shell']);
  });

  it('does not count the time a question waits for its answer', async () => {
    let answer: (v: { submitted: boolean; payload: Record<string, unknown> }) => void = () => {};
    const broker: InteractionBroker = { requestInteraction: () => new Promise((r) => (answer = r)), cancelInteraction: () => {}, reset: () => {} };
    const form = { interactionConfig: { type: 'form', config: { configType: 'form', fields: [] } } };
    const { engine, records } = await setup([node('q', 'hmi', form)], { globalTimeout: 5 }, standardHandlers({} as HandlerRunners), { broker });
    vi.useFakeTimers();
    const run = engine.start('f1');
    await vi.advanceTimersByTimeAsync(60_000);
    answer({ submitted: true, payload: { user_input: 'yes' } });
    await vi.runAllTimersAsync();
    await run;
    expect(records.nodes.q.status).toBe('success');
    expect(records.nodes.q.output).toMatchObject({ _type: 'hmi_result', submitted: true, user_input: 'yes' });
  });
  it('two questions of one parallel layer both wait their turn past the time limit and both get answered', async () => {
    // A broker that asks one question at a time, the others waiting in order.
    const queue: ((a: { submitted: boolean; payload: Record<string, unknown> }) => void)[] = [];
    const broker: InteractionBroker = { requestInteraction: () => new Promise((r) => queue.push(r)), cancelInteraction: () => {}, reset: () => {} };
    const form = { interactionConfig: { type: 'form', config: { configType: 'form', fields: [] } } };
    const { engine, records } = await setup([node('q1', 'hmi', form), node('q2', 'hmi', form)], { executionOrder: 'parallel', globalTimeout: 5 }, standardHandlers({} as HandlerRunners), { broker });
    vi.useFakeTimers();
    const run = engine.start('f1');
    await vi.advanceTimersByTimeAsync(30_000);
    queue.shift()!({ submitted: true, payload: { user_input: 'one' } });
    await vi.advanceTimersByTimeAsync(30_000);
    queue.shift()!({ submitted: true, payload: { user_input: 'two' } });
    await vi.runAllTimersAsync();
    await run;
    expect([records.nodes.q1.output, records.nodes.q2.output]).toMatchObject([{ user_input: 'one' }, { user_input: 'two' }]);
  });
});

describe('stop, pause and locked nodes', () => {
  it('stop during a retry wait records the node failed by the user and closes the run as cancelled, without the failure notice', async () => {
    const { engine, records, notices } = await setup([node('a', 'boom'), node('b', 'ok')], { retryStrategy: 'exponential-3', globalTimeout: 0 }, [
      handler('boom', async () => {
        throw new Error('no');
      }),
      handler('ok', async () => 'b ran'),
    ]);
    vi.useFakeTimers();
    const run = engine.start('f1').catch((e) => e);
    await vi.advanceTimersByTimeAsync(1000);
    await engine.stop();
    await vi.advanceTimersByTimeAsync(400);
    expect((await run).message).toBe('执行已被停止');
    expect(records.nodes.a).toMatchObject({ status: 'failed', error: '用户手动停止' });
    expect(records.nodes.b).toBeUndefined();
    expect(records.finished).toEqual(['cancelled']);
    expect(notices).toEqual(['info: 用户手动停止\n错误信息: 执行已被停止']);
  });

  it('holds before the next node while paused, and a locked node never calls its handler', async () => {
    const ran: string[] = [];
    const rec = handler('rec', async (n) => (ran.push(String(n.id)), 'done'));
    const { engine, records } = await setup([node('a', 'rec'), node('l', 'rec', { advancedConfig: { isLocked: true } }), node('c', 'rec')], {}, [rec]);
    const run = engine.start('f1');
    engine.pause();
    await new Promise((r) => setTimeout(r, 250));
    expect(ran).toEqual([]);
    engine.resume();
    await run;
    expect(ran).toEqual(['a', 'c']);
    expect(records.nodes.l).toBeUndefined();
    expect(records.finished).toEqual(['success']);
  });

  it('a missing flow fails with FLOW_NOT_FOUND', async () => {
    const { engine, records } = await setup([], {}, []);
    await expect(engine.start('nope')).rejects.toMatchObject({ name: 'FlowError', code: 'FLOW_NOT_FOUND', message: '工作流 nope 不存在' });
    expect(records.finished).toEqual(['failed']);
  });
});

describe('pre-checks in a run', () => {
  const blocked = { preCheckItems: [{ type: 'logic', label: 'never', metadata: { variableType: '数据', variableId: 'x', condition: '等于', targetValue: 'y' } }] };
  it('a failed pre-check ends a sequential flow unless the node ignores errors', async () => {
    const ran: string[] = [];
    const rec = handler('rec', async (n) => (ran.push(String(n.id)), 'ok'));
    const first = await setup([node('a', 'rec', blocked), node('b', 'rec')], {}, [rec]);
    await expect(first.engine.start('f1')).rejects.toThrow('前置检查未通过: 节点 "A" 的前置条件不满足，工作流已终止');
    expect(ran).toEqual([]);
    const second = await setup([node('a', 'rec', { ...blocked, advancedConfig: { ignoreError: true } }), node('b', 'rec')], {}, [rec]);
    await second.engine.start('f1');
    expect(ran).toEqual(['b']);
  });

  it('a node skipped in a parallel layer skips its dependants', async () => {
    const ran: string[] = [];
    const rec = handler('rec', async (n) => (ran.push(String(n.id)), 'ok'));
    const { engine, records } = await setup([node('a', 'rec', blocked), node('b', 'rec', { prompt: 'use {{A}}' }), node('c', 'rec')], { executionOrder: 'parallel' }, [rec]);
    await engine.start('f1');
    expect(ran).toEqual(['c']);
    expect(records.lines).toContain('warn: [并行] 节点 [A] 前置检查未通过，跳过该节点');
    expect(records.lines).toContain('warn: [并行] 节点 [B] 的上游节点 [A] 已被跳过，级联跳过该节点');
    expect(records.finished).toEqual(['success']);
  });
});

describe('parallel layers', () => {
  it.each([
    [0, 3],
    [undefined, 3],
    [25, 10],
    [-1, 1],
    [4, 4],
  ])('maxConcurrency %s gives a bound of %s, never exceeded', async (stored, bound) => {
    expect(concurrencyBound(stored)).toBe(bound);
    let inFlight = 0;
    let most = 0;
    const slow = handler('slow', async () => {
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      return 'ok';
    });
    const nodes = Array.from({ length: 12 }, (_, i) => node('n' + i, 'slow'));
    const { engine } = await setup(nodes, { executionOrder: 'parallel', maxConcurrency: stored }, [slow]);
    await engine.start('f1');
    expect(most).toBe(bound);
  });

  it('the gate hands freed slots to waiters in arrival order', async () => {
    const gate = new Semaphore(1);
    const order: number[] = [];
    await gate.acquire();
    const waiting = [1, 2, 3].map((i) => gate.acquire().then(() => order.push(i)));
    for (let i = 0; i < 3; i++) {
      gate.release();
      await Promise.resolve();
      await Promise.resolve();
    }
    await Promise.all(waiting);
    expect(order).toEqual([1, 2, 3]);
  });

  const id = (s: string) => s.padEnd(8, '0') + '-rest';
  it.each<[string, FlowNode[], string[][], boolean]>([
    ['no references: one layer', [{ id: id('a'), title: 'A', config: {} }, { id: id('b'), title: 'B', config: {} }], [['A', 'B']], false],
    ['title, $F_NODE_ and $NODE_ forms', [
      { id: id('aaaa'), title: 'A', config: {} },
      { id: id('bbbb'), title: 'B', config: { prompt: '{{ $F_NODE_AAAA0000 [2] }}' } },
      { id: id('cccc'), title: 'C', config: { prompt: '{{B}} and ${$NODE_' + id('aaaa') + '}' } },
      { id: id('dddd'), title: 'D', config: { prompt: '{{Unknown}} {{$other}}' } },
    ], [['A', 'D'], ['B'], ['C']], true],
    ['files taken from another node', [{ id: id('a'), title: 'A', config: {} }, { id: id('b'), title: 'B', config: { uploadedFiles: [{ sourceNodeId: id('a') }] } }], [['A'], ['B']], true],
    ['a cycle lands in the last layer', [
      { id: id('a'), title: 'A', config: {} },
      { id: id('b'), title: 'B', config: { prompt: '{{C}} {{A}}' } },
      { id: id('c'), title: 'C', config: { prompt: '{{B}}' } },
    ], [['A'], ['B', 'C']], true],
    ['interactive pre-checks: named label or every owner', [
      { id: id('h'), title: 'H', config: { preCheckItems: [{ type: 'app', label: 'Ask' }] } },
      { id: id('u'), title: 'U', config: { prompt: '{{Ask 输出数据}}' } },
      { id: id('v'), title: 'V', config: {} },
    ], [['H'], ['U', 'V']], true],
  ])('%s', (_name, nodes, layers, has) => {
    const r = new DependencyAnalyzer().analyze(nodes);
    expect(r.layers.map((l) => l.map((n) => n.title))).toEqual(layers);
    expect(r.hasDependencies).toBe(has);
    if (_name.startsWith('a cycle')) expect(r.debug).toContain('⚠️ 检测到循环依赖，将剩余 2 个节点放入最后层级');
  });

  it('bindings of script outputs and node outputs are dependencies', () => {
    const nodes: FlowNode[] = [
      { id: 'n1', title: 'S', config: { appId: 'app1' } },
      { id: 'n2', title: 'T', config: {} },
      { id: 'n3', title: 'U', config: {} },
    ];
    const bindings = [
      { bound_node_id: 'n2', metadata: JSON.stringify({ subType: 'script_output', sourceAppId: 'app1' }) },
      { bound_node_id: 'n3', node_id: 'n2', metadata: { source: '节点输出' } },
      { bound_node_id: 'n3', metadata: '{broken' },
    ];
    const r = new DependencyAnalyzer().analyze(nodes, () => {}, [], bindings);
    expect(r.layers.map((l) => l.map((n) => n.title))).toEqual([['S'], ['T'], ['U']]);
  });
});

describe('node handlers', () => {
  const runners = (over: Partial<HandlerRunners> = {}): HandlerRunners => ({
    ai: async (_n, input) => 'ai:' + String(input.prompt ?? ''),
    script: async (input, text) => ({ ran: text ?? 'inline', instruction: input.instruction }),
    browser: async () => 'browser',
    localApp: async () => 'app',
    skill: { execute: async () => 'skill' },
    ...over,
  });
  const asset = (id: string, name: string, metadata: Record<string, unknown>) => db.execute('INSERT INTO assets (id, flow_id, type, name, path, metadata) VALUES ($1, $2, $3, $4, $5, $6)', [id, 'f1', 'app', name, '', JSON.stringify(metadata)]);

  it.each<[string, Record<string, unknown>, string]>([
    ['a skill node without a skill id', { actionType: 'system_skill' }, '原子技能节点 [A] 未指定具体的技能 ID (actionId)'],
    ['a script node in app mode without a script', { actionType: 'script', advancedConfig: { executionMode: 'app' } }, '节点「A」尚未选择可执行脚本应用'],
    ['a script node whose script is gone', { actionType: 'script', appId: 'gone' }, '节点「A」选择的脚本应用已不存在，请重新选择脚本'],
    ['a script node on an application that is no script', { actionType: 'script', appId: 'notes' }, '节点「A」选择的应用「Notes」不是可执行脚本'],
    ['an imported script in another language', { actionType: 'script', appId: 'py' }, '社区 Skill 脚本「Py」使用 python 语言，当前需要转换为 JavaScript 并审核保存后执行'],
    ['an imported script not reviewed', { actionType: 'script', appId: 'new' }, '社区 Skill 脚本「New」尚未通过人工审核'],
    ['an empty script', { actionType: 'script', appId: 'empty' }, '脚本应用「Empty」没有可执行的 JavaScript 内容'],
  ])('%s fails with its text', async (_name, config, message) => {
    const { SkillNodeHandler } = await import('../../../web/skills/skill_node');
    const skill = new SkillNodeHandler({ call: async () => ({}) } as never, { info() {}, warn() {}, error() {}, debug() {} } as never);
    const { engine } = await setup([node('a', '', config)], { retryStrategy: 'none' }, standardHandlers(runners({ skill })));
    await asset('notes', 'Notes', { subType: '文档' });
    await asset('py', 'Py', { subType: '脚本', source: 'SKILL_IMPORT', executionState: 'unsupported_runtime', scriptLanguage: 'python' });
    await asset('new', 'New', { subType: '脚本', source: 'SKILL_IMPORT', executionState: 'approved_after_review' });
    await asset('empty', 'Empty', { subType: '脚本程序', code_content: '   ' });
    await expect(engine.start('f1')).rejects.toThrow(message);
  });

  it('runs a reviewed script with the prompt as its instruction, and publishes its result', async () => {
    const { engine, records } = await setup([node('a', '', { actionType: 'script', appId: 'abcdef99', prompt: 'do it' })], {}, standardHandlers(runners()));
    await asset('abcdef99', '脚本：Calc 输出数据', { subType: '脚本', code_content: ' return 2 ' });
    await engine.start('f1');
    expect(records.nodes.a.output).toEqual({ ran: 'return 2', instruction: 'do it' });
    expect(engine.context.getVariable('$SCRIPT_ABCDEF99')).toEqual({ ran: 'return 2', instruction: 'do it' });
  });

  it('hands an unattended run to the skill node, and a node of no handler passes its input through', async () => {
    const runs: unknown[] = [];
    const { engine, records } = await setup([node('s', 'system_skill'), node('x', 'mystery')], {}, standardHandlers(runners({ skill: { execute: async (_n, _i, run) => (runs.push({ unattended: run.unattended, dangerousAllowed: run.dangerousAllowed }), 'ok') } })));
    await engine.start('f1', 'silent');
    // A scheduled run in a visible window is unattended too; a manual visible run is not.
    await engine.start('f1', 'visible', 'schedule');
    await engine.start('f1', 'visible', 'manual');
    expect(runs).toEqual([
      { unattended: true, dangerousAllowed: false },
      { unattended: true, dangerousAllowed: false },
      { unattended: false, dangerousAllowed: false },
    ]);
    expect(records.nodes.x.output).toMatchObject({ type: 'pass_through', note: '该节点类型的 Handler 尚未实现，执行默认直通逻辑' });
  });

  it('an older interaction node becomes its typed question; without any it falls back to the model or passes through', async () => {
    const asked: { type: string; config: Record<string, unknown>; options: Record<string, unknown> }[] = [];
    const broker: InteractionBroker = {
      requestInteraction: async (type, config, options) => (asked.push({ type, config, options: options as Record<string, unknown> }), { submitted: false, payload: {} }),
      cancelInteraction: () => {},
      reset: () => {},
    };
    const nodes = [
      node('j', 'hmi', { metadata: { hmiType: 'judgment', description: 'Sure?' } }),
      node('f', 'hmi', { metadata: { subType: '人机交互' } }),
      node('p', 'hmi', { prompt: 'hello' }),
      node('e', 'hmi'),
    ];
    const { engine, records } = await setup(nodes, {}, standardHandlers(runners()), { broker });
    await engine.start('f1');
    expect(asked[0]).toMatchObject({ type: 'judgment', config: { configType: 'judgment', question: 'Sure?', confirmText: '确认', cancelText: '取消' }, options: { timing: 'pre_node', nodeId: 'j', cancellable: true, timeout: 0 } });
    expect(asked[1]).toMatchObject({ type: 'form', config: { configType: 'form', submitText: '确认提交' } });
    expect(records.nodes.j.output).toMatchObject({ _type: 'hmi_result', submitted: false, cancelled: true });
    expect(records.nodes.p.output).toBe('ai:hello');
    expect(records.nodes.e.output).toMatchObject({ type: 'pass_through', note: '节点 actionType 为 hmi 但无有效配置和提示词，已直通' });
  });

  it('a single-node test runs the node with its pre-checks and closes its own run', async () => {
    const { engine, records } = await setup([node('a', 'rec'), node('b', 'rec')], {}, [handler('rec', async (n) => 'single ' + String(n.id))]);
    await engine.start('f1');
    records.finished.length = 0;
    expect(await engine.executeSingleNode(node('b', 'rec'), 'f1')).toBe('single b');
    expect(records.finished).toEqual(['success']);
    const blocked = node('b', 'rec', { preCheckItems: [{ type: 'logic', label: 'x', metadata: { variableType: '数据', variableId: 'v', condition: '等于', targetValue: 'y' } }] });
    await expect(engine.executeSingleNode(blocked, 'f1')).rejects.toThrow('前置检查未通过: 节点 "B" 的前置条件不满足，节点执行已终止');
    expect(records.finished).toEqual(['success', 'failed']);
  });

  it('a single-node test reads the flow as saved, also by another window', async () => {
    const { engine, records } = await setup([node('a', 'rec')], {}, [handler('rec', async () => 'ok')]);
    const other = flowWindow(() => db, new EventBus()).store;
    await other.upsertFlow({ id: 'f1', name: 'Flow', canvas_data: JSON.stringify({ nodes: [node('a', 'rec')] }), flow_config: JSON.stringify({ preApps: [{ id: 'app-1', name: 'Tool', path: '/bin/true' }] }) });
    expect(await engine.executeSingleNode(node('a', 'rec'), 'f1')).toBe('ok');
    expect(records.lines).toContain('info: 单节点测试: 执行 1 个非交互型前置应用（已跳过 0 个 HMI 应用）');
  });
});
