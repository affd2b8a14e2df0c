// The run history as the workbench shows it (figures, labels, times) and the deletion of a run
// record together with the run folder its nodes actually wrote to.
import { normalisePath } from '../flow/node_persistence';
import { flowFolderName, isPlainObject } from '../flow/record';
import { storedTimeMs } from '../flow/list_store';
import { joinPath } from '../storage/profiles/files';

export interface HistorySession {
  id: string;
  status?: unknown;
  duration?: unknown;
  started_at?: unknown;
  trigger_type?: unknown;
  run_mode?: unknown;
  [key: string]: unknown;
}

export function durationText(ms: unknown): string {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '--';
  if (n < 1000) return `${Math.round(n)}ms`;
  if (n < 60_000) return `${Math.round(n / 1000)}s`;
  const s = Math.round(n / 1000);
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function relativeTime(when: number, now: number): string {
  const d = Math.max(0, now - when);
  if (d < 60_000) return '刚刚';
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}分钟前`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}小时前`;
  if (d < 30 * 86_400_000) return `${Math.floor(d / 86_400_000)}天前`;
  return new Date(when).toLocaleDateString();
}

const STATUS: Record<string, string> = { success: '成功', failed: '失败', running: '运行中', cancelled: '已取消' };
export const statusLabel = (s: unknown) => STATUS[String(s)] ?? '未知';

const TRIGGER: Record<string, string> = { manual: '手动触发', schedule: '定时触发', webhook: '外部调用' };
export function triggerLabel(t: unknown): string {
  if (t === null || t === undefined || t === '') return '手动触发';
  return TRIGGER[String(t)] ?? String(t);
}

export interface HistoryFigures {
  total: number;
  successRate: string;
  averageDuration: string;
  latest: string;
  success: number;
  failed: number;
}

export function historyFigures(sessions: readonly HistorySession[], now: number): HistoryFigures {
  const success = sessions.filter((s) => s.status === 'success').length;
  const failed = sessions.filter((s) => s.status === 'failed').length;
  const timed = sessions.map((s) => Number(s.duration)).filter((d) => Number.isFinite(d) && d > 0);
  const newest = sessions.map((s) => storedTimeMs(s.started_at)).filter(Number.isFinite);
  return {
    total: sessions.length,
    successRate: success + failed ? ((success / (success + failed)) * 100).toFixed(1) : '--',
    averageDuration: timed.length ? durationText(timed.reduce((a, b) => a + b, 0) / timed.length) : '--',
    latest: newest.length ? relativeTime(Math.max(...newest), now) : '暂无',
    success,
    failed,
  };
}

export function runDurationText(ms: number): string {
  return ms < 1000 ? `${ms}ms` : `${(ms / 1000).toFixed(1)}s`;
}

// The paths a run's node rows name (the node folder handed to the node, the folder and files of
// its kept output).
function pathsOf(value: unknown): string[] {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (!isPlainObject(v)) return [];
  const out: string[] = [];
  if (typeof v.nodeDir === 'string') out.push(v.nodeDir);
  if (Array.isArray(v.files)) for (const f of v.files) if (isPlainObject(f) && typeof f.path === 'string') out.push(f.path);
  return out;
}

const RUN_FOLDER = /^artifacts_[\d_]+$/;

// The run folders below the flow's folder that a run's nodes wrote to. Only folders named
// "artifacts_..." directly under <root>/flows/<flow folder> count, whatever else a row names.
export function runFoldersOf(rows: readonly { input_data?: unknown; output_data?: unknown }[], root: string, flowFolder: string): string[] {
  const base = normalisePath(joinPath(root, 'flows', flowFolder));
  if (!base) return [];
  const found = new Set<string>();
  for (const row of rows) {
    for (const p of [...pathsOf(row.input_data), ...pathsOf(row.output_data)]) {
      const n = normalisePath(p);
      if (!n || !n.startsWith(base + '/')) continue;
      const first = n.slice(base.length + 1).split('/')[0];
      if (RUN_FOLDER.test(first)) found.add(base + '/' + first);
    }
  }
  return [...found];
}

export interface RunDeletionDeps {
  root(): string | null;
  flow(): { id: string; shortId?: unknown } | null;
  nodeRows(sessionId: string): Promise<{ input_data?: unknown; output_data?: unknown }[]>;
  exists(path: string): Promise<boolean>;
  removeTree(path: string): Promise<void>;
  deleteRecord(sessionId: string): Promise<void>;
  warn(message: string, e?: unknown): void;
}

// Deletes a run's folders, then its record. A folder that cannot be deleted stops the deletion
// (the record stays, so the files are not orphaned). Throws the failure.
export async function deleteRunRecord(sessionId: string, deps: RunDeletionDeps): Promise<void> {
  const root = deps.root();
  const flow = deps.flow();
  if (!root || !flow) deps.warn('[NodeExecutionLogs] 未找到用户数据目录或工作流，跳过产物文件夹删除');
  else {
    const folders = runFoldersOf(await deps.nodeRows(sessionId), root, flowFolderName(flow.id, flow.shortId));
    for (const f of folders) if (await deps.exists(f)) await deps.removeTree(f);
  }
  await deps.deleteRecord(sessionId);
}
