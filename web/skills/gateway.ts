// The one door through which a skill runs: lookup and name repair, required parameters, the
// confirmation of dangerous skills, at most five calls at once, time limits, suspensions.
import type { PageClock } from '../shell/windows/host';
import { FUZZY_KEYWORD_MAP, SKILL_ALIASES } from './aliases';
import type { DangerApprovals } from './approvals';
import type { SkillRegistry } from './registry';
import { isSuspendException, type SuspendManager } from './suspend';
import {
  DANGEROUS_ALLOWED,
  UNATTENDED,
  errorMessage,
  type SkillContext,
  type SkillDefinition,
  type SkillErrorCode,
  type SkillInvocation,
  type SkillLog,
  type SkillPayload,
  type SkillResult,
} from './types';

const TAG = 'Gateway';
export const DEFAULT_TIMEOUT_MS = 30_000;
export const MAX_CONCURRENT = 5;
// Longer names are cut in messages and logs, and not remembered by the name repair.
const SHOWN_NAME = 128;

export interface GatewayDeps {
  registry: SkillRegistry;
  suspend: SuspendManager;
  approvals: DangerApprovals;
  // Fills an empty registry again (initSkills).
  initSkills: () => void | Promise<void>;
  clock: PageClock;
  log: SkillLog;
}

function shown(name: string): string {
  return name.length > SHOWN_NAME ? name.slice(0, SHOWN_NAME) + '…' : name;
}

export function timeoutMessage(name: string, ms: number): string {
  return '技能 ' + shown(name) + ' 执行超时（' + ms + 'ms）。可能原因：网络请求挂起或 handler 内部死循环。';
}

// Names listed as required whose value is absent, null, a text of blanks or an empty list.
export function getMissingRequiredParams(def: Pick<SkillDefinition, 'parameters'>, payload: SkillPayload): string[] {
  return (def.parameters?.required ?? []).filter((name) => {
    const v = payload[name];
    return v === undefined || v === null || (typeof v === 'string' && v.trim() === '') || (Array.isArray(v) && v.length === 0);
  });
}

// The payload as the handler gets it: no payload is an empty one; anything but a plain object
// (a list, a text, a number) is refused.
function payloadOf(p: unknown): SkillPayload | null {
  if (p === undefined || p === null) return {};
  if (typeof p !== 'object' || Array.isArray(p)) return null;
  return p as SkillPayload;
}

function failed(code: SkillErrorCode, message: string, elapsedMs: number, aiHint?: string): SkillResult {
  return { status: 'failed', error: aiHint === undefined ? { code, message } : { code, message, aiHint }, elapsedMs };
}

class Timeout extends Error {}

export class SkillGateway {
  private active = 0;
  private readonly names = new Map<string, string>();

  constructor(private readonly deps: GatewayDeps) {}

  // Calls holding a place (a timed-out handler holds its place until it has stopped).
  get activeCount(): number {
    return this.active;
  }

  private elapsed(start: number): number {
    return Math.round(this.deps.clock.now() - start);
  }

  async invoke(inv: SkillInvocation): Promise<SkillResult> {
    const { clock, log, registry } = this.deps;
    const start = clock.now();
    const actionId = typeof inv?.actionId === 'string' ? inv.actionId : String(inv?.actionId ?? '');
    log.info(TAG, '执行技能: ' + shown(actionId), inv?.payload);
    // Checked and taken before the first await: two calls cannot both take the last place.
    if (this.active >= MAX_CONCURRENT) {
      log.warn(TAG, '并发上限已达 ' + MAX_CONCURRENT + '，拒绝技能: ' + shown(actionId));
      return failed('CONCURRENCY_LIMIT', '系统繁忙，当前已有 ' + this.active + ' 个技能在执行，请稍后重试。', this.elapsed(start));
    }
    this.active++;
    const held: { running?: Promise<unknown> } = {};
    try {
      const skill = registry.get(actionId);
      if (!skill) throw new Error('技能未找到: ' + shown(actionId) + '。请确认已在 initSkills() 中注册。');
      const payload = payloadOf(inv.payload);
      if (payload === null) return failed('INVALID_PAYLOAD', '技能 ' + actionId + ' 的参数必须是 JSON 对象', this.elapsed(start), 'Pass the parameters as a JSON object.');
      const missing = getMissingRequiredParams(skill, payload);
      if (missing.length) {
        const names = missing.join(', ');
        log.warn(TAG, '技能 ' + actionId + ' 缺少必填参数: ' + names, skill.parameters.required, payload);
        return failed('INVALID_PAYLOAD', '技能 ' + actionId + ' 缺少必填参数：' + names, this.elapsed(start), 'Provide required parameter(s): ' + names + '.');
      }
      const context = inv.context ?? {};
      if (skill.safetyLevel === 'dangerous') {
        const refused = await this.admitDangerous(skill, payload, context);
        if (refused) return failed(refused.code, refused.message, this.elapsed(start));
      }
      const limit = inv.timeoutMs ?? skill._timeoutMs ?? DEFAULT_TIMEOUT_MS;
      const run = this.runHandler(skill, payload, context, limit);
      try {
        const data = await run.result;
        return this.succeeded(skill.name, data, start);
      } catch (e) {
        if (e instanceof Timeout) held.running = run.settled;
        throw e;
      }
    } catch (e) {
      if (isSuspendException(e)) {
        const message = String(e.requireUserAction ?? e.message ?? '');
        const token = this.deps.suspend.suspend(actionId, payloadOf(inv.payload) ?? {}, inv.context ?? {}, message);
        return { status: 'suspended', error: { code: 'USER_ACTION_REQUIRED', message }, elapsedMs: this.elapsed(start), suspendToken: token };
      }
      const message = errorMessage(e);
      log.error(TAG, '技能执行失败 [' + shown(actionId) + ']:', e);
      return failed(message.includes('执行超时') ? 'TIMEOUT' : 'EXECUTION_ERROR', message, this.elapsed(start));
    } finally {
      if (held.running) {
        const release = () => void this.active--;
        held.running.then(release, release);
      }
      else this.active--;
    }
  }

  async resume(token: string, decision: 'approved' | 'rejected', data?: unknown): Promise<SkillResult> {
    const { clock, log, registry, suspend } = this.deps;
    const start = clock.now();
    log.info(TAG, '恢复挂起任务: Token=' + token + ', 决定=' + decision);
    if (decision === 'rejected') {
      suspend.reject(token);
      return failed('USER_REJECTED', '用户拒绝了此操作。', this.elapsed(start));
    }
    try {
      const r = suspend.resolve(token);
      log.info(TAG, '正在恢复技能: ' + r.actionId);
      const context: SkillContext = { ...r.context, _resumed: true, _resumeData: data };
      const skill = registry.get(r.actionId);
      if (!skill) throw new Error('恢复时技能未找到: ' + r.actionId);
      const missing = getMissingRequiredParams(skill, r.payload);
      if (missing.length) return failed('INVALID_PAYLOAD', '恢复技能 ' + r.actionId + ' 缺少必填参数：' + missing.join(', '), this.elapsed(start));
      // The user's approval of the suspension is the approval of this call. Resumed calls take
      // no place among the five.
      const run = this.runHandler(skill, r.payload, context, skill._timeoutMs ?? DEFAULT_TIMEOUT_MS);
      return this.succeeded(skill.name, await run.result, start);
    } catch (e) {
      log.error(TAG, '恢复执行失败:', e);
      return failed('RESUME_ERROR', errorMessage(e), this.elapsed(start));
    }
  }

  async call(name: string, payload: SkillPayload, context?: SkillContext): Promise<unknown> {
    const r = await this.invoke({ actionId: name, payload, context });
    if (r.status === 'success') return r.data;
    if (r.status === 'suspended') throw new Error('[Gateway] 操作被挂起，需要用户审批: ' + (r.error?.message || '未知'));
    throw new Error('[Gateway] 技能 ' + name + ' 执行失败: ' + (r.error?.message || '未知错误'));
  }

  // The entry for names that come from a model or a plan.
  async callDynamic(name: string, payload: SkillPayload, context?: SkillContext, timeoutMs?: number): Promise<SkillResult> {
    const { log, registry } = this.deps;
    if (!registry.isInitialized || registry.isEmpty()) {
      log.warn(TAG, 'SkillRegistry 为空（可能是 HMR 导致），尝试自动重新初始化...');
      try {
        await this.deps.initSkills();
        log.info(TAG, 'SkillRegistry 自动恢复成功，当前共 ' + registry.getAll().length + ' 个技能');
      } catch (e) {
        log.error(TAG, 'SkillRegistry 自动恢复失败:', e);
      }
    }
    const resolved = this.resolveDynamicActionId(name);
    if (registry.has(resolved)) return this.invoke({ actionId: resolved, payload, context, timeoutMs });
    log.warn(TAG, "callDynamic 预校验失败: 技能 '" + shown(resolved) + "' 未注册（原始: '" + shown(name) + "'）");
    return failed(
      'SKILL_NOT_FOUND',
      "技能 '" + shown(name) + "' 未注册。可能是 actionId 拼写错误，或该技能尚未在 initSkills() 中注册。",
      0,
      "The skill '" + shown(name) + "' does not exist. Check available skills and use a valid actionId.",
    );
  }

  resolveSkillAlias(name: string): string {
    const known = this.names.get(name);
    if (known !== undefined) return known;
    let answer = name;
    const alias = SKILL_ALIASES[name];
    if (alias && Object.hasOwn(SKILL_ALIASES, name)) {
      answer = alias;
      this.deps.log.info(TAG, "AI 幻觉名称纠错(别名): '" + name + "' → '" + alias + "'");
    } else {
      const lower = name.toLowerCase();
      const row = FUZZY_KEYWORD_MAP.find((r) => lower.startsWith(r.prefix) && r.keywords.some((k) => lower.includes(k)));
      if (row) {
        answer = row.skill;
        this.deps.log.info(TAG, "AI 幻觉名称纠错(模糊): '" + shown(name) + "' → '" + row.skill + "'");
      }
    }
    if (name.length <= SHOWN_NAME) this.names.set(name, answer);
    return answer;
  }

  resolveDynamicActionId(name: string): string {
    return this.deps.registry.has(name) ? name : this.resolveSkillAlias(name);
  }

  // `promise`, or the skill's time-out error once `ms` have passed.
  withTimeout<T>(promise: Promise<T>, ms: number, name: string): Promise<T> {
    const { clock } = this.deps;
    return new Promise<T>((resolve, reject) => {
      const timer = clock.setTimeout(() => reject(new Timeout(timeoutMessage(name, ms))), ms);
      promise.then(
        (v) => {
          clock.clearTimeout(timer);
          resolve(v);
        },
        (e) => {
          clock.clearTimeout(timer);
          reject(e);
        },
      );
    });
  }

  getMissingRequiredParams(def: Pick<SkillDefinition, 'parameters'>, payload: SkillPayload): string[] {
    return getMissingRequiredParams(def, payload);
  }

  // Null when the dangerous call may go on; else why not.
  private async admitDangerous(skill: SkillDefinition, payload: SkillPayload, context: SkillContext): Promise<{ code: SkillErrorCode; message: string } | null> {
    const { approvals, log } = this.deps;
    if (context[UNATTENDED] === true) {
      if (context[DANGEROUS_ALLOWED] === true) return null;
      log.warn(TAG, '无人值守运行拒绝危险技能: ' + skill.name);
      return { code: 'UNATTENDED_REFUSED', message: '无人值守运行不会执行危险技能「' + skill.name + '」。如需执行，请在本机为该流程允许无人值守执行危险操作。' };
    }
    if (approvals.consume(skill.name, payload)) return null;
    if (await approvals.ask(skill.name, payload)) return null;
    log.warn(TAG, '用户拒绝了危险技能: ' + skill.name);
    return { code: 'USER_REJECTED', message: '用户拒绝了此操作。' };
  }

  // The handler's result within `limit` ms; when the time is up its signal fires and the
  // result is the time-out error, while `settled` follows the handler until it has stopped.
  private runHandler(skill: SkillDefinition, payload: SkillPayload, context: SkillContext, limit: number): { result: Promise<unknown>; settled: Promise<unknown> } {
    const controller = new AbortController();
    const settled = Promise.resolve().then(() => skill.handler(payload, context, { signal: controller.signal, timeoutMs: limit }));
    settled.catch(() => {});
    const result = this.withTimeout(settled, limit, skill.name).catch((e: unknown) => {
      if (e instanceof Timeout) controller.abort(e);
      throw e;
    });
    return { result, settled };
  }

  private succeeded(name: string, data: unknown, start: number): SkillResult {
    try {
      JSON.stringify(data);
    } catch (e) {
      return failed('EXECUTION_ERROR', '技能 ' + name + ' 的返回值无法序列化为 JSON: ' + errorMessage(e), this.elapsed(start));
    }
    return { status: 'success', data, elapsedMs: this.elapsed(start) };
  }
}
