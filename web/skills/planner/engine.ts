// The whole road from a sentence to its results: rules, playbooks, the plan cache, the planner
// with streaming, the optimizer and the executor; when planning fails, the step-by-step loop.
// Once a plan has started acting, a failure is reported, never planned again: its steps may
// already have changed things.
import type { SkillGateway } from '../gateway';
import type { SkillDefinition, SkillLog, SkillPayload, SkillContext } from '../types';
import { errorMessage } from '../types';
import type { PlanSuspendedError, SkillExecutor } from './executor';
import type { FallbackEngine } from './fallback';
import type { IntentCache } from './intent_cache';
import type { ChatMessage } from './model';
import type { OptimizedPlan, OnProgress, OutputFile, PlanExecutionResult, SkillPlan, StepResult } from './plan';
import type { PlanOptimizer } from './optimizer';
import type { PlaybookRegistry } from './playbooks';
import type { SkillRouter } from './router';

const TAG = 'SkillEngine';
export const APOLOGY = '抱歉，技能系统暂时不可用，请稍后重试。';

// A resource of the caller as the planner sees it (an asset of the node, a pointer reference).
export interface PlannerResource {
  id?: string;
  type?: string;
  name?: string;
  path?: string;
  variable?: string;
  metadata?: Record<string, unknown> | null;
  code_content?: unknown;
}

// What the pipeline uses of the planner and the category filter.
export interface IntentPlanning {
  resolveAndFilter(sentence: string): SkillDefinition[];
  buildMessages(sentence: string, resources: readonly PlannerResource[], skills?: SkillDefinition[], history?: readonly ChatMessage[]): Promise<ChatMessage[]>;
  parseStreaming(messages: ChatMessage[], model: string | undefined, onPlan: (plan: SkillPlan) => void): Promise<string>;
  parseResponse(text: string, sentence: string): SkillPlan;
}

export interface EngineOptions {
  forceAI?: boolean;
  context?: SkillContext;
  resources?: PlannerResource[];
  chatHistory?: ChatMessage[];
  model?: string;
  onProgress?: OnProgress;
}

export interface EngineResult {
  output: string;
  resolvedBy: 'router' | 'playbook' | 'ai' | 'fallback' | 'error';
  routeRuleId?: string;
  steps: StepResult[];
  files: OutputFile[];
  elapsedMs: number;
  isDirectResponse: boolean;
  hasErrors: boolean;
}

export interface SkillEngineDeps {
  router: SkillRouter;
  playbooks: PlaybookRegistry;
  cache: IntentCache;
  planner: IntentPlanning;
  optimizer: PlanOptimizer;
  executor: SkillExecutor;
  fallback: FallbackEngine;
  gateway: SkillGateway;
  log: SkillLog;
  now?: () => number;
}

class ExecutionFailed extends Error {}

export class SkillEngine {
  constructor(private readonly deps: SkillEngineDeps) {}

  call(name: string, payload: SkillPayload, context?: SkillContext): Promise<unknown> {
    return this.deps.gateway.call(name, payload, context);
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  async execute(sentence: string, opts: EngineOptions = {}): Promise<EngineResult> {
    const start = this.now();
    const { log } = this.deps;
    const progress = opts.onProgress ?? (() => {});
    const resources = opts.resources ?? [];
    const context: SkillContext = { ...opts.context, assets: resources };
    const done = (resolvedBy: EngineResult['resolvedBy'], r: PlanExecutionResult, more: Partial<EngineResult> = {}): EngineResult => ({
      output: r.output,
      resolvedBy,
      steps: r.steps,
      files: r.files,
      elapsedMs: this.now() - start,
      isDirectResponse: false,
      hasErrors: !!r.hasErrors,
      ...more,
    });
    const run = async (plan: SkillPlan | OptimizedPlan) => {
      try {
        return await this.deps.executor.execute(plan, context, progress);
      } catch (e) {
        throw new ExecutionFailed(describe(e));
      }
    };
    try {
      if (!opts.forceAI) {
        const hit = this.deps.router.match(sentence);
        if (hit) {
          progress({ type: 'route_matched', message: '规则匹配: ' + hit.ruleId, data: { ruleId: hit.ruleId } });
          return done('router', await run(hit.plan), { routeRuleId: hit.ruleId });
        }
        const book = this.deps.playbooks.match(sentence);
        if (book) {
          progress({ type: 'playbook_matched', message: '预案命中: ' + book.playbook.id, data: { id: book.playbook.id } });
          return done('playbook', await run(book.plan));
        }
      }
      const history = opts.chatHistory ?? [];
      const cached = this.deps.cache.get(sentence, resources.length > 0, history.length > 0);
      if (cached) {
        progress({ type: 'intent_cached', message: '意图缓存命中，跳过 AI 解析', data: this.deps.cache.getStats() });
        return done('ai', await run(this.deps.optimizer.optimize(cached)));
      }
      const plan = await this.plan(sentence, resources, history, opts.model, progress);
      if (plan.isDirectResponse && !plan.steps.length) return { output: '', resolvedBy: 'ai', steps: [], files: [], elapsedMs: this.now() - start, isDirectResponse: true, hasErrors: false };
      this.deps.cache.set(sentence, plan);
      if (plan.isDirectResponse) {
        const first = plan.steps[0];
        const content = first.parameters?.content;
        return { output: typeof content === 'string' ? content : first.rationale ?? '', resolvedBy: 'ai', steps: [], files: [], elapsedMs: this.now() - start, isDirectResponse: true, hasErrors: false };
      }
      progress({ type: 'plan_ready', message: '计划已就绪（' + plan.steps.length + ' 个步骤）', data: { steps: plan.steps.length } });
      progress({ type: 'plan_optimizing', message: '正在优化执行计划...' });
      return done('ai', await run(this.deps.optimizer.optimize(plan)));
    } catch (e) {
      if (e instanceof ExecutionFailed) {
        log.error(TAG, '计划执行中断: ' + e.message);
        return { output: e.message, resolvedBy: 'error', steps: [], files: [], elapsedMs: this.now() - start, isDirectResponse: false, hasErrors: true };
      }
      log.warn(TAG, '主引擎失败: ' + errorMessage(e) + '，启动降级...');
      progress({ type: 'fallback', message: '主引擎失败，切换到降级模式' });
      try {
        const f = await this.deps.fallback.execute(sentence, { model: opts.model, context });
        return { output: f.output, resolvedBy: 'fallback', steps: f.steps, files: [], elapsedMs: this.now() - start, isDirectResponse: false, hasErrors: f.steps.some((s) => s.status === 'failed') };
      } catch (e2) {
        log.error(TAG, '降级模式也失败了:', e2);
        return { output: APOLOGY, resolvedBy: 'error', steps: [], files: [], elapsedMs: this.now() - start, isDirectResponse: true, hasErrors: true };
      }
    }
  }

  // The planner's plan: the one the stream completed early, else the whole reply parsed.
  private async plan(sentence: string, resources: PlannerResource[], history: ChatMessage[], model: string | undefined, progress: OnProgress): Promise<SkillPlan> {
    const { planner, log } = this.deps;
    const skills = planner.resolveAndFilter(sentence);
    progress({ type: 'ai_parsing', message: '正在使用 AI 解析意图...' });
    const messages = await planner.buildMessages(sentence, resources, skills, history);
    let settle!: (p: SkillPlan | null) => void;
    let fail!: (e: unknown) => void;
    const early = new Promise<SkillPlan | null>((res, rej) => ((settle = res), (fail = rej)));
    const streaming = planner.parseStreaming(messages, model, (p) => settle(p));
    streaming.then(() => settle(null), fail);
    const plan = await early;
    if (plan) return plan;
    const text = await streaming;
    log.warn(TAG, '流式解析未提前触发（JSON 后附加了推理文字），降级为串行解析');
    progress({ type: 'ai_parsing', message: '流式解析未触发，使用完整文本解析...' });
    return planner.parseResponse(text, sentence);
  }
}

function describe(e: unknown): string {
  if (e && typeof e === 'object' && (e as PlanSuspendedError).suspended) return '操作已挂起，等待用户审批: ' + errorMessage(e);
  return errorMessage(e);
}
