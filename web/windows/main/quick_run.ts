// Quick runs of the main window: a flow started in the background ("silent" mode) on an engine
// of its own, its questions in the interaction popup, its state per flow for the cards. The same
// flow is never started twice while it runs; different flows run side by side.
import { computed, reactive } from 'vue';
import type { ManagerLog, PageClock, TimerHandle } from '../../shell/windows/host';
import type { QuickRunState } from './flow_list';

export const QUICK_RUN_TIMINGS = Object.freeze({ successResetMs: 30_000 });

export interface QuickRunEngine {
  start(flowId: string, runMode: string): Promise<void>;
  stop(): Promise<void>;
}

export interface QuickRunDeps {
  // An engine of its own for each run, recording into an isolated session.
  newEngine(flowId: string): Promise<QuickRunEngine>;
  popupMode: { enable(): void; disable(): void };
  clock: PageClock;
  now(): number;
  log: ManagerLog;
}

const TAG = 'QuickRun';
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function createQuickRuns(deps: QuickRunDeps) {
  const states = reactive<Record<string, QuickRunState>>({});
  const engines = new Map<string, QuickRunEngine | null>();
  const resets = new Map<string, TimerHandle>();
  const isAnyRunning = computed(() => Object.values(states).some((s) => s.status === 'running'));

  const clearReset = (id: string) => {
    const t = resets.get(id);
    if (t !== undefined) deps.clock.clearTimeout(t);
    resets.delete(id);
  };

  const isRunning = (flowId: string) => states[flowId]?.status === 'running' || engines.has(flowId);

  // Starts `flow`; false (and a warning) when it already runs.
  async function startQuickRun(flow: { id: string; name: string }): Promise<boolean> {
    if (isRunning(flow.id)) {
      deps.log.warn(TAG, `工作流 ${flow.name} 正在执行中，忽略重复启动`);
      return false;
    }
    clearReset(flow.id);
    const began = deps.now();
    states[flow.id] = { flowId: flow.id, flowName: flow.name, status: 'running', message: '执行中...', startTime: began, acknowledged: false };
    // Held before the engine exists, so a second start in between is refused too.
    engines.set(flow.id, null);
    const seconds = () => ((deps.now() - began) / 1000).toFixed(1);
    let popup = false;
    try {
      const engine = await deps.newEngine(flow.id);
      engines.set(flow.id, engine);
      deps.popupMode.enable();
      popup = true;
      await engine.start(flow.id, 'silent');
      const s = states[flow.id];
      // A stop while it ran has already said so.
      if (s.status === 'running') {
        Object.assign(s, { status: 'success', message: `执行成功 · ${seconds()}s`, error: undefined });
        resets.set(
          flow.id,
          deps.clock.setTimeout(() => {
            resets.delete(flow.id);
            const now = states[flow.id];
            if (now?.status === 'success') Object.assign(now, { status: 'idle', message: '' });
          }, QUICK_RUN_TIMINGS.successResetMs),
        );
      }
    } catch (e) {
      const s = states[flow.id];
      if (s.status === 'running') Object.assign(s, { status: 'failed', message: `执行失败 · ${seconds()}s`, error: errorText(e) });
      deps.log.error(TAG, `工作流 ${flow.name} 执行失败:`, e);
    } finally {
      engines.delete(flow.id);
      if (popup) deps.popupMode.disable();
    }
    return true;
  }

  async function stopQuickRun(flowId: string): Promise<void> {
    const engine = engines.get(flowId);
    const s = states[flowId];
    if (s?.status === 'running') Object.assign(s, { status: 'failed', message: '已手动停止', acknowledged: false });
    await engine?.stop().catch((e) => deps.log.warn(TAG, 'stopping the run failed:', e));
  }

  function acknowledgeResult(flowId: string): void {
    const s = states[flowId];
    if (!s) return;
    clearReset(flowId);
    Object.assign(s, { status: 'idle', message: '', acknowledged: true });
  }

  return { states, isAnyRunning, isRunning, startQuickRun, stopQuickRun, acknowledgeResult };
}

export type QuickRuns = ReturnType<typeof createQuickRuns>;
