// Runs a script in a worker of its own (served with a policy that lets it reach nothing), with a
// time limit after which the worker is ended.
import type { PageClock } from '../../shell/windows/host';

export const SANDBOX_WORKER_URL = '/sandbox/script_worker.js';
export const DEFAULT_SCRIPT_TIMEOUT_MS = 30_000;

export interface SandboxEnv {
  clock: PageClock;
  // The page's Worker constructor; absent where workers are not offered.
  Worker?: typeof Worker;
  url?: string;
}

interface Reply {
  type?: string;
  result?: unknown;
  error?: { name?: string; message?: string };
}

export function runInSandbox(scriptContent: string, input: unknown, timeoutMs: number, env: SandboxEnv): Promise<unknown> {
  const W = env.Worker;
  if (typeof W !== 'function') return Promise.reject(new Error('当前运行环境不支持隔离脚本执行，请升级桌面客户端后重试。'));
  return new Promise((resolve, reject) => {
    const worker = new W(env.url ?? SANDBOX_WORKER_URL);
    let done = false;
    const finish = (fn: () => void) => {
      if (done) return;
      done = true;
      env.clock.clearTimeout(timer);
      worker.terminate();
      fn();
    };
    const timer = env.clock.setTimeout(() => finish(() => reject(new Error('JavaScript 脚本执行超时（' + Math.ceil(timeoutMs / 1000) + ' 秒）'))), timeoutMs);
    worker.onmessage = (e: MessageEvent<Reply>) => {
      const r = e.data ?? {};
      if (r.type === 'success') finish(() => resolve(r.result));
      else finish(() => reject(new Error('[' + (r.error?.name || 'Error') + '] ' + (r.error?.message || '脚本执行失败'))));
    };
    worker.onerror = (e: ErrorEvent) => {
      e.preventDefault?.();
      finish(() => reject(new Error(e.message || '隔离脚本执行环境发生异常')));
    };
    worker.onmessageerror = () => finish(() => reject(new Error('[DataCloneError] 脚本返回值无法传回')));
    try {
      worker.postMessage({ scriptContent, input });
    } catch (e) {
      finish(() => reject(new Error('脚本输入无法传入隔离环境: ' + (e instanceof Error ? e.message : String(e)))));
    }
  });
}
