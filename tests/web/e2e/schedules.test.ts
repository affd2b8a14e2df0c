// The main window's schedulers in Chromium against the program: with the main window hidden and
// the page's clock driven by the test, two flows due at the same minute both run (each opens its
// workbench to run at once), a reminder only announces itself, and a day later a one-off due in
// 25 hours fires at its minute and not before.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { followWindows, useProgramAndBrowser, type WindowRecord } from './harness';
import { useProbe } from './probe/serve';

interface Probe {
  db: { initForUser(dir: string): Promise<void>; status: string };
  flows: { upsertFlow(f: Record<string, unknown>): Promise<unknown>; flows: unknown[] };
  notifications: { entries: { title: string; content: string; category: string }[] };
  toasts: { text: string; at: number }[];
  workbenches: { flowId: string; autoRun: boolean; at: number }[];
  background: { start(): void; stop(): void };
}
declare global {
  interface Window {
    __sched: Probe;
  }
}

const env = useProgramAndBrowser();
const probe = useProbe(env, 'schedules.ts', false);
let context: BrowserContext;
let page: Page;
const logs: string[] = [];
const windows: WindowRecord[] = [];
let follow: { stop(): void } | null = null;

// Instants in Shanghai time (no daylight saving), the page's zone.
const cst = (iso: string) => Date.parse(`${iso}+08:00`);
const START = cst('2026-12-30T08:58:00');
// Where the clock stops to be driven by the test (it runs on its own while the page loads).
const PAUSE = cst('2026-12-30T08:58:30');

beforeAll(async () => {
  follow = followWindows(env.ob, (r) => windows.push(r));
  context = await env.browser.newContext({ timezoneId: 'Asia/Shanghai' });
  await probe.serve(context);
  page = await context.newPage();
  page.on('console', (m) => logs.push(m.text()));
  await page.clock.install({ time: START });
  await page.goto(env.ob.page('probe.html', 'main'));
  await page.waitForFunction(() => '__sched' in window);
}, 60_000);
afterAll(async () => {
  await page?.evaluate(() => window.__sched.background.stop()).catch(() => {});
  follow?.stop();
  await context?.close();
});

// Runs the page's timers up to a Shanghai time.
let clockAt = PAUSE;
async function runTo(iso: string) {
  const t = cst(iso);
  await page.clock.runFor(t - clockAt);
  clockAt = t;
}

const fired = () => page.evaluate(() => ({ toasts: [...window.__sched.toasts], workbenches: [...window.__sched.workbenches], notes: window.__sched.notifications.entries.length }));

describe('schedules in a hidden main window', () => {
  it('fires on time: everything due at a minute, nothing early, a one-off 25 h ahead at its minute', { timeout: 120_000 }, async () => {
    const dir = join(env.ob.home, 'sched-user');
    mkdirSync(dir, { recursive: true });
    await page.evaluate(async (d) => {
      const s = window.__sched;
      await s.db.initForUser(d);
      const plans = (list: unknown[], reminders: unknown[] = []) => ({ executionPlanList: list, reminderConfigList: reminders });
      await s.flows.upsertFlow({ id: 'flow-a', name: '日报', flow_config: plans([{ id: 'p1', type: 'daily', time: '09:00' }], [{ id: 'r1', type: 'daily', time: '09:00' }]) });
      await s.flows.upsertFlow({
        id: 'flow-b',
        name: '周报',
        flow_config: JSON.stringify(plans([{ id: 'p2', type: 'daily', time: '09:00', day: 1, date: '2026-12-30' }, { id: 'p3', type: 'specific', time: '10:00', day: 1, date: '2026-12-31' }])),
      });
    }, dir);
    const hidden = await page.evaluate(async () => {
      await window.__ORBITANE__!.core.invoke('plugin:window|hide', { label: 'main' });
      return window.__ORBITANE__!.core.invoke('plugin:window|is_visible', { label: 'main' });
    });
    expect(hidden).toBe(false);
    await page.clock.pauseAt(PAUSE);
    await page.evaluate(() => window.__sched.background.start());
    // The schedulers start 10 s after the background work; the flows are read from the database.
    await runTo('2026-12-30T08:58:41');
    const armed = ['⏱ 下次: "日报" 2026-12-30 09:00', '🔔 下次提醒: "日报" 2026-12-30 09:00'];
    await expect.poll(() => armed.filter((a) => logs.some((l) => l.includes(a))), { timeout: 10_000 }).toEqual(armed);

    await runTo('2026-12-30T08:59:59');
    expect((await fired()).toasts).toEqual([]);
    await runTo('2026-12-30T09:00:01');
    const at9 = cst('2026-12-30T09:00:00');
    await expect.poll(async () => (await fired()).toasts.length, { timeout: 10_000 }).toBe(3);
    const first = await fired();
    expect(first.toasts.map((t) => t.text).sort()).toEqual(['⏰ 每日执行计划触发：周报', '⏰ 每日执行计划触发：日报', '🔔 每日提醒：日报'].sort());
    for (const t of first.toasts) expect(t.at - at9).toBeLessThan(1000);
    // The workbench opens a second later, set to run at once; the reminder opens none. That second
    // counts from the end of the announcement (the system notification is a call to the program):
    // the clock moves on once every entry is in the centre, so the opening is set by then.
    await expect.poll(async () => (await fired()).notes, { timeout: 10_000 }).toBe(3);
    await runTo('2026-12-30T09:00:02.500');
    await expect.poll(async () => (await fired()).workbenches.length, { timeout: 10_000 }).toBe(2);
    const benches = (await fired()).workbenches;
    expect(benches.map((w) => [w.flowId, w.autoRun]).sort()).toEqual([['flow-a', true], ['flow-b', true]]);
    for (const w of benches) expect(w.at - at9).toBeGreaterThanOrEqual(1000);
    await expect.poll(() => windows.some((r) => r.state === 'created' && r.label.startsWith('workbench')), { timeout: 10_000 }).toBe(true);
    expect(await page.evaluate(() => window.__sched.notifications.entries.map((e) => `${e.title}|${e.category}|${e.content.split('\n')[0]}`).sort())).toEqual(
      ['周报|plan_or_reminder|执行计划触发', '日报|plan_or_reminder|执行计划触发', '日报|plan_or_reminder|提醒触发'].sort(),
    );

    // A day on: the daily entries fire again at 09:00, the one-off at 10:00, none of them before.
    await runTo('2026-12-31T08:59:59');
    expect((await fired()).toasts).toHaveLength(3);
    await runTo('2026-12-31T09:00:01');
    await expect.poll(async () => (await fired()).toasts.length, { timeout: 10_000 }).toBe(6);
    await runTo('2026-12-31T09:59:59');
    expect((await fired()).toasts).toHaveLength(6);
    await runTo('2026-12-31T10:00:01');
    await expect.poll(async () => (await fired()).toasts.length, { timeout: 10_000 }).toBe(7);
    const last = (await fired()).toasts[6];
    expect(last.text).toBe('⏰ 定时执行计划触发：周报');
    expect(last.at - cst('2026-12-31T10:00:00')).toBeLessThan(1000);
  });
});
