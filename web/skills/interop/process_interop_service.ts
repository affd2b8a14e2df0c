// Process status queries and waiting for a process to appear or go.
import { defaultSleep, wrapped, type InteropDeps } from './backend';

export const POLL_INTERVAL_MS = 600;
export const DEFAULT_WAIT_MS = 10_000;

export class ProcessInteropService {
  constructor(private readonly deps: InteropDeps) {}

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  async checkProcessStatus(name: string): Promise<unknown[]> {
    const r = await wrapped('查询进程状态失败 ' + name + '：', () => this.deps.invoke('process_status', { name }));
    return Array.isArray(r) ? r : [];
  }

  // "exist": the process list once it is not empty; "exit": an empty list once nothing is left.
  // A failing poll is logged and the polling goes on.
  async waitForProcess(name: string, condition: 'exist' | 'exit' | string, timeout = DEFAULT_WAIT_MS): Promise<unknown[]> {
    const sleep = this.deps.sleep ?? defaultSleep;
    const until = this.now() + timeout;
    for (;;) {
      try {
        const list = await this.checkProcessStatus(name);
        if (condition === 'exit' ? list.length === 0 : list.length > 0) return list;
      } catch (e) {
        this.deps.log.warn('ProcessInteropService', '轮询异常（继续等待）: ', e);
      }
      if (this.now() >= until) throw new Error('系统进程等待超时 (' + timeout + 'ms) : ' + name);
      await sleep(Math.min(POLL_INTERVAL_MS, Math.max(0, until - this.now())));
    }
  }
}
