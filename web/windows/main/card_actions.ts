// What clicking and playing a flow card do: pull a cloud-only flow, bring a newer cloud copy
// first, open the workbench (with the run history after a quick run), or start a quick run.
import type { MainCloud } from './context';
import type { ListedFlow } from './flow_list';
import type { QuickRuns } from './quick_run';

export interface CardDeps {
  cloud: Pick<MainCloud, 'states' | 'pull'>;
  runs: Pick<QuickRuns, 'states' | 'startQuickRun' | 'acknowledgeResult'>;
  reload(): Promise<void>;
  openWorkbench(flowId: string, options?: { showHistory?: boolean }): Promise<void>;
  toast(text: string, kind?: 'success' | 'error'): void;
}

const isCloudOnly = (deps: CardDeps, f: ListedFlow) => f.isGhost === true || deps.cloud.states[f.id] === 'cloud_only';

export function cardActions(deps: CardDeps) {
  let pulling = false;

  async function pull(flow: ListedFlow): Promise<void> {
    if (pulling) {
      deps.toast('有工作流正在拉取中，请稍候');
      return;
    }
    pulling = true;
    deps.toast('开始拉取云端工作流数据...');
    try {
      await deps.cloud.pull(flow.id);
      await deps.reload();
      deps.toast('拉取成功！');
    } catch {
      deps.toast('拉取失败，请检查网络', 'error');
    } finally {
      pulling = false;
    }
  }

  async function open(flow: ListedFlow): Promise<void> {
    if (isCloudOnly(deps, flow)) return pull(flow);
    if (deps.cloud.states[flow.id] === 'cloud_newer') {
      deps.toast('检测到云端有更新，正在同步...');
      try {
        await deps.cloud.pull(flow.id);
        await deps.reload();
        deps.toast('同步完成！');
      } catch {
        deps.toast('云端同步失败，将使用本地版本', 'error');
      }
      return deps.openWorkbench(flow.id);
    }
    const run = deps.runs.states[flow.id];
    if (run?.status === 'running') return deps.openWorkbench(flow.id);
    if (run?.status === 'success' || run?.status === 'failed') {
      deps.runs.acknowledgeResult(flow.id);
      return deps.openWorkbench(flow.id, { showHistory: true });
    }
    return deps.openWorkbench(flow.id);
  }

  async function play(flow: ListedFlow): Promise<void> {
    if (isCloudOnly(deps, flow)) {
      deps.toast('请先将云端工作流拉取到本地再运行', 'error');
      return;
    }
    if (deps.runs.states[flow.id]?.status === 'running') {
      deps.toast('该工作流正在执行中', 'error');
      return;
    }
    deps.toast(`▶ 开始后台执行: ${flow.name}`);
    await deps.runs.startQuickRun({ id: flow.id, name: flow.name });
  }

  return { open, play, pull };
}
