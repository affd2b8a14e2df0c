// Runs a plan: stage after stage, the steps of a parallel stage at once, each step with its
// references resolved, its parameters checked, dangerous skills confirmed first, and its result
// kept for the later steps.
import type { PageClock } from '../../shell/windows/host';
import type { SkillTable } from '../catalogue';
import { buildDangerousSkillConfirmMessage, type DangerApprovals } from '../approvals';
import { DEFAULT_TIMEOUT_MS, type SkillGateway } from '../gateway';
import { DEFAULT_SCRIPT_TIMEOUT_MS, runInSandbox, type SandboxEnv } from '../handlers/sandbox';
import type { SkillRegistry } from '../registry';
import { UNATTENDED, errorMessage, type SkillLog } from '../types';
import { buildTrivialPlan } from './optimizer';
import { findBoundScript, importedScriptRefusal } from './bound_scripts';
import type { ExecutorContext, OnProgress, OptimizedPlan, OutputFile, PlanExecutionResult, PlanStage, PlanStep, RunContext, SkillPlan, StepResult } from './plan';
import { hasUnresolved, resolveParams } from './references';
import { extractFiles, formatStepOutput } from './step_output';

const TAG = 'SkillExecutor';
export const INPUT_PAUSE_MS = 200;

export const PROGRESS_MESSAGES: Record<string, string> = {
  'fs.read': '正在读取文件...',
  'fs.write': '正在写入文件...',
  'fs.search': '正在搜索文件...',
  'fs.delete': '正在删除文件...',
  'fs.move': '正在移动文件...',
  'fs.copy': '正在复制文件...',
  'app.open': '正在打开应用...',
  'app.uninstall': '正在卸载应用...',
  'app.deep_clean': '正在深度清理...',
  'screen.capture': '正在截取屏幕...',
  'ai.screen_analyze': '正在分析屏幕内容...',
  'ocr.extract': '正在识别文字...',
  'input.type': '正在模拟输入...',
  'sys.wait': '等待系统响应...',
  'sys.kill_app': '正在终止进程...',
  'sys.process_list': '正在获取进程列表...',
  'sys.process_check': '正在检查进程状态...',
  'sys.process_wait': '正在等待进程...',
  'web.search': '正在搜索网页...',
  'data.excel_process': '正在处理 Excel...',
} satisfies SkillTable<string>;

// A step that is waiting for the user's approval: the run ends and the caller holds the token.
export class PlanSuspendedError extends Error {
  readonly suspended = true;
  constructor(
    message: string,
    readonly token: string | undefined,
    readonly skill: string,
  ) {
    super(message);
  }
}

export interface SkillExecutorDeps {
  gateway: SkillGateway;
  registry: SkillRegistry;
  approvals: DangerApprovals;
  initSkills: () => void | Promise<void>;
  clock: PageClock;
  log: SkillLog;
  // Where bound scripts run.
  sandbox?: Omit<SandboxEnv, 'clock'>;
}

interface StepOutcome {
  result: StepResult;
  output: string;
  files: OutputFile[];
  stop: boolean;
}

export function isOptimizedPlan(plan: SkillPlan | OptimizedPlan): plan is OptimizedPlan {
  return Array.isArray((plan as OptimizedPlan).stages);
}

export const wrapLinear = (plan: SkillPlan): OptimizedPlan => buildTrivialPlan(plan, '向后兼容模式：未经优化的线性执行');

export class SkillExecutor {
  constructor(private readonly deps: SkillExecutorDeps) {}

  async execute(plan: SkillPlan | OptimizedPlan, context: ExecutorContext = {}, onProgress?: OnProgress): Promise<PlanExecutionResult> {
    const optimized = isOptimizedPlan(plan) ? plan : wrapLinear(plan);
    const total = optimized.stages.reduce((n, s) => n + s.steps.length, 0);
    this.deps.log.info(TAG, '开始执行计划: ' + total + ' 步, ' + optimized.stages.length + ' 阶段');
    const run: RunContext = { ...context, lastResult: undefined, stepResults: {}, history: [] };
    const outputs: string[] = [];
    const steps: StepResult[] = [];
    const files: OutputFile[] = [];
    const take = (o: StepOutcome) => {
      outputs.push(o.output);
      steps.push(o.result);
      files.push(...o.files);
    };
    for (const stage of optimized.stages) {
      if (stage.isParallel && stage.steps.length > 1) (await this.runParallel(stage, run, onProgress)).forEach(take);
      else await this.runSerial(stage, run, take, onProgress);
    }
    return { output: outputs.join(''), steps, files, hasErrors: steps.some((s) => s.status === 'failed') };
  }

  private async runParallel(stage: PlanStage, run: RunContext, onProgress?: OnProgress): Promise<StepOutcome[]> {
    return Promise.all(
      stage.steps.map((s, i) =>
        this.executeStep(s, s.originalIndex ?? i, run, onProgress).catch((e: unknown): StepOutcome => {
          const message = errorMessage(e) || '未知并行执行错误';
          return { result: { skill: s.skill, status: 'failed', error: message, parameters: s.parameters, rationale: s.rationale }, output: '\n(并行步骤 ' + s.skill + ' 失败: ' + message + ')', files: [], stop: false };
        }),
      ),
    );
  }

  private async runSerial(stage: PlanStage, run: RunContext, take: (o: StepOutcome) => void, onProgress?: OnProgress): Promise<void> {
    let failed = false;
    let previous: PlanStep | null = null;
    for (let i = 0; i < stage.steps.length; i++) {
      const s = stage.steps[i];
      const index = s.originalIndex ?? i;
      if (failed) {
        this.deps.log.warn(TAG, '跳过步骤 [' + index + ']: ' + s.skill + '（前置步骤已失败）');
        take({ result: { skill: s.skill, status: 'skipped', error: '前置步骤失败，自动跳过', parameters: s.parameters, rationale: s.rationale }, output: '', files: [], stop: false });
        continue;
      }
      if (previous && previous.skill.startsWith('input.') && s.skill.startsWith('input.')) await this.sleep(INPUT_PAUSE_MS);
      previous = s;
      const o = await this.executeStep(s, index, run, onProgress);
      take(o);
      if (o.stop) return;
      if (o.result.status === 'failed') failed = true;
    }
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((r) => this.deps.clock.setTimeout(r, ms));
  }

  // Waits for `p` at most `ms`.
  private within<T>(p: Promise<T>, ms: number, skill: string): Promise<T> {
    const { clock } = this.deps;
    return new Promise<T>((resolve, reject) => {
      const timer = clock.setTimeout(() => reject(new Error("步骤 '" + skill + "' 执行超时 (" + ms + 'ms)')), ms);
      p.then(
        (v) => (clock.clearTimeout(timer), resolve(v)),
        (e) => (clock.clearTimeout(timer), reject(e)),
      );
    });
  }

  async executeStep(s: PlanStep, index: number, run: RunContext, onProgress?: OnProgress): Promise<StepOutcome> {
    const { log } = this.deps;
    log.info(TAG, '执行步骤 [' + index + ']: ' + s.skill);
    onProgress?.({ type: 'skill_executing', message: PROGRESS_MESSAGES[s.skill] ?? '正在执行 ' + s.skill + '...', data: { skill: s.skill, index } });
    const { params, empty } = resolveParams(s.parameters ?? {}, run, log);
    const base = { skill: s.skill, parameters: params, rationale: s.rationale };
    const done = (o: StepOutcome): StepOutcome => {
      onProgress?.({ type: 'skill_done', message: s.skill + (o.result.status === 'success' ? ' 已完成' : ' 执行失败'), data: { skill: s.skill, index, status: o.result.status } });
      return o;
    };
    const failed = (error: string, output: string): StepOutcome => done({ result: { ...base, status: 'failed', error }, output, files: [], stop: false });
    if (hasUnresolved(params)) {
      return done({ result: { ...base, status: 'skipped', error: '未解析的模板变量依赖' }, output: "\n⚠️ [System]: 停止执行步骤 '" + s.skill + "'，因为无法找到前置依赖项。", files: [], stop: true });
    }
    if (empty.length) {
      const names = empty.join(', ');
      return failed('参数 [' + names + '] 依赖的前置步骤未返回有效数据（可能搜索无结果）', "\n⚠️ [System]: 步骤 '" + s.skill + "' 跳过 — 前置步骤未返回有效数据（参数 " + names + ' 为空）。');
    }
    try {
      const script = findBoundScript(s.skill, run, log);
      if (s.skillType === 'custom_script' || script) {
        if (!script) throw new Error('自定义脚本「' + s.skill + '」未在当前节点绑定资源中找到。请确认已绑定对应 Skill，或在固定计划中使用具体脚本名称。');
        const refusal = importedScriptRefusal(s.skill, script.fields);
        if (refusal) throw new Error(refusal);
        const data = await runInSandbox(script.code, params, DEFAULT_SCRIPT_TIMEOUT_MS, { ...this.deps.sandbox, clock: this.deps.clock });
        if (data === undefined) log.warn(TAG, '自定义技能 [' + s.skill + '] 执行完成，但未返回任何数据(undefined)。建议在脚本中使用 return 返回数据。');
        return done(this.succeeded(s, index, data, run, params));
      }
      return await this.runBuiltin(s, index, params, run, done, failed);
    } catch (e) {
      if (e instanceof PlanSuspendedError) throw e;
      const message = errorMessage(e);
      return failed(message, '\n(步骤 ' + s.skill + ' 失败: ' + message + ')');
    }
  }

  private async runBuiltin(
    s: PlanStep,
    index: number,
    params: Record<string, unknown>,
    run: RunContext,
    done: (o: StepOutcome) => StepOutcome,
    failed: (error: string, output: string) => StepOutcome,
  ): Promise<StepOutcome> {
    const { gateway, registry, approvals, log } = this.deps;
    if (!registry.isInitialized || registry.isEmpty()) {
      try {
        await this.deps.initSkills();
      } catch (e) {
        log.error(TAG, 'SkillRegistry 自动恢复失败:', e);
      }
    }
    const name = gateway.resolveDynamicActionId(s.skill);
    if (name !== s.skill) log.info(TAG, '技能别名已修正: ' + s.skill + ' → ' + name);
    const def = registry.has(name) ? registry.get(name) : undefined;
    if (!def) throw new Error("技能 '" + s.skill + "' 未注册。可能是 actionId 拼写错误或该技能已被移除。");
    const missing = gateway.getMissingRequiredParams(def, params);
    if (missing.length) {
      const names = missing.join(', ');
      return failed('缺少必填参数：' + names, "\n⚠️ [System]: 步骤 '" + s.skill + "' 未执行，因为缺少必填参数：" + names + '。');
    }
    // An unattended run never asks: the gateway refuses or admits the call by the flow's permission.
    if (def.safetyLevel === 'dangerous' && run[UNATTENDED] !== true) {
      if (!(await approvals.confirm(name, params, buildDangerousSkillConfirmMessage(name, params)))) {
        return done({ result: { skill: s.skill, parameters: params, rationale: s.rationale, status: 'skipped', error: '用户取消了该操作' }, output: '\n⚠️ [System]: 用户取消了「' + s.skill + '」操作。', files: [], stop: true });
      }
    }
    const limit = def._timeoutMs ?? DEFAULT_TIMEOUT_MS;
    const r = await this.within(gateway.callDynamic(name, params, run, limit), limit, s.skill);
    if (r.status === 'suspended') throw new PlanSuspendedError(r.error?.message ?? '', r.suspendToken, s.skill);
    if (r.status !== 'success') throw new Error(r.error?.message ?? '未知错误');
    return done(this.succeeded({ ...s, skill: name }, index, r.data, run, params));
  }

  private succeeded(s: PlanStep, index: number, data: unknown, run: RunContext, params: Record<string, unknown>): StepOutcome {
    run.lastResult = data;
    run.stepResults[index] = data;
    run.history.push({ step: s, result: data });
    return { result: { skill: s.skill, status: 'success', data, parameters: params, rationale: s.rationale }, output: formatStepOutput(s.skill, data), files: extractFiles(data), stop: false };
  }
}
