// One run of a flow (or one node of it, as a test) inside a window: the run record, the
// pre-applications, the nodes one after another or in dependency layers, retries under the
// flow's time limit, pause, resume and stop, and the notification at the end.
import { Logger } from '../../pages/runtime/logger';
import type { SqlDatabase } from '../../storage/db/database';
import { joinPath } from '../../storage/profiles/files';
import type { DataContainer } from '../container';
import { DataContext, syncScriptAppOutput, UNNAMED_NODE } from '../data_context';
import { isPlainObject, readJsonObject, readNodes, withConfigDefaults, type FlowEntry, type FlowNode } from '../record';
import { ActionExecutor } from './actions';
import { ConditionEvaluator } from './conditions';
import { DependencyAnalyzer, type DependencyAsset } from './dependencies';
import { errorText, FlowError, NodeSkipError, NodeTimeoutError } from './errors';
import { NodeDispatcher, type DispatchContext, type LogLevel, type NodeHandler } from './handlers';
import { HmiExecutor, isInteractive, type InteractionAsker, type InteractionBroker, type OutputRecordStore } from './interaction';
import { AppLauncher, type LauncherDeps } from './launch';
import { concurrencyBound, Semaphore } from './semaphore';

const TAG = 'FlowOrchestrator';
export const STOPPED_BY_USER = '用户手动停止';

// The run record store of the window (or of a silent run).
export interface RunRecords {
  readonly sessionId: string | null;
  readonly nodeStates: Record<string, { status: string }>;
  initSession(flowId: string, runMode?: string, snapshot?: undefined, trigger?: string): Promise<string | null>;
  startNode(nodeId: string | number, input: unknown): Promise<void>;
  completeNode(nodeId: string | number, status: 'success' | 'failed' | 'skipped', output?: unknown, error?: string | null): Promise<void>;
  finishSession(result: 'success' | 'failed' | 'cancelled'): Promise<void>;
  appendLog(level: string, message: string, nodeId?: string | number | null): void;
  setPaused(paused: boolean): void;
  updateNodeStreaming(nodeId: string | number, value: unknown): void;
}

export interface FlowSource extends OutputRecordStore {
  readonly flows: FlowEntry[];
  loadFlows(): Promise<void>;
  // The flow as saved, with its assets, into `flows`.
  reloadFlow(flowId: string): Promise<void>;
  fetchFlowNodeAssetBindings(flowId: string): Promise<DependencyAsset[]>;
}

export interface AssetLoader {
  preloadUpstreamOutputs(flowId: string, context: DataContext): Promise<void>;
  injectNodeAssets(node: FlowNode, context: DataContext, flowId: string | null, isStopped: () => boolean): Promise<void>;
}

export interface FlowNotice {
  title: string;
  message: string;
  level: 'info' | 'success' | 'failure';
  category: 'run_result';
  payload: string;
}

export interface NodePersister {
  createRunFolder(flowId: string): Promise<string> | null;
  persistNodeOutput(nodeId: string | number, position: number, result: unknown, options: { flowId?: string | null; currentArtifactsDir?: string | null; nodeTitle?: string }): Promise<DataContainer | null>;
}

export interface OrchestratorDeps {
  records: RunRecords;
  flows: FlowSource;
  // The window's editing store: a save still waiting goes to the database before the run reads it.
  workflow?: { flushPendingSave(flowId: string): Promise<boolean> };
  db(): SqlDatabase | null;
  handlers: NodeHandler[];
  broker?: InteractionBroker;
  persistence?: NodePersister;
  userDataPath?(): string | null;
  assetLoader?: AssetLoader;
  notify?(notice: FlowNotice): Promise<void> | void;
  waitModelReady?(): Promise<void>;
  launcher: LauncherDeps;
  readText?(path: string): Promise<string>;
  // A post-action script's text run in the script sandbox with `input`.
  runScript?(text: string, input: Record<string, unknown>): Promise<unknown>;
  // The flow's local permission for dangerous skills in unattended runs.
  dangerousAllowed?(flowId: string): boolean;
  activeProvider?(): Promise<{ baseUrl?: string | null; defaultModel?: string | null } | null>;
}

const noBroker: InteractionBroker = {
  requestInteraction: () => Promise.resolve({ submitted: false, payload: {} }),
  cancelInteraction: () => {},
  reset: () => {},
};
const noLoader: AssetLoader = { preloadUpstreamOutputs: async () => {}, injectNodeAssets: async () => {} };
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const titleOf = (n: FlowNode) => n.title || UNNAMED_NODE;
const adv = (n: FlowNode) => (isPlainObject(n.config.advancedConfig) ? n.config.advancedConfig : {});

export function retryPlan(strategy: unknown): { max: number; wait(k: number): number } {
  if (strategy === 'exponential-3') return { max: 3, wait: (k) => 2000 * 2 ** (k - 1) };
  if (strategy === 'linear-1') return { max: 1, wait: () => 2000 };
  return { max: 0, wait: () => 0 };
}

export class FlowOrchestrator {
  isPaused = false;
  isStopped = false;
  currentFlowId: string | null = null;
  currentArtifactsDir: string | null = null;
  nodes: FlowNode[] = [];
  readonly context: DataContext;
  private flow: FlowEntry | null = null;
  private runMode = 'visible';
  private trigger = 'manual';
  private readonly dispatcher: NodeDispatcher;
  private readonly broker: InteractionBroker;
  private readonly loader: AssetLoader;
  private readonly launcher: AppLauncher;
  private hmi!: HmiExecutor;
  private conditions!: ConditionEvaluator;
  private actions!: ActionExecutor;
  private runFolder: Promise<string | null> | null = null;
  private readonly running = new Set<AbortController>();
  private closed = false;

  constructor(private readonly deps: OrchestratorDeps) {
    this.broker = deps.broker ?? noBroker;
    this.loader = deps.assetLoader ?? noLoader;
    this.dispatcher = new NodeDispatcher(deps.handlers);
    this.launcher = new AppLauncher(deps.launcher);
    this.context = new DataContext({ flow: (id) => this.findFlow(id), activeProvider: deps.activeProvider });
    this.freshModules();
  }

  private findFlow(id: string): FlowEntry | undefined {
    return this.deps.flows.flows.find((f) => f.id === id);
  }

  private freshModules(): void {
    const log = (level: LogLevel, m: string, nodeId?: string | number | null) => this.log(level, m, nodeId);
    const select = async (q: string, v: unknown[]) => {
      const db = this.deps.db();
      if (!db) throw new Error('数据库未打开');
      return db.select<Record<string, unknown>[]>(q, v);
    };
    this.hmi = new HmiExecutor({ broker: this.broker, context: this.context, store: this.deps.flows, flowId: () => this.currentFlowId, log });
    const readText = this.deps.readText ?? (() => Promise.reject(new Error('无法读取文件')));
    this.conditions = new ConditionEvaluator({
      context: this.context,
      nodes: () => this.nodes,
      nodeStatus: (id) => this.deps.records.nodeStates[id]?.status,
      select,
      hmi: this.hmi,
      launcher: this.launcher,
      readText,
      sleep,
      log,
    });
    this.actions = new ActionExecutor({
      select,
      hmi: this.hmi,
      launcher: this.launcher,
      runScript: this.deps.runScript ?? (() => Promise.reject(new Error('脚本沙箱不可用'))),
      sleep,
      log,
    });
  }

  log(level: LogLevel, message: string, nodeId: string | number | null = null): void {
    Logger[level](TAG, `[${level.toUpperCase()}] ${message}`);
    if (this.deps.records.sessionId) this.deps.records.appendLog(level, message, nodeId);
  }

  private notify(message: string, level: FlowNotice['level']): void {
    const flowId = this.currentFlowId ?? '';
    const notice: FlowNotice = { title: String(this.flow?.name ?? this.flow?.title ?? flowId), message, level, category: 'run_result', payload: flowId };
    if (!this.deps.notify) {
      Logger.info(TAG, message);
      return;
    }
    void Promise.resolve()
      .then(() => this.deps.notify!(notice))
      .catch((e) => Logger.warn(TAG, '通知发送失败: ' + errorText(e)));
  }

  private async closeRun(result: 'success' | 'failed' | 'cancelled'): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    await this.deps.records.finishSession(result);
  }

  // The flow's settings with the load defaults (time limit 600 s, bound 3, no retries).
  private get config(): Record<string, unknown> {
    if (!this.settings || this.settings.flow !== this.flow) this.settings = { flow: this.flow, value: withConfigDefaults((this.flow?.flow_config ?? {}) as Record<string, unknown>) };
    return this.settings.value;
  }
  private settings: { flow: FlowEntry | null; value: Record<string, unknown> } | null = null;

  private reset(flowId: string | null, runMode: string, trigger = 'manual'): void {
    this.isPaused = false;
    this.isStopped = false;
    this.closed = false;
    this.context.clear();
    this.currentFlowId = flowId;
    this.currentArtifactsDir = null;
    this.runFolder = null;
    this.runMode = runMode;
    this.trigger = trigger;
    this.flow = null;
    this.freshModules();
  }

  // `trigger`: what started the run, recorded with it ("manual" unless a schedule did).
  async start(flowId: string, runMode = 'visible', trigger = 'manual'): Promise<void> {
    const began = Date.now();
    this.reset(flowId, runMode, trigger);
    this.broker.reset();
    await this.deps.records.initSession(flowId, runMode, undefined, trigger);
    this.log('info', '执行会话已初始化');
    this.log('info', '使用各节点原始配置执行');
    const seconds = () => ((Date.now() - began) / 1000).toFixed(1);
    try {
      try {
        if (await this.deps.workflow?.flushPendingSave(flowId)) this.log('debug', '执行前已强制同步 Store → 数据库');
      } catch (e) {
        this.log('warn', '执行前强制保存失败（不影响执行，将使用数据库已有数据）: ' + errorText(e));
      }
      await this.deps.flows.reloadFlow(flowId);
      const flow = this.findFlow(flowId);
      if (!flow) throw new FlowError(`工作流 ${flowId} 不存在`, 'FLOW_NOT_FOUND');
      this.flow = flow;
      this.log('info', '加载工作流: ' + (flow.name ?? flow.title ?? ''));
      const parsed = readNodes(flow.canvas_data);
      if (!parsed.ok) console.error('[FlowOrchestrator] Failed to parse canvas_data:', flow.canvas_data);
      this.nodes = parsed.nodes;
      this.log('info', `解析到 ${this.nodes.length} 个节点`);
      await this.saveSnapshot();
      await this.actions.executePreApps(this.config.preApps);
      if (this.config.executionOrder === 'parallel') await this.runParallel();
      else await this.runSequential();
      if (this.isStopped) {
        this.notify(STOPPED_BY_USER, 'info');
        return;
      }
      await this.closeRun('success');
      this.log('info', '工作流执行成功完成');
      this.notify(`执行完毕\n节点数量: ${this.nodes.length}\n耗时: ${seconds()}秒`, 'success');
    } catch (e) {
      const message = errorText(e);
      this.log('error', '工作流执行失败: ' + message);
      if (this.isStopped) this.notify(`${STOPPED_BY_USER}\n错误信息: ${message}`, 'info');
      else {
        await this.closeRun('failed');
        this.notify(`执行失败\n耗时: ${seconds()}秒\n错误信息: ${message}`, 'failure');
      }
      throw e;
    }
  }

  private async saveSnapshot(): Promise<void> {
    const db = this.deps.db();
    const id = this.deps.records.sessionId;
    if (!db || !id) return;
    try {
      await db.execute('UPDATE execution_sessions SET nodes_snapshot = $1 WHERE id = $2', [JSON.stringify(this.nodes), id]);
      this.log('debug', `节点配置快照已保存（${this.nodes.length} 个节点）`);
    } catch (e) {
      this.log('warn', '节点配置快照保存失败（不影响执行）: ' + errorText(e));
    }
  }

  pause(): void {
    this.isPaused = true;
    this.deps.records.setPaused(true);
    this.log('info', '执行已暂停');
  }

  resume(): void {
    this.isPaused = false;
    this.deps.records.setPaused(false);
    this.log('info', '执行已恢复');
  }

  // Ends the run: no further node starts, running work is told to stop, an open question is
  // withdrawn, and the run record is closed as cancelled.
  async stop(): Promise<void> {
    this.isStopped = true;
    this.isPaused = false;
    this.log('info', '执行已被用户手动停止');
    this.broker.cancelInteraction('用户手动停止工作流');
    for (const c of this.running) c.abort(new Error('执行已被停止'));
    const states = this.deps.records.nodeStates;
    await Promise.all(
      Object.entries(states)
        .filter(([, s]) => s.status === 'running' || s.status === 'paused')
        .map(([id]) => this.deps.records.completeNode(id, 'skipped', undefined, STOPPED_BY_USER)),
    );
    this.deps.records.setPaused(false);
    await this.closeRun('cancelled');
    this.context.clear();
  }

  private async waitWhilePaused(): Promise<void> {
    while (this.isPaused && !this.isStopped) await sleep(100);
  }

  private lockedOutput(node: FlowNode): Record<string, unknown> | undefined {
    const cached = this.context.getNodeOutput(node.id);
    if (cached === undefined) return undefined;
    const c = isPlainObject(cached) ? cached : { content: cached };
    return { content: c.result ?? c.content ?? '', files: Array.isArray(c.files) ? c.files : [], type: 'ai_response' };
  }

  private async runSequential(): Promise<void> {
    const flowId = this.currentFlowId!;
    await this.loader.preloadUpstreamOutputs(flowId, this.context);
    const n = this.nodes.length;
    for (const [i, node] of this.nodes.entries()) {
      await this.waitWhilePaused();
      if (this.isStopped) {
        this.log('info', '执行已被用户停止');
        return;
      }
      this.log('info', `开始执行节点 ${i + 1}/${n}: ${titleOf(node)}`, node.id);
      if (adv(node).isLocked) {
        this.log('info', `节点 [${node.title ?? ''}] 已锁定，跳过执行（使用缓存数据）`, node.id);
        await this.deps.records.completeNode(node.id, 'success', this.lockedOutput(node));
        continue;
      }
      try {
        if (!(await this.conditions.checkPreConditions(node))) {
          this.log('error', `节点 [${node.title ?? ''}] 前置检查未通过，终止工作流执行`, node.id);
          for (const later of this.nodes.slice(i)) await this.deps.records.completeNode(later.id, 'skipped');
          throw new Error(`前置检查未通过: 节点 "${node.title ?? ''}" 的前置条件不满足，工作流已终止`);
        }
        await this.executeNode(node, i + 1);
        if (this.hasPostActions(node)) await this.actions.executePostActions(node, 'success');
      } catch (e) {
        const message = errorText(e);
        this.log('error', `节点 ${node.title ?? ''} 执行失败: ${message}`, node.id);
        if (this.hasPostActions(node)) await this.actions.executePostActions(node, 'failure');
        if (adv(node).ignoreError === true && !this.isStopped) {
          this.log('warn', `节点 [${node.title ?? ''}] 已开启「忽略执行错误」，跳过该错误继续执行后续节点`, node.id);
          await this.deps.records.completeNode(node.id, 'failed', undefined, message);
          continue;
        }
        throw e;
      }
    }
  }

  private hasPostActions(node: FlowNode): boolean {
    return Array.isArray(node.config.postActionItems) && node.config.postActionItems.length > 0;
  }

  private async runParallel(): Promise<void> {
    const flowId = this.currentFlowId!;
    await this.loader.preloadUpstreamOutputs(flowId, this.context);
    const bound = concurrencyBound(this.config.maxConcurrency);
    const n = this.nodes.length;
    this.log('info', `并行执行模式启动，最大并发数: ${bound}，共 ${n} 个节点`);
    const [assets, bindings] = await Promise.all([this.deps.flows.fetchFlowAssets(flowId).catch(() => []), this.deps.flows.fetchFlowNodeAssetBindings(flowId).catch(() => [])]);
    const analysis = new DependencyAnalyzer().analyze(this.nodes, (l) => this.log('debug', l), assets as DependencyAsset[], bindings);
    if (analysis.hasDependencies) {
      this.log('info', `[依赖分析] 检测到节点间依赖关系，分为 ${analysis.layers.length} 个执行层级`);
      for (const line of analysis.debug) this.log('debug', '[依赖分析] ' + line);
    } else this.log('info', '[依赖分析] 所有节点无依赖关系，全部节点在同一层级并行执行');
    const skipped = new Set<string>();
    const position = new Map(this.nodes.map((node, i) => [String(node.id), i + 1]));
    let succeeded = 0;
    for (const [level, layer] of analysis.layers.entries()) {
      if (this.isStopped) {
        this.log('info', `执行已被用户停止，跳过 Layer ${level} 及后续层级`);
        return;
      }
      if (analysis.hasDependencies) this.log('info', `[Layer ${level}] 开始执行 ${layer.length} 个节点: ${layer.map(titleOf).join(', ')}`);
      const gate = new Semaphore(bound);
      const results = await Promise.allSettled(
        layer.map(async (node) => {
          const up = [...(analysis.dependencies.get(String(node.id)) ?? [])].find((d) => skipped.has(d));
          if (up !== undefined) {
            const upTitle = titleOf(this.nodes.find((x) => String(x.id) === up)!);
            this.log('warn', `[并行] 节点 [${titleOf(node)}] 的上游节点 [${upTitle}] 已被跳过，级联跳过该节点`, node.id);
            await this.deps.records.completeNode(node.id, 'skipped', undefined, `上游节点 [${upTitle}] 被跳过`);
            throw new NodeSkipError(`上游节点 [${upTitle}] 被跳过`, String(node.id), titleOf(node));
          }
          return this.runOneParallel(node, position.get(String(node.id))!, n, gate);
        }),
      );
      let ok = 0;
      let skips = 0;
      let failures = 0;
      let first: unknown = null;
      for (const r of results) {
        if (r.status === 'fulfilled') ok++;
        else if (r.reason instanceof NodeSkipError) {
          skips++;
          skipped.add(r.reason.nodeId);
        } else {
          failures++;
          first ??= r.reason;
        }
      }
      succeeded += ok;
      if (analysis.hasDependencies) this.log('info', `[Layer ${level}] 完成: ${ok} 个成功${skips ? `, ${skips} 个跳过` : ''}${failures ? `, ${failures} 个失败` : ''}`);
      if (failures) throw first ?? new Error('由于节点执行失败，工作流已终止');
    }
    this.log('info', `并行执行完成：${succeeded} 个成功，0 个失败${analysis.hasDependencies ? `（共 ${analysis.layers.length} 个层级）` : ''}`);
  }

  private async runOneParallel(node: FlowNode, pos: number, n: number, gate: Semaphore): Promise<void> {
    if (this.isStopped) return;
    if (adv(node).isLocked) {
      this.log('info', `[并行] 节点 [${node.title ?? ''}] 已锁定，跳过执行（使用缓存数据）`, node.id);
      await this.deps.records.completeNode(node.id, 'success', this.lockedOutput(node));
      return;
    }
    await this.waitWhilePaused();
    if (this.isStopped) return;
    await gate.acquire();
    try {
      if (this.isStopped) return;
      this.log('info', `[并行] 开始执行节点 ${pos}/${n}: ${titleOf(node)}`, node.id);
      try {
        if (!(await this.conditions.checkPreConditions(node))) {
          this.log('warn', `[并行] 节点 [${node.title ?? ''}] 前置检查未通过，跳过该节点`, node.id);
          await this.deps.records.completeNode(node.id, 'skipped', undefined, '前置检查未通过');
          throw new NodeSkipError('前置检查未通过', String(node.id), titleOf(node));
        }
        await this.executeNode(node, pos);
        if (this.hasPostActions(node)) await this.actions.executePostActions(node, 'success');
        this.log('info', `[并行] 节点 ${node.title ?? ''} 执行完成`, node.id);
      } catch (e) {
        const message = errorText(e);
        this.log('error', `[并行] 节点 ${node.title ?? ''} 执行失败: ${message}`, node.id);
        if (this.hasPostActions(node)) {
          await this.actions.executePostActions(node, 'failure').catch((pe) => this.log('warn', `[并行] 节点 ${node.title ?? ''} 的失败后置动作执行异常: ${errorText(pe)}`, node.id));
        }
        if (adv(node).ignoreError === true && !this.isStopped) {
          this.log('warn', `[并行] 节点 [${node.title ?? ''}] 已开启「忽略执行错误」，跳过该错误继续执行`, node.id);
          await this.deps.records.completeNode(node.id, 'failed', undefined, message);
          return;
        }
        throw e;
      }
    } finally {
      gate.release();
    }
  }

  private async nodeDir(pos: number): Promise<string | null> {
    const root = this.deps.userDataPath?.();
    const shortId = this.config.shortId;
    const flowId = this.currentFlowId;
    if (!root || !shortId || !flowId || !this.deps.persistence) return null;
    try {
      this.runFolder ??= (async () => {
        const name = await this.deps.persistence!.createRunFolder(flowId);
        if (name) this.log('info', '本次执行产物目录: ' + name);
        return name;
      })();
      const folder = await this.runFolder;
      this.currentArtifactsDir = folder;
      if (!folder) return null;
      const dir = joinPath(root, 'flows', 'flow_' + shortId, folder, 'node_' + pos);
      this.context.setVariable('_nodeDir', dir);
      return dir;
    } catch (e) {
      this.log('warn', '预计算 _nodeDir 失败: ' + errorText(e));
      return null;
    }
  }

  private dispatchContext(asker: InteractionAsker, signal: AbortSignal): DispatchContext {
    const flowId = this.currentFlowId;
    return {
      log: (level, message, nodeId) => this.log(level, message, nodeId ?? null),
      updateStreaming: (nodeId, text) => this.deps.records.updateNodeStreaming(nodeId, text),
      hmiExecutor: asker,
      getAssetById: async (id) => {
        const db = this.deps.db();
        if (!db) return null;
        const [row] = await db.select<Record<string, unknown>[]>('SELECT * FROM assets WHERE id = $1', [id]);
        return row ?? null;
      },
      syncScriptAppOutput: (appId, result) => syncScriptAppOutput(this.context, this.deps.flows, flowId, appId, result),
      signal,
      // A scheduled run may show its window, but nobody is there to answer a skill's question.
      unattended: this.runMode === 'silent' || this.trigger === 'schedule',
      dangerousAllowed: !!flowId && this.deps.dangerousAllowed?.(flowId) === true,
    };
  }

  // One attempt under the flow's time limit. Time the user spends answering a question of the
  // node does not count against it: the question carries its own limit.
  private async attempt(node: FlowNode, input: Record<string, unknown>, limitS: number): Promise<unknown> {
    const controller = new AbortController();
    this.running.add(controller);
    let timer: ReturnType<typeof setTimeout> | undefined;
    let remaining = limitS * 1000;
    let armedAt = 0;
    let open = 0;
    let fail: (e: unknown) => void = () => {};
    const timedOut = new Promise<never>((_, reject) => (fail = reject));
    const arm = () => {
      if (limitS <= 0) return;
      armedAt = Date.now();
      timer = setTimeout(() => {
        const e = new NodeTimeoutError(`节点执行超时（超过 ${limitS} 秒）`);
        controller.abort(e);
        fail(e);
      }, Math.max(0, remaining));
    };
    const asker: InteractionAsker = {
      requestInteraction: async (type, config, options) => {
        if (open++ === 0 && timer !== undefined) {
          clearTimeout(timer);
          timer = undefined;
          remaining -= Date.now() - armedAt;
        }
        try {
          return await this.broker.requestInteraction(type, config, options);
        } finally {
          if (--open === 0 && !controller.signal.aborted) arm();
        }
      },
    };
    arm();
    try {
      return await Promise.race([this.dispatcher.dispatch(node, input, this.dispatchContext(asker, controller.signal)), timedOut]);
    } finally {
      clearTimeout(timer);
      this.running.delete(controller);
    }
  }

  async executeNode(node: FlowNode, position: number): Promise<unknown> {
    const records = this.deps.records;
    // The running row, the node's folder, its resources and the model check need nothing of one
    // another: one round of calls instead of one after another.
    const modelReady = async () => {
      try {
        await this.deps.waitModelReady?.();
      } catch (e) {
        this.log('warn', '等待模型配置就绪失败，继续使用当前缓存: ' + errorText(e));
      }
    };
    const [, dir] = await Promise.all([records.startNode(node.id, {}), this.nodeDir(position), this.loader.injectNodeAssets(node, this.context, this.currentFlowId, () => this.isStopped), modelReady()]);
    const input = await this.context.prepareInput(node, this.currentFlowId, undefined, (this.config.rules as string) || undefined);
    if (dir) {
      input.nodeDir = dir;
      this.log('debug', `节点 ${titleOf(node)} 产物目录预计算: ${dir}`, node.id);
    }
    const plan = retryPlan(this.config.retryStrategy);
    const limit = Number(this.config.globalTimeout) > 0 ? Number(this.config.globalTimeout) : 0;
    const handler = this.dispatcher.handlerFor(node);
    for (let k = 0; ; ) {
      try {
        const result = await this.attempt(node, input, limit);
        if (this.isStopped) throw new Error('执行已被停止');
        const final = await this.persistAndPublish(node, position, result);
        await records.completeNode(node.id, 'success', final);
        this.log('info', `节点 ${titleOf(node)} 执行成功${k > 0 ? ` (第 ${k} 次重试)` : ''}`, node.id);
        return result;
      } catch (e) {
        const message = errorText(e);
        if (this.isStopped) throw e;
        // A node whose work cannot be called off may still be doing it: a second copy would
        // repeat its effects.
        const mayRetry = !(e instanceof NodeTimeoutError) || handler?.cancellable === true;
        if (k < plan.max && mayRetry) {
          k++;
          const wait = plan.wait(k);
          this.log('warn', `节点 ${titleOf(node)} 执行失败，系统将在 ${wait / 1000} 秒后自动重试 (${k}/${plan.max})... 错误原因: ${message}`, node.id);
          for (let waited = 0; waited < wait; waited += 200) {
            if (this.isStopped) break;
            await sleep(Math.min(200, wait - waited));
          }
          if (this.isStopped) {
            await records.completeNode(node.id, 'failed', undefined, STOPPED_BY_USER);
            throw new Error('执行已被停止');
          }
          continue;
        }
        await records.completeNode(node.id, 'failed', undefined, message);
        throw e;
      }
    }
  }

  private async persistAndPublish(node: FlowNode, position: number, result: unknown): Promise<unknown> {
    this.context.setNodeOutput(node.id, result);
    let container: DataContainer | null = null;
    try {
      container = (await this.deps.persistence?.persistNodeOutput(node.id, position, result, { flowId: this.currentFlowId, currentArtifactsDir: this.currentArtifactsDir, nodeTitle: node.title })) ?? null;
    } catch (e) {
      this.log('warn', '节点产物持久化失败: ' + errorText(e), node.id);
    }
    if (!container) return result;
    this.context.setNodeOutput(node.id, container);
    if (node.title) this.context.setVariable(node.title, container);
    if (!container.files?.length) return result;
    const base = isPlainObject(result) ? result : { content: result };
    const own = Array.isArray(base.files) ? base.files.filter(isPlainObject) : [];
    const names = new Set(container.files.map((f) => String(f.name ?? '').toLowerCase()));
    return { ...base, files: [...container.files, ...own.filter((f) => !names.has(String(f.name ?? '').toLowerCase()))] };
  }

  async executeSingleNode(node: FlowNode, flowId: string | null): Promise<unknown> {
    this.reset(flowId, 'visible');
    // The flow as saved: the editor or another window may have changed it since the list was read.
    if (flowId) await this.deps.flows.reloadFlow(flowId);
    this.flow = flowId ? (this.findFlow(flowId) ?? null) : null;
    if (flowId) this.nodes = readNodes(this.flow?.canvas_data).nodes;
    await this.deps.records.initSession(flowId ?? String(node.id), 'visible');
    this.log('info', `单节点测试: ${titleOf(node)}（使用原始配置）`, node.id);
    const index = this.nodes.findIndex((x) => String(x.id) === String(node.id));
    const position = index >= 0 ? index + 1 : 1;
    try {
      if (flowId) {
        await this.loader.preloadUpstreamOutputs(flowId, this.context);
        await this.singleNodePreApps();
      }
      const items = Array.isArray(node.config.preCheckItems) ? node.config.preCheckItems : [];
      if (items.length) {
        this.log('info', `单节点测试: 检测到 ${items.length} 个前置条件，开始评估...`, node.id);
        if (!(await this.conditions.checkPreConditions(node))) throw new Error(`前置检查未通过: 节点 "${node.title ?? ''}" 的前置条件不满足，节点执行已终止`);
        this.log('info', '单节点测试: 前置条件检查通过 ✅', node.id);
      }
      const result = await this.executeNode(node, position);
      if (this.hasPostActions(node)) await this.actions.executePostActions(node, 'success');
      await this.closeRun('success');
      return result;
    } catch (e) {
      this.log('error', '单节点执行失败: ' + errorText(e), node.id);
      if (this.hasPostActions(node)) await this.actions.executePostActions(node, 'failure').catch((pe) => this.log('warn', '单节点测试的失败后置动作执行异常: ' + errorText(pe)));
      await this.closeRun('failed');
      throw e;
    }
  }

  private async singleNodePreApps(): Promise<void> {
    const apps = (Array.isArray(this.config.preApps) ? this.config.preApps : []).filter(isPlainObject);
    if (!apps.length) return;
    let metas = new Map<string, Record<string, unknown>>();
    try {
      const db = this.deps.db();
      if (!db) throw new Error('数据库未打开');
      const rows = await db.select<{ id: string; metadata: unknown }[]>(`SELECT id, metadata FROM assets WHERE id IN (${apps.map((_, i) => '$' + (i + 1)).join(', ')})`, apps.map((a) => a.id));
      metas = new Map(rows.map((r) => [String(r.id), readJsonObject(r.metadata).value]));
    } catch (e) {
      this.log('warn', `单节点测试: 批量查询前置应用 metadata 失败: ${errorText(e)}，保守执行所有前置应用`);
    }
    const others = apps.filter((a) => {
      const m = metas.get(String(a.id));
      const interactive = !!m && isInteractive(m);
      if (interactive) this.log('info', `单节点测试: 跳过 HMI 前置应用 [${a.name ?? ''}]（使用预加载的缓存数据）`);
      return !interactive;
    });
    if (!others.length) {
      this.log('info', `单节点测试: 所有 ${apps.length} 个前置应用均为 HMI 类型，已全部跳过`);
      return;
    }
    this.log('info', `单节点测试: 执行 ${others.length} 个非交互型前置应用（已跳过 ${apps.length - others.length} 个 HMI 应用）`);
    await this.actions.executePreApps(others);
  }
}
