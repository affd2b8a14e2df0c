// Deleting the workbench's flow: its project folder first (a failure stops everything, so no flow
// is left without its files), then the cloud copy (failures only warned), then the database row
// (a failure is shown and the window stays).
import { flowFolderName } from '../flow/record';

export interface FlowDeletionDeps {
  reloadFlows(): Promise<void>;
  shortIdOf(flowId: string): unknown;
  root(): string | null;
  deleteProjectFolder(folder: string, root: string | null): Promise<void>;
  deleteCloud?(flowId: string): Promise<void>;
  removeFlow(flowId: string): Promise<void>;
  afterDelete(): Promise<void> | void;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
  warn(message: string, e?: unknown): void;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// True when the flow is gone.
export async function deleteFlow(flowId: string, deps: FlowDeletionDeps): Promise<boolean> {
  await deps.reloadFlows().catch((e) => deps.warn('[WorkBench] 刷新工作流列表失败:', e));
  const folder = flowFolderName(flowId, deps.shortIdOf(flowId));
  try {
    await deps.deleteProjectFolder(folder, deps.root());
  } catch (e) {
    deps.toast('资源文件夹删除失败: ' + message(e), 'error', 5000);
    return false;
  }
  if (deps.deleteCloud) await deps.deleteCloud(flowId).catch((e) => deps.warn('[WorkBench] 云端工作流删除失败（已忽略）:', e));
  try {
    await deps.removeFlow(flowId);
  } catch (e) {
    deps.toast('工作流删除失败: ' + message(e), 'error', 5000);
    return false;
  }
  await deps.afterDelete();
  return true;
}

const RETRY: Record<string, string> = { none: '不重试', 'linear-1': '最多 1 次', 'exponential-3': '最多 3 次' };
export function retryLabel(v: unknown): string {
  if (v === undefined || v === null || v === '') return '不重试';
  return RETRY[String(v)] ?? String(v);
}

export function timeoutLabel(v: unknown): string {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? `${n}s` : '不限制';
}

export function runButtonLabel(running: boolean, runMode: unknown): string {
  if (running) return '停止执行';
  return runMode === 'silent' ? '静默执行' : '开始执行';
}

export const TYPE_LABELS: Record<string, string> = {
  llm: 'AI Model',
  code: 'Script',
  data: 'Data Source',
  file: 'File IO',
  interactive: 'Interactive',
  start: 'Start',
  end: 'End',
};

// The node's type label: script nodes count as "code"; without a type, semantic, qa and analysis
// nodes count as "llm" and custom ones as "code".
export function nodeTypeLabel(node: { type?: unknown; config?: Record<string, unknown> }): string {
  const c = node.config ?? {};
  if (c.actionType === 'script' || c.executionMode === 'app') return TYPE_LABELS.code;
  let t = typeof node.type === 'string' ? node.type : '';
  if (!t) {
    const a = String(c.actionType ?? '');
    if (['semantic', 'qa', 'analysis'].includes(a)) t = 'llm';
    else if (a === 'custom') t = 'code';
  }
  return TYPE_LABELS[t] ?? 'AI Node';
}
