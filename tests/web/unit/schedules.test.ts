// When run schedules and reminders fall due, and the two schedulers over a reactive flow list.
// CTest runs this file under Asia/Shanghai and again under America/New_York (daylight saving).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { describePlan, describeReminder, nextDueTime, nextRunLabel, withoutSchedules, type DueEntry } from '../../../web/flow/schedules';
import { firedKey, MAX_WAIT_MS, useExecutionScheduler, useReminderScheduler, type ScheduledFlow } from '../../../web/flow/scheduler';
import { realClock } from '../../../web/shell/windows/host';

const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const H = 3_600_000;

describe('next due time', () => {
  // 30 December 2026 is a Wednesday.
  const wed10 = at(2026, 12, 30, 10);
  const cases: [string, DueEntry, number, number | null][] = [
    ['daily later today', { type: 'daily', time: '11:30' }, wed10, at(2026, 12, 30, 11, 30)],
    ['daily passed: tomorrow', { type: 'daily', time: '09:00' }, wed10, at(2026, 12, 31, 9)],
    ['daily at this very moment: tomorrow', { type: 'daily', time: '10:00' }, wed10, at(2026, 12, 31, 10)],
    ['no time means midnight', { type: 'daily' }, wed10, at(2026, 12, 31, 0)],
    ['weekly Wednesday 09:00 from Wednesday 10:00: next week', { type: 'weekly', day: 2, time: '09:00' }, wed10, at(2027, 1, 6, 9)],
    ['weekly Wednesday 11:00 from Wednesday 10:00: today', { type: 'weekly', day: 2, time: '11:00' }, wed10, at(2026, 12, 30, 11)],
    ['weekly Monday from Wednesday', { type: 'weekly', day: 0, time: '08:00' }, wed10, at(2027, 1, 4, 8)],
    ['weekly Sunday from Wednesday', { type: 'weekly', day: 6, time: '08:00' }, wed10, at(2027, 1, 3, 8)],
    ['weekly day 15 (kept from a monthly draft) is never due', { type: 'weekly', day: 15, time: '08:00' }, wed10, null],
    ['weekly day -1 is never due', { type: 'weekly', day: -1, time: '08:00' }, wed10, null],
    ['weekly without a day is never due', { type: 'weekly', time: '08:00' }, wed10, null],
    ['monthly 31 from 31 January after the time: 31 March', { type: 'monthly', day: 31, time: '09:00' }, at(2026, 1, 31, 10), at(2026, 3, 31, 9)],
    ['monthly 31 from 31 January before the time: today', { type: 'monthly', day: 31, time: '11:00' }, at(2026, 1, 31, 10), at(2026, 1, 31, 11)],
    ['monthly 30 from 30 January: 30 March', { type: 'monthly', day: 30, time: '09:00' }, at(2026, 1, 30, 10), at(2026, 3, 30, 9)],
    ['monthly 29 in a leap year: 29 February', { type: 'monthly', day: 29, time: '09:00' }, at(2028, 1, 30, 10), at(2028, 2, 29, 9)],
    ['monthly day 0 is the 1st', { type: 'monthly', day: 0, time: '09:00' }, wed10, at(2027, 1, 1, 9)],
    ['monthly without a day is the 1st', { type: 'monthly', time: '09:00' }, wed10, at(2027, 1, 1, 9)],
    ['monthly day 40 is never due', { type: 'monthly', day: 40, time: '09:00' }, wed10, null],
    ['specific tomorrow', { type: 'specific', date: '2026-12-31', time: '08:15' }, wed10, at(2026, 12, 31, 8, 15)],
    ['specific yesterday is never due', { type: 'specific', date: '2026-12-29', time: '08:15' }, wed10, null],
    ['specific without a date', { type: 'specific', time: '08:15' }, wed10, null],
    ['specific on a day that does not exist', { type: 'specific', date: '2027-02-30', time: '08:15' }, wed10, null],
    ['a reminder\'s custom is a one-off', { type: 'custom', date: '2027-01-02', time: '07:00' }, wed10, at(2027, 1, 2, 7)],
    ['manual is never due', { type: 'manual', time: '11:00' }, wed10, null],
    ['a time that is no time', { type: 'daily', time: 'ab:cd' }, wed10, null],
    ['an hour past the day', { type: 'daily', time: '25:00' }, wed10, null],
    ['an unknown type', { type: 'hourly', time: '11:00' }, wed10, null],
  ];
  it.each(cases)('%s', (_name, entry, now, due) => {
    expect(nextDueTime(entry, now)).toBe(due);
  });

  // 8 March 2026 is the spring change in New York: the day has 23 hours.
  const changes = new Date(2026, 2, 7, 12).getTimezoneOffset() !== new Date(2026, 2, 8, 12).getTimezoneOffset();
  it('a daily entry keeps its clock time over a daylight-saving change', () => {
    const due = nextDueTime({ type: 'daily', time: '09:00' }, at(2026, 3, 7, 10))!;
    expect(new Date(due).getHours()).toBe(9);
    expect(due - at(2026, 3, 7, 10)).toBe(changes ? 22 * H : 23 * H);
    // A weekly entry one week on crosses the change too.
    const week = nextDueTime({ type: 'weekly', day: 5, time: '09:00' }, at(2026, 3, 7, 10))!;
    expect(week).toBe(at(2026, 3, 14, 9));
    expect(week - at(2026, 3, 7, 9)).toBe(changes ? 7 * 24 * H - H : 7 * 24 * H);
  });
  it.skipIf(!changes)('a time in the skipped hour runs at the first moment after it', () => {
    const due = nextDueTime({ type: 'daily', time: '02:30' }, at(2026, 3, 7, 10))!;
    expect(due).toBeGreaterThan(at(2026, 3, 8, 1, 59));
    expect(new Date(due).getDate()).toBe(8);
  });

  it('labels the next run of a flow', () => {
    const cfg = (list: DueEntry[]) => JSON.stringify({ executionPlanList: list });
    const now = at(2026, 12, 30, 10);
    expect(nextRunLabel(cfg([{ id: 'a', type: 'daily', time: '09:05' }, { id: 'b', type: 'daily', time: '18:00' }]), now)).toBe('今天 18:00');
    expect(nextRunLabel(cfg([{ id: 'a', type: 'daily', time: '09:05' }]), now)).toBe('明天 09:05');
    expect(nextRunLabel({ executionPlanList: [{ id: 'a', type: 'monthly', day: 15, time: '07:00' }] }, now)).toBe('01/15 07:00');
    expect(nextRunLabel({ executionPlanList: [{ id: 'a', type: 'manual' }] }, now)).toBe(null);
    expect(nextRunLabel('{not json', now)).toBe(null);
  });
});

describe('descriptions', () => {
  it('of schedules and reminders', () => {
    expect(describePlan({ type: 'daily', time: '09:00' })).toBe('每天 09:00 执行');
    expect(describePlan({ type: 'weekly', day: 1, time: '09:00' })).toBe('每周二 09:00 执行');
    expect(describePlan({ type: 'weekly', day: 15, time: '09:00' })).toBe('每周一 09:00 执行');
    expect(describePlan({ type: 'monthly', day: 15, time: '09:00' })).toBe('每月 15 日 09:00 执行');
    expect(describePlan({ type: 'specific', date: '2027-01-02', time: '09:00' })).toBe('2027-01-02 09:00 执行一次');
    expect(describePlan({ type: 'x' })).toBe('未知计划');
    expect(describeReminder({ type: 'weekly', day: 6, time: '12:01', emailNotification: true })).toBe('每周日 12:01 提醒 📧');
    expect(describeReminder({ type: 'custom', date: '2027-01-02', time: '12:01' })).toBe('2027-01-02 12:01 提醒一次');
    expect(describeReminder({ type: 'never' })).toBe('未知提醒');
  });
});

it('an imported flow leaves its owner\'s schedules and reminders behind', () => {
  const cfg = { shortId: 'ab12', executionPlanList: [{ id: 'p' }], reminderConfigList: [{ id: 'r' }], rules: 'x' };
  expect(withoutSchedules(cfg)).toEqual({ shortId: 'ab12', rules: 'x' });
});

describe('schedulers', () => {
  type Flow = ScheduledFlow & { id: string; name: string; flow_config: Record<string, unknown> | string };
  let flows: Flow[];
  let logs: string[];
  const log = {
    info: (tag: string, ...v: unknown[]) => void logs.push(`[${tag}] ${v.join(' ')}`),
    warn: (tag: string, ...v: unknown[]) => void logs.push(`[${tag}] ${v.join(' ')}`),
    error: (tag: string, ...v: unknown[]) => void logs.push(`[${tag}] ${v.join(' ')}`),
  };
  const deps = () => ({ clock: realClock, flows: () => flows, log });
  const plan = (id: string, e: DueEntry) => ({ id, ...e });
  const flow = (id: string, plans: DueEntry[], reminders: DueEntry[] = []): Flow => ({ id, name: `F${id}`, flow_config: { executionPlanList: plans, reminderConfigList: reminders } });

  beforeEach(() => {
    vi.useFakeTimers({ now: at(2026, 12, 30, 8, 59, ) });
    flows = reactive([]) as Flow[];
    logs = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('fires every entry due at the same minute, once, and each again next period', async () => {
    flows.push(flow('a', [plan('p1', { type: 'daily', time: '09:00' })]), flow('b', [plan('p2', { type: 'daily', time: '09:00' }), plan('p3', { type: 'specific', date: '2026-12-30', time: '09:00' })]));
    const fired: string[] = [];
    const s = useExecutionScheduler<Flow>((f, p) => void fired.push(`${f.id}/${p.id}@${new Date(Date.now()).getHours()}`), deps());
    s.start();
    expect(logs).toContain('[Scheduler] ⏱ 下次: "Fa" 2026-12-30 09:00（60秒）');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toEqual(['a/p1@9', 'b/p2@9', 'b/p3@9']);
    expect(logs).toContain('[Scheduler] ⏰ 触发: "Fa" (daily)');
    await vi.advanceTimersByTimeAsync(23 * H);
    expect(fired).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(H);
    expect(fired).toEqual(['a/p1@9', 'b/p2@9', 'b/p3@9', 'a/p1@9', 'b/p2@9']);
    expect(vi.getTimerCount()).toBe(1);
    s.stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(logs).toContain('[Scheduler] 调度器已停止');
    expect(s.isActive.value).toBe(false);
  });

  it('a timer that ran late fires what fell due meanwhile, once each', async () => {
    flows.push(flow('a', [plan('p1', { type: 'daily', time: '09:00' }), plan('p2', { type: 'daily', time: '09:30' })]));
    const fired: string[] = [];
    const s = useExecutionScheduler<Flow>((_f, p) => void fired.push(String(p.id)), deps());
    s.start();
    // The page slept through both: the clock moves on without the timer running.
    vi.setSystemTime(at(2026, 12, 30, 10));
    await vi.advanceTimersByTimeAsync(61_000);
    expect(fired).toEqual(['p1', 'p2']);
    await vi.advanceTimersByTimeAsync(H);
    expect(fired).toEqual(['p1', 'p2']);
    s.stop();
  });

  it('waits at most 24 hours at a time and fires nothing early', async () => {
    flows.push(flow('a', [plan('p', { type: 'specific', date: '2026-12-31', time: '09:59' })]));
    const fired: number[] = [];
    const s = useExecutionScheduler<Flow>(() => void fired.push(Date.now()), deps());
    s.start();
    expect(logs.some((l) => l.includes('下次'))).toBe(false);
    await vi.advanceTimersByTimeAsync(MAX_WAIT_MS);
    expect(fired).toEqual([]);
    expect(logs.some((l) => l.includes('下次'))).toBe(true);
    await vi.advanceTimersByTimeAsync(H - 1);
    expect(fired).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fired).toEqual([at(2026, 12, 31, 9, 59)]);
    // A one-off is gone after firing.
    await vi.advanceTimersByTimeAsync(10 * 24 * H);
    expect(fired).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
    s.stop();
  });

  it('looks again when a list changes inside a flow, without firing a time already past', async () => {
    flows.push(flow('a', []));
    const fired: string[] = [];
    const s = useExecutionScheduler<Flow>((_f, p) => void fired.push(String(p.id)), deps());
    s.start();
    expect(vi.getTimerCount()).toBe(0);
    const list = (flows[0].flow_config as { executionPlanList: DueEntry[] }).executionPlanList;
    list.push(plan('gone', { type: 'daily', time: '08:00' }), plan('soon', { type: 'daily', time: '09:05' }));
    await nextTick();
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(6 * 60_000);
    expect(fired).toEqual(['soon']);
    // Settings stored as text and replaced by a new text are read too.
    flows[0].flow_config = JSON.stringify({ executionPlanList: [plan('text', { type: 'daily', time: '09:10' })] });
    await nextTick();
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(fired).toEqual(['soon', 'text']);
    s.stop();
  });

  it('reminders: skips never, entries without id and unreadable settings, and goes on after a failing handler', async () => {
    flows.push(
      { id: 'bad', name: 'bad', flow_config: '{oops' },
      flow('a', [], [{ type: 'daily', time: '09:00' }, plan('n', { type: 'never', time: '09:00' }), plan('r1', { type: 'custom', date: '2026-12-30', time: '09:00' })]),
      flow('b', [], [plan('r2', { type: 'daily', time: '09:00' })]),
    );
    const fired: string[] = [];
    const s = useReminderScheduler<Flow>((f, r) => {
      fired.push(`${f.id}/${r.id}`);
      if (r.id === 'r1') throw new Error('boom');
    }, deps());
    s.start();
    s.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toEqual(['a/r1', 'b/r2']);
    expect(logs).toContain('[ReminderScheduler] 🔔 触发提醒: "Fb" (daily)');
    s.stop();
    expect(logs).toContain('[ReminderScheduler] 提醒调度器已停止');
    // Stopped: nothing fires; started again, the next period is armed.
    await vi.advanceTimersByTimeAsync(24 * H);
    expect(fired).toHaveLength(2);
    s.start();
    expect(vi.getTimerCount()).toBe(1);
    s.stop();
  });

  it('keys a firing by flow, entry and local due minute', () => {
    expect(firedKey('f', 'e', at(2026, 1, 5, 9, 3))).toBe('f::e::2026-0-5-9-3');
  });
});
