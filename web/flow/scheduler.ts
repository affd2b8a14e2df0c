// The two schedulers of the main window: one starts flows on their run schedules, one announces
// their reminders. Each keeps one timer for the earliest entry due over all flows. A firing takes
// every entry that fell due since the last look, so entries due together all fire, and a timer
// that a sleeping or busy page ran late still fires what it missed, once.
import { readonly, ref, watch, type Ref } from 'vue';
import type { ManagerLog, PageClock, TimerHandle } from '../shell/windows/host';
import { clockText, entriesOf, localDateText, nextDueTime, SCHEDULE_KEYS, type DueEntry } from './schedules';

export interface ScheduledFlow {
  id?: unknown;
  name?: unknown;
  flow_config?: unknown;
}

export interface SchedulerDeps<F extends ScheduledFlow = ScheduledFlow> {
  clock: PageClock;
  // The flows as the flow list store holds them (read inside a reactive watch).
  flows(): readonly F[];
  log: ManagerLog;
}

export interface Scheduler {
  isActive: Readonly<Ref<boolean>>;
  start(): void;
  stop(): void;
  reschedule(): void;
}

// The longest wait before the loop looks again.
export const MAX_WAIT_MS = 24 * 60 * 60 * 1000;
export const REARM_AFTER_FIRE_MS = 100;

interface Kind {
  tag: string;
  list: (typeof SCHEDULE_KEYS)[number];
  counts(e: DueEntry): boolean;
  next: string;
  fire: string;
  stopped: string;
}

const PLANS: Kind = {
  tag: 'Scheduler',
  list: 'executionPlanList',
  counts: () => true,
  next: '⏱ 下次: ',
  fire: '⏰ 触发: ',
  stopped: '调度器已停止',
};
const REMINDERS: Kind = {
  tag: 'ReminderScheduler',
  list: 'reminderConfigList',
  counts: (e) => e.type !== 'never',
  next: '🔔 下次提醒: ',
  fire: '🔔 触发提醒: ',
  stopped: '提醒调度器已停止',
};

// The due minute of an entry: local calendar fields, month from 0, no leading zeros.
export function minuteStamp(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}-${d.getHours()}-${d.getMinutes()}`;
}
export const firedKey = (flowId: string, entryId: string, due: number) => `${flowId}::${entryId}::${minuteStamp(due)}`;

// What changes the times of `kind` over all flows; the loop looks again when it changes.
function signature(flows: readonly ScheduledFlow[], kind: Kind): string {
  const parts: unknown[] = [];
  for (const f of flows) parts.push(f.id, entriesOf(f.flow_config, kind.list));
  return JSON.stringify(parts);
}

interface Due<F, E> {
  flow: F;
  entry: E;
  at: number;
  key: string;
}

// Every entry of `flows` with an id that `kind` counts, with its flow id (unreadable settings and
// flows without id are skipped).
function* eachEntry<F extends ScheduledFlow>(flows: readonly F[], kind: Kind): Generator<[F, string, DueEntry, string]> {
  for (const flow of flows) {
    if (typeof flow.id !== 'string' || !flow.id) continue;
    const list = entriesOf(flow.flow_config, kind.list);
    if (!list) continue;
    for (const e of list) {
      if ((typeof e.id !== 'string' && typeof e.id !== 'number') || e.id === '' || !kind.counts(e)) continue;
      yield [flow, flow.id, e, String(e.id)];
    }
  }
}

function createScheduler<F extends ScheduledFlow, E extends DueEntry>(kind: Kind, onTrigger: (flow: F, entry: E) => void, deps: SchedulerDeps<F>): Scheduler {
  const { clock, log } = deps;
  const active = ref(false);
  let timer: TimerHandle | null = null;
  // When the pending timer was meant to fire a due entry (null: none, or only the 24 h look).
  let pendingDue: number | null = null;
  // The moment up to which due entries were handled.
  let since = 0;
  const fired = new Set<string>();
  let unwatch: (() => void) | null = null;

  const nameOf = (f: F) => (typeof f.name === 'string' ? f.name : String(f.name ?? ''));

  function clear(): void {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  }

  function later(ms: number, due: number | null): void {
    pendingDue = due;
    timer = clock.setTimeout(() => {
      timer = null;
      if (active.value) arm(true);
    }, ms);
  }

  // `expired`: the timer ran out, so whatever fell due since the last look fires now. A look for
  // another reason (an edit) fires only when a due firing is overdue, never entries just added
  // with a time already past.
  function arm(expired = false): void {
    clear();
    if (!active.value) return;
    const now = clock.now();
    const stamp = minuteStamp(now);
    for (const k of fired) if (!k.endsWith(`::${stamp}`)) fired.delete(k);
    const firing = expired || (pendingDue !== null && pendingDue <= now);
    pendingDue = null;
    const due: Due<F, E>[] = [];
    let next: Due<F, E> | null = null;
    for (const [flow, flowId, entry, entryId] of eachEntry(deps.flows(), kind)) {
      if (firing) {
        const at = nextDueTime(entry, since);
        if (at !== null && at <= now) {
          const key = firedKey(flowId, entryId, at);
          if (!fired.has(key)) {
            due.push({ flow, entry: entry as E, at, key });
            continue;
          }
        }
      }
      const at = nextDueTime(entry, now);
      if (at === null) continue;
      const key = firedKey(flowId, entryId, at);
      if (fired.has(key)) continue;
      if (next === null || at < next.at) next = { flow, entry: entry as E, at, key };
    }
    since = now;
    if (due.length > 0) {
      for (const d of due) {
        fired.add(d.key);
        log.info(kind.tag, `${kind.fire}"${nameOf(d.flow)}" (${String(d.entry.type)})`);
        try {
          onTrigger(d.flow, d.entry);
        } catch (e) {
          log.error(kind.tag, 'the trigger handler failed:', e);
        }
      }
      later(REARM_AFTER_FIRE_MS, null);
      return;
    }
    if (next === null) return;
    const wait = Math.max(0, next.at - now);
    if (wait > MAX_WAIT_MS) {
      later(MAX_WAIT_MS, null);
      return;
    }
    const at = new Date(next.at);
    log.info(kind.tag, `${kind.next}"${nameOf(next.flow)}" ${localDateText(at)} ${clockText(at)}（${Math.round(wait / 1000)}秒）`);
    later(wait, next.at);
  }

  return {
    isActive: readonly(active),
    start() {
      if (active.value) return;
      active.value = true;
      since = clock.now();
      arm();
      unwatch = watch(
        () => signature(deps.flows(), kind),
        () => arm(),
      );
    },
    stop() {
      clear();
      unwatch?.();
      unwatch = null;
      fired.clear();
      pendingDue = null;
      active.value = false;
      log.info(kind.tag, kind.stopped);
    },
    reschedule() {
      if (active.value) arm();
    },
  };
}

export function useExecutionScheduler<F extends ScheduledFlow>(onTrigger: (flow: F, plan: DueEntry) => void, deps: SchedulerDeps<F>) {
  return createScheduler(PLANS, onTrigger, deps);
}

export function useReminderScheduler<F extends ScheduledFlow>(onTrigger: (flow: F, reminder: DueEntry) => void, deps: SchedulerDeps<F>) {
  return createScheduler(REMINDERS, onTrigger, deps);
}
