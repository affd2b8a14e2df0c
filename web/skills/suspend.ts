// Calls parked until the user allows or refuses them, for at most 30 minutes.
import type { PageClock, TimerHandle } from '../shell/windows/host';
import type { SkillContext, SkillLog, SkillPayload } from './types';

const TAG = 'SuspendManager';
export const TTL_MS = 1_800_000;
export const CLEANUP_INTERVAL_MS = 300_000;

// What a handler throws to wait for the user's approval.
export class SuspendException extends Error {
  constructor(
    readonly requireUserAction: string,
    readonly contextSnapshot?: unknown,
  ) {
    super(requireUserAction);
    this.name = 'SuspendException';
  }
}

export interface SuspensionRecord {
  token: string;
  actionId: string;
  payload: SkillPayload;
  context: SkillContext;
  requireUserAction: string;
  createdAt: number;
}

export interface SuspendStats {
  activeCount: number;
  totalSuspended: number;
  totalResolved: number;
  totalRejected: number;
  totalExpired: number;
}

export class SuspendManager {
  private readonly records = new Map<string, SuspensionRecord>();
  private readonly listeners = new Set<(r: SuspensionRecord) => void>();
  private totals = { suspended: 0, resolved: 0, rejected: 0, expired: 0 };
  private timer: TimerHandle | null = null;

  constructor(
    private readonly clock: PageClock,
    private readonly log: SkillLog,
    private readonly newToken: () => string = () => crypto.randomUUID(),
  ) {}

  suspend(actionId: string, payload: SkillPayload, context: SkillContext, requireUserAction: string): string {
    this.dropExpired();
    const token = this.newToken();
    const record: SuspensionRecord = { token, actionId, payload, context, requireUserAction, createdAt: this.clock.now() };
    this.records.set(token, record);
    this.totals.suspended++;
    this.log.info(TAG, '技能 ' + actionId + ' 已挂起，等待用户审批。Token: ' + token);
    for (const l of this.listeners) {
      try {
        l(record);
      } catch (e) {
        this.log.error(TAG, '挂起事件监听器执行失败:', e);
      }
    }
    return token;
  }

  getSuspendState(token: string): SuspensionRecord | undefined {
    const r = this.records.get(token);
    if (r && this.expired(r)) {
      this.expire(r);
      this.log.debug(TAG, '挂起状态已过期（惰性清理）: ' + r.actionId);
      return undefined;
    }
    return r;
  }

  resolve(token: string): SuspensionRecord {
    const r = this.records.get(token);
    if (!r) throw new Error('无效或已过期的挂起 Token: ' + token);
    if (this.expired(r)) {
      this.expire(r);
      throw new Error('挂起状态已过期（超过 ' + TTL_MS / 60_000 + ' 分钟）: ' + r.actionId);
    }
    this.records.delete(token);
    this.totals.resolved++;
    this.log.info(TAG, '挂起状态已解决: ' + r.actionId);
    return r;
  }

  reject(token: string): void {
    const r = this.records.get(token);
    if (!r) return;
    this.records.delete(token);
    this.totals.rejected++;
    this.log.info(TAG, '挂起状态已拒绝: ' + r.actionId);
  }

  getAll(): SuspensionRecord[] {
    const n = this.dropExpired();
    if (n > 0) this.log.debug(TAG, 'getAll() 时惰性清理了 ' + n + ' 个过期条目');
    return [...this.records.values()].sort((a, b) => b.createdAt - a.createdAt);
  }

  rejectAll(): number {
    const all = [...this.records.values()];
    for (const r of all) {
      this.records.delete(r.token);
      this.totals.rejected++;
      this.log.info(TAG, '批量拒绝: ' + r.actionId);
    }
    this.log.info(TAG, '批量拒绝了 ' + all.length + ' 个挂起任务');
    return all.length;
  }

  onSuspend(listener: (r: SuspensionRecord) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get stats(): SuspendStats {
    return {
      activeCount: this.records.size,
      totalSuspended: this.totals.suspended,
      totalResolved: this.totals.resolved,
      totalRejected: this.totals.rejected,
      totalExpired: this.totals.expired,
    };
  }

  cleanup(): void {
    const n = this.dropExpired();
    if (n > 0) this.log.warn(TAG, '已清理 ' + n + ' 个过期的挂起状态');
  }

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.clock.setInterval(() => this.cleanup(), CLEANUP_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer === null) return;
    this.clock.clearInterval(this.timer);
    this.timer = null;
  }

  private expired(r: SuspensionRecord): boolean {
    return this.clock.now() - r.createdAt >= TTL_MS;
  }

  private expire(r: SuspensionRecord): void {
    this.records.delete(r.token);
    this.totals.expired++;
  }

  private dropExpired(): number {
    let n = 0;
    for (const r of [...this.records.values()]) {
      if (this.expired(r)) {
        this.expire(r);
        n++;
      }
    }
    return n;
  }
}

export function isSuspendException(e: unknown): e is { requireUserAction?: string; message?: string } {
  return e instanceof SuspendException || (typeof e === 'object' && e !== null && (e as { name?: unknown }).name === 'SuspendException');
}
