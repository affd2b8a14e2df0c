// When a flow's run schedules and reminders fall due, and how they read. All times are local.
import { isPlainObject, readJsonObject } from './record';

// A schedule or a reminder as stored (fields may be missing or of the wrong kind).
export interface DueEntry {
  id?: unknown;
  type?: unknown;
  time?: unknown;
  day?: unknown;
  date?: unknown;
  emailNotification?: unknown;
}

export const WEEKDAY_LABELS = ['一', '二', '三', '四', '五', '六', '日'] as const;

// The keys of a flow's settings that are the owner's own timing: a flow that arrives from someone
// else must not start or remind on their times.
export const SCHEDULE_KEYS = ['executionPlanList', 'reminderConfigList'] as const;

export function withoutSchedules<T extends Record<string, unknown>>(config: T): Omit<T, (typeof SCHEDULE_KEYS)[number]> {
  const out: Record<string, unknown> = { ...config };
  for (const k of SCHEDULE_KEYS) delete out[k];
  return out as Omit<T, (typeof SCHEDULE_KEYS)[number]>;
}

// An entry's time as stored, midnight when absent.
export const entryTime = (time: unknown): string => (time === undefined || time === null || time === '' ? '00:00' : String(time));

// Hours and minutes of "HH:MM" (absent: midnight); null when not a time of day.
function timeOfDay(time: unknown): [number, number] | null {
  const m = /^\s*(\d{1,2}):(\d{1,2})\s*$/.exec(entryTime(time));
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h <= 23 && min <= 59 ? [h, min] : null;
}

const isWholeIn = (v: unknown, lo: number, hi: number): v is number => typeof v === 'number' && Number.isInteger(v) && v >= lo && v <= hi;

// A weekly `day` the panel can show: Monday 0 to Sunday 6.
export const isWeekday = (day: unknown): day is number => isWholeIn(day, 0, 6);

export const isIsoDate = (date: unknown): date is string => typeof date === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(date);

// Day `d` of month `m` (0-based, may run past 11) of year `y` at h:min, or null when that month
// has no such day.
function dayOfMonth(y: number, m: number, d: number, h: number, min: number): number | null {
  const t = new Date(y, m, d, h, min, 0, 0);
  return t.getDate() === d ? t.getTime() : null;
}

// The next time after `now` (epoch ms) at which `entry` is due, or null. Reminders' "custom" is a
// one-off like "specific".
export function nextDueTime(entry: DueEntry | null | undefined, now: number): number | null {
  if (!entry || !isPlainObject(entry)) return null;
  const type = entry.type === 'custom' ? 'specific' : entry.type;
  if (type === 'manual') return null;
  const hm = timeOfDay(entry.time);
  if (!hm) return null;
  const [h, min] = hm;
  const today = new Date(now);
  const y = today.getFullYear();
  const mo = today.getMonth();
  const d = today.getDate();
  switch (type) {
    case 'daily': {
      const t = new Date(y, mo, d, h, min).getTime();
      return t > now ? t : new Date(y, mo, d + 1, h, min).getTime();
    }
    case 'weekly': {
      if (!isWeekday(entry.day)) return null;
      const w = (today.getDay() + 6) % 7;
      let offset = entry.day - w;
      if (offset < 0) offset += 7;
      const t = new Date(y, mo, d + offset, h, min).getTime();
      return t > now ? t : new Date(y, mo, d + offset + 7, h, min).getTime();
    }
    case 'monthly': {
      const day = entry.day === undefined || entry.day === null || entry.day === 0 ? 1 : entry.day;
      if (!isWholeIn(day, 1, 31)) return null;
      const here = dayOfMonth(y, mo, day, h, min);
      if (here !== null && here > now) return here;
      return dayOfMonth(y, mo + 1, day, h, min) ?? dayOfMonth(y, mo + 2, day, h, min);
    }
    case 'specific': {
      if (!isIsoDate(entry.date)) return null;
      const [yy, mm, dd] = entry.date.split('-').map(Number);
      const t = dayOfMonth(yy, mm - 1, dd, h, min);
      return t !== null && t > now ? t : null;
    }
    default:
      return null;
  }
}

const two = (n: number) => String(n).padStart(2, '0');
export const clockText = (t: Date) => `${two(t.getHours())}:${two(t.getMinutes())}`;
export const localDateText = (t: Date) => `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;

// What a flow's settings hold under `key`, as a list of entries; unreadable settings give none.
export function entriesOf(flowConfig: unknown, key: (typeof SCHEDULE_KEYS)[number]): DueEntry[] | null {
  const { value, ok } = readJsonObject(flowConfig);
  if (!ok) return null;
  const list = value[key];
  return Array.isArray(list) ? (list.filter(isPlainObject) as DueEntry[]) : [];
}

// The label of a flow's next run: "今天 09:00", "明天 09:00" or "03/15 09:00"; null without one.
export function nextRunLabel(flowConfig: unknown, now: number): string | null {
  let first: number | null = null;
  for (const e of entriesOf(flowConfig, 'executionPlanList') ?? []) {
    const t = nextDueTime(e, now);
    if (t !== null && (first === null || t < first)) first = t;
  }
  if (first === null) return null;
  const due = new Date(first);
  const today = new Date(now);
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  const same = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(due, today)) return `今天 ${clockText(due)}`;
  if (same(due, tomorrow)) return `明天 ${clockText(due)}`;
  return `${two(due.getMonth() + 1)}/${two(due.getDate())} ${clockText(due)}`;
}

const weekdayLabel = (day: unknown) => WEEKDAY_LABELS[isWeekday(day) ? day : 0];

// How a schedule reads in the plan panel's list.
export function describePlan(p: DueEntry): string {
  switch (p.type) {
    case 'daily':
      return `每天 ${p.time} 执行`;
    case 'weekly':
      return `每周${weekdayLabel(p.day)} ${p.time} 执行`;
    case 'monthly':
      return `每月 ${p.day} 日 ${p.time} 执行`;
    case 'specific':
      return `${p.date} ${p.time} 执行一次`;
    default:
      return '未知计划';
  }
}

// How a reminder reads in the reminder panel's list.
export function describeReminder(r: DueEntry): string {
  const mail = r.emailNotification === true ? ' 📧' : '';
  switch (r.type) {
    case 'daily':
      return `每天 ${r.time} 提醒${mail}`;
    case 'weekly':
      return `每周${weekdayLabel(r.day)} ${r.time} 提醒${mail}`;
    case 'monthly':
      return `每月 ${r.day} 日 ${r.time} 提醒${mail}`;
    case 'custom':
      return `${r.date} ${r.time} 提醒一次${mail}`;
    default:
      return `未知提醒${mail}`;
  }
}
