// What the main window's flow list shows: the user's flows and the cloud-only ghosts, filtered by
// category and search and sorted by their quick-run state, and each card's texts (status line,
// sync state, plans and reminders).
import { entriesOf, entryTime, nextRunLabel, WEEKDAY_LABELS, isWeekday, type DueEntry } from '../../flow/schedules';

export type SyncState = 'synced' | 'local_newer' | 'cloud_newer' | 'local_only' | 'cloud_only' | 'cloud_deleted';

export type QuickRunStatus = 'idle' | 'running' | 'success' | 'failed';

export interface QuickRunState {
  flowId: string;
  flowName: string;
  status: QuickRunStatus;
  message: string;
  startTime: number;
  acknowledged: boolean;
  error?: string;
}

// A flow as the list shows it: a row of the user's flows, or a ghost of one that exists only in
// the cloud.
export interface ListedFlow {
  id: string;
  name: string;
  title?: string | null;
  description?: string | null;
  category?: string | null;
  icon?: string | null;
  status?: string | null;
  flow_config?: Record<string, unknown> | null;
  isGhost?: boolean;
  cloudSyncVersion?: number;
  [key: string]: unknown;
}

export interface CloudEntry {
  id: string;
  name?: string | null;
  version?: number | null;
}

export const SYNC_TEXTS: Record<string, { icon: string; text: string }> = {
  synced: { icon: 'ph:cloud-check', text: '云端已同步' },
  local_newer: { icon: 'ph:cloud-arrow-up', text: '待上传至云端' },
  cloud_newer: { icon: 'ph:cloud-arrow-down', text: '云端有更新，待下载' },
  local_only: { icon: 'ph:cloud-arrow-up', text: '未同步 (仅本地)' },
  cloud_only: { icon: 'ph:cloud-arrow-down', text: '云端存在，待拉取' },
};
const UNSYNCED = { icon: 'ph:cloud', text: '未同步' };

export const syncLook = (state: string | null | undefined) => (state && SYNC_TEXTS[state]) || UNSYNCED;

export function ghostEntry(cloud: CloudEntry): ListedFlow {
  return {
    id: cloud.id,
    name: cloud.name || `云端工作流: ${cloud.id.slice(0, 6)}`,
    description: '从云端同步获取，需下载后才可编辑。',
    status: '云端',
    isGhost: true,
    cloudSyncVersion: cloud.version ?? 1,
  };
}

export const ALL_CATEGORIES = '全部';

const RANK: Record<QuickRunStatus, number> = { running: 0, success: 1, failed: 1, idle: 2 };

// The flows to show: `flows` then the ghosts, of the category (or all) whose name, title or
// description holds the search text (any case); running first, then finished, else as given.
export function shownFlows(flows: readonly ListedFlow[], ghosts: readonly ListedFlow[], category: string, search: string, runs: Readonly<Record<string, QuickRunState | undefined>>): ListedFlow[] {
  const needle = search.trim().toLowerCase();
  const out: { f: ListedFlow; rank: number; i: number }[] = [];
  let i = 0;
  for (const f of [...flows, ...ghosts]) {
    i++;
    if (category !== ALL_CATEGORIES && (f.category ?? '').trim() !== category) continue;
    if (needle && ![f.name, f.title, f.description].some((t) => typeof t === 'string' && t.toLowerCase().includes(needle))) continue;
    out.push({ f, rank: RANK[runs[f.id]?.status ?? 'idle'], i });
  }
  out.sort((a, b) => a.rank - b.rank || a.i - b.i);
  return out.map((x) => x.f);
}

export function emptyListText(search: string): string {
  return search.trim() ? '未找到匹配的工作流' : '暂无工作流，点击顶部按钮新建';
}

// The card's status line: the quick-run message, the next planned run, the flow's status, "就绪".
export function statusLine(flow: ListedFlow, run: QuickRunState | undefined, now: number): string {
  if (run?.message) return run.message;
  const next = flow.isGhost ? null : nextRunLabel(flow.flow_config ?? {}, now);
  if (next) return `下次执行：${next}`;
  return flow.status || '就绪';
}

const weekdayChar = (day: unknown) => WEEKDAY_LABELS[isWeekday(day) ? day : 0];
const timeOf = (e: DueEntry) => entryTime(e.time);
const dayOf = (e: DueEntry) => (e.day === undefined || e.day === null || e.day === '' || e.day === 0 ? 1 : e.day);

function oneEntryText(e: DueEntry, end: string, oneOff: string): string | null {
  switch (e.type) {
    case 'daily':
      return `每天 ${timeOf(e)} ${end}`;
    case 'weekly':
      return `每星期${weekdayChar(e.day)} ${timeOf(e)} ${end}`;
    case 'monthly':
      return `每月${dayOf(e)}日 ${timeOf(e)} ${end}`;
    case 'manual':
      return null;
    default:
      return typeof e.date === 'string' && e.date ? `${e.date} ${timeOf(e)} ${oneOff}` : null;
  }
}

// The calendar icon's text: the one plan, or how many there are; null without plans.
export function planText(config: unknown): string | null {
  const list = entriesOf(config ?? {}, 'executionPlanList') ?? [];
  if (list.length === 0) return null;
  if (list.length > 1) return `${list.length} 个执行计划`;
  return oneEntryText(list[0], '自动执行', '执行一次');
}

// The alarm icon's text, in the same forms ending in " 提醒".
export function reminderText(config: unknown): string | null {
  const list = entriesOf(config ?? {}, 'reminderConfigList') ?? [];
  if (list.length === 0) return null;
  if (list.length > 1) return `${list.length} 个提醒通知`;
  return oneEntryText(list[0], '提醒', '提醒');
}

// Whether the card shows the sync state: ghosts, cloud-only flows and flows that sync.
export function showsSync(flow: ListedFlow, state: string | null | undefined): boolean {
  return flow.isGhost === true || state === 'cloud_only' || flow.flow_config?.isCloudSync === true;
}

// The categories of the navigation bar: "全部" and those in use.
export const categoryTabs = (inUse: readonly string[]) => [ALL_CATEGORIES, ...inUse];

// The cards a list of `count` makes when its view shows `height` px from `top` and a card takes
// `pitch` px: those in sight and `spare` more on each side. Before the view has a size, as many as
// fill a tall screen.
export const FIRST_CARDS = 30;
export function visibleRange(count: number, top: number, height: number, pitch: number, spare = 8): { start: number; end: number } {
  if (!(height > 0) || !(pitch > 0)) return { start: 0, end: Math.min(count, FIRST_CARDS) };
  const start = Math.min(count, Math.max(0, Math.floor(top / pitch) - spare));
  const end = Math.min(count, Math.max(start, Math.ceil((top + height) / pitch) + spare));
  return { start, end };
}

// The greeting of the home view by the hour.
export function greeting(hour: number): string {
  if (hour < 5) return 'Hi~ 夜深了，注意休息 ';
  if (hour < 12) return 'Hi！新的一天，开工！ ';
  if (hour < 18) return 'Hi~ 午睡一会，灵感加倍 ';
  return 'Hi~ 晚上好，轻松一点吧！';
}

// "99+" above 99.
export const unreadText = (n: number) => (n > 99 ? '99+' : String(n));
