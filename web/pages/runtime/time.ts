// Local-time helpers: dates and times as the interface writes them, in the machine's time zone.
import { Logger } from './logger';

export interface TimeZoneInfo {
  offset: number; // minutes as Date#getTimezoneOffset reports them (west of UTC is positive)
  offsetHours: number;
  name: string;
  label: string; // "UTC+8", "UTC+5:30", "UTC-3"
  isoOffsetStr: string; // "+08:00"
}

const pad = (n: number, w = 2) => String(Math.trunc(Math.abs(n))).padStart(w, '0');

function isoOffset(offset: number): string {
  const east = offset === 0 ? 0 : -offset;
  return `${east < 0 ? '-' : '+'}${pad(east / 60)}:${pad(east % 60)}`;
}

export function timeZoneInfo(now: Date = new Date(), name?: string): TimeZoneInfo {
  const offset = now.getTimezoneOffset();
  const east = offset === 0 ? 0 : -offset;
  const hours = Math.trunc(Math.abs(east) / 60);
  const minutes = Math.abs(east) % 60;
  let zone = name;
  if (zone === undefined) {
    try {
      zone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
    } catch {
      zone = '';
    }
  }
  return {
    offset,
    offsetHours: east / 60,
    name: zone,
    label: `UTC${east < 0 ? '-' : '+'}${hours}${minutes ? `:${pad(minutes)}` : ''}`,
    isoOffsetStr: isoOffset(offset),
  };
}

// The machine's zone, worked out on first use. The first use of Intl in a page loads its locale
// data (some 25 ms of the page's thread at start), so the line logged at load takes the name from
// a worker instead; the data it loads is the process's, so the page's own later use is quick.
let machineZone: TimeZoneInfo | null = null;
const zone = (name?: string) => (machineZone ??= timeZoneInfo(new Date(), name));
export const TIME_ZONE: TimeZoneInfo = {
  get offset() {
    return zone().offset;
  },
  get offsetHours() {
    return zone().offsetHours;
  },
  get name() {
    return zone().name;
  },
  get label() {
    return zone().label;
  },
  get isoOffsetStr() {
    return zone().isoOffsetStr;
  },
};

export function localDate(d: Date = new Date()): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function localTime(d: Date = new Date()): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function localTimeFull(d: Date = new Date()): string {
  return `${localTime(d)}:${pad(d.getSeconds())}`;
}

// The offset is the one in force on that day, so a summer date written in winter still names
// the instant it shows.
export function localISO(d: Date = new Date()): string {
  return `${localDate(d)}T${localTimeFull(d)}${isoOffset(d.getTimezoneOffset())}`;
}

export function formatDateTime(d: Date = new Date()): string {
  return `${localDate(d)} ${localTimeFull(d)}`;
}

export const formatDate = localDate;

export function formatDateCN(d: Date = new Date()): string {
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`;
}

export function formatShort(d: Date = new Date()): string {
  return `${pad(d.getMonth() + 1)}月${pad(d.getDate())}日 ${localTime(d)}`;
}

export function nowTimestamp(d: Date = new Date()): string {
  return `${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
}

export function artifactsDirName(d: Date = new Date()): string {
  return `artifacts_${nowTimestamp(d)}`;
}

// Local midnight of a "YYYY-MM-DD" text as a time stamp in milliseconds; NaN for anything else,
// a day that does not exist ("2025-02-30") included.
export function dateToMidnight(text: string): number {
  const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})\s*$/.exec(text);
  if (!m) return NaN;
  const [y, mo, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const d = new Date(y, mo - 1, day);
  if (d.getFullYear() !== y || d.getMonth() !== mo - 1 || d.getDate() !== day) return NaN;
  return d.getTime();
}

// Minutes since midnight of an "HH:mm" text (a trailing ":ss" is ignored); NaN for anything else.
export function timeToMinutes(text: string): number {
  const m = /^\s*(\d{1,2}):(\d{2})(?::\d{2})?\s*$/.exec(text);
  if (!m) return NaN;
  const [h, min] = [Number(m[1]), Number(m[2])];
  if (h > 23 || min > 59) return NaN;
  return h * 60 + min;
}

export function todayMidnight(now: Date = new Date()): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

export function nowMinutes(now: Date = new Date()): number {
  return now.getHours() * 60 + now.getMinutes();
}

export const TimeUtils = {
  timezone: TIME_ZONE,
  localDate,
  localTime,
  localTimeFull,
  localISO,
  formatDateTime,
  formatDate,
  formatDateCN,
  formatShort,
  nowTimestamp,
  artifactsDirName,
  dateToMidnight,
  timeToMinutes,
  todayMidnight,
  nowMinutes,
};

function logZone(name?: string): void {
  const z = zone(name);
  Logger.info('TimeUtils', '时区已就绪:', z.name, z.label, z.offset);
}

// Where no worker starts (or it fails, or is slow), the page names the zone itself.
function logZoneAtLoad(): void {
  if (typeof Worker !== 'function') return logZone();
  let done = false;
  const once = (name?: string) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    worker?.terminate();
    logZone(name);
  };
  const timer = setTimeout(() => once(), 1000);
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL('./zone_worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent) => once(typeof e.data === 'string' ? e.data : undefined);
    worker.onerror = () => once();
  } catch {
    once();
  }
}

logZoneAtLoad();
