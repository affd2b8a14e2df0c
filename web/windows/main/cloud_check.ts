// The main window's cloud status check: each flow's sync state from the account service's diff,
// the cloud-only flows as ghosts, pulls of what is newer there, and the local removal of flows
// deleted on another device. A flow is removed only when the service marks it deleted, never
// because a listing lacks it.
import { reactive } from 'vue';
import { flowFolderName } from '../../flow/record';
import type { ManagerLog, PageClock, TimerHandle } from '../../shell/windows/host';
import { ghostEntry, type ListedFlow, type SyncState } from './flow_list';

export const CHECK_TIMINGS = Object.freeze({ afterMount: 1000, afterSignIn: 2000, afterFocus: 3000, focusGap: 15_000, coolDown: 1500 });

export interface LocalFlow {
  id: string;
  flow_config?: Record<string, unknown> | null;
  cloud_sync_version?: number | null;
  cloud_content_hash?: string | null;
  updated_at?: string | null;
}

// One row of the service's diff.
export interface DiffRow {
  localFlowId: string;
  status: string;
  flowName?: string | null;
  cloudVersion?: number | null;
}

export interface CloudCheckDeps {
  signedIn(): boolean;
  hasAccessToken(): Promise<boolean>;
  localFlows(): readonly LocalFlow[];
  diff(flows: readonly LocalFlow[]): Promise<DiffRow[]>;
  // Null in a build that cannot download flows.
  pull: ((flowId: string) => Promise<void>) | null;
  reload(): Promise<void>;
  deleteProjectFolder(folderName: string): Promise<void>;
  removeFlow(flowId: string): Promise<void>;
  toast(text: string, kind?: 'success' | 'error'): void;
  clock: PageClock;
  log: ManagerLog;
}

const syncs = (f: LocalFlow | undefined) => f?.flow_config?.isCloudSync === true;

export function createCloudCheck(deps: CloudCheckDeps) {
  const states = reactive<Record<string, SyncState | undefined>>({});
  const ghosts = reactive<ListedFlow[]>([]);
  let busy = false;
  let lastFocusRun = -Infinity;
  const timers = new Set<TimerHandle>();
  let focusTimer: TimerHandle | null = null;

  const later = (ms: number, run: () => void) => {
    const t = deps.clock.setTimeout(() => {
      timers.delete(t);
      run();
    }, ms);
    timers.add(t);
    return t;
  };

  async function diffAllFlows(): Promise<void> {
    if (!deps.signedIn() || busy) return;
    busy = true;
    try {
      const local = deps.localFlows();
      const rows = await deps.diff(local);
      const byId = new Map(local.map((f) => [f.id, f]));
      for (const k of Object.keys(states)) delete states[k];
      const cloudOnly: ListedFlow[] = [];
      for (const r of rows) {
        if (!r || typeof r.localFlowId !== 'string' || typeof r.status !== 'string') continue;
        states[r.localFlowId] = r.status as SyncState;
        if (r.status === 'cloud_only' && !byId.has(r.localFlowId)) cloudOnly.push(ghostEntry({ id: r.localFlowId, name: r.flowName ?? null, version: r.cloudVersion ?? 1 }));
      }
      ghosts.splice(0, ghosts.length, ...cloudOnly);

      const wanted = rows.filter((r) => r.status === 'cloud_only' || (r.status === 'cloud_newer' && syncs(byId.get(r.localFlowId))));
      if (deps.pull && wanted.length) {
        let ok = 0;
        let failed = 0;
        for (const r of wanted) {
          try {
            await deps.pull(r.localFlowId);
            states[r.localFlowId] = 'synced';
            ok++;
          } catch (e) {
            failed++;
            deps.log.warn('MainWindow', `pulling ${r.localFlowId} failed:`, e);
          }
        }
        await deps.reload();
        const pulled = new Set(deps.localFlows().map((f) => f.id));
        ghosts.splice(0, ghosts.length, ...ghosts.filter((g) => !pulled.has(g.id)));
        if (ok) deps.toast(`已同步 ${ok} 个云端工作流`);
        if (failed) deps.toast(`${failed} 个工作流同步失败，请检查网络后重试`, 'error');
      }

      // Only the service's own deletion mark removes a flow, and only one that follows the cloud.
      let removed = 0;
      for (const r of rows) {
        if (r.status !== 'cloud_deleted') continue;
        const f = byId.get(r.localFlowId);
        if (!f || !syncs(f)) continue;
        try {
          await deps.deleteProjectFolder(flowFolderName(f.id, f.flow_config?.shortId));
          await deps.removeFlow(f.id);
          delete states[f.id];
          removed++;
        } catch (e) {
          deps.log.warn('MainWindow', `removing ${f.id} failed:`, e);
        }
      }
      if (removed) deps.toast(`已自动清理 ${removed} 个在其他设备删除的工作流`);
    } catch (e) {
      deps.log.error('MainWindow', 'sync status diff failed:', e);
      deps.toast('云端同步状态检查失败，请检查网络连接', 'error');
    } finally {
      later(CHECK_TIMINGS.coolDown, () => (busy = false));
    }
  }

  async function withToken(): Promise<void> {
    if (await deps.hasAccessToken()) await diffAllFlows();
  }

  return {
    states,
    ghosts,
    diffAllFlows,
    isBusy: () => busy,
    // Without an access token (an offline start) the service could only refuse the check.
    onMounted: () => void later(CHECK_TIMINGS.afterMount, () => void withToken()),
    onSignIn: () => void later(CHECK_TIMINGS.afterSignIn, () => void withToken()),
    // A new focus restarts the wait.
    onFocus() {
      if (focusTimer !== null) {
        deps.clock.clearTimeout(focusTimer);
        timers.delete(focusTimer);
      }
      focusTimer = later(CHECK_TIMINGS.afterFocus, () => {
        focusTimer = null;
        void (async () => {
          if (!(await deps.hasAccessToken())) return;
          if (deps.clock.now() - lastFocusRun < CHECK_TIMINGS.focusGap) return;
          lastFocusRun = deps.clock.now();
          await diffAllFlows();
        })();
      });
    },
    dispose() {
      for (const t of timers) deps.clock.clearTimeout(t);
      timers.clear();
    },
  };
}

export type CloudCheck = ReturnType<typeof createCloudCheck>;
