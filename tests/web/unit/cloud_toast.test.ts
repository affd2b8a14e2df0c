// The cloud notification toast of the main window, on the page clock.
import { describe, expect, it } from 'vitest';
import { CloudToast, type CloudNotice } from '../../../web/windows/main/cloud_toast';
import { ManualClock, RecordingLog } from './support/memory_desktop';

function setup(list: CloudNotice[]) {
  const clock = new ManualClock();
  const calls: string[] = [];
  let active = true;
  let focus: (() => void) | null = null;
  let fetches = 0;
  const toast = new CloudToast({
    clock,
    log: new RecordingLog(),
    active: () => active,
    loadCloudNotifications: async () => {
      fetches++;
      return list;
    },
    markAsRead: async (id) => {
      calls.push(`read(${id})`);
      const n = list.find((x) => x.id === id);
      if (n) n.isRead = true;
    },
    lightBell: () => calls.push('bell'),
    openUrl: async (u) => void calls.push(`url(${u})`),
    openRunHistory: async (f) => calls.push(`history(${f})`),
    onFocus: (run) => {
      focus = run;
      return () => (focus = null);
    },
  });
  return { clock, calls, toast, fetches: () => fetches, focus: () => focus?.(), setActive: (a: boolean) => (active = a) };
}

const notice = (id: string, level = 'warning', action?: CloudNotice['action']): CloudNotice => ({ id, title: id, message: '', level, isRead: false, action });

describe('cloud notification toast', () => {
  it('shows each unread notice once, skips plain information, closes itself after 15 s', async () => {
    const s = setup([notice('i1', 'info'), notice('w1'), notice('w2', 'error')]);
    s.toast.start();
    await s.clock.advance(0);
    expect(s.toast.current?.id).toBe('w1');
    await s.clock.advance(14_000);
    expect([s.toast.current?.id, s.toast.remaining]).toEqual(['w1', 1]);
    await s.clock.advance(1000);
    expect(s.toast.current).toBeNull();
    await s.clock.advance(500);
    expect(s.toast.current?.id).toBe('w2');
    s.toast.dismiss();
    expect(s.calls).toEqual(['bell']);
    await s.clock.advance(60_000);
    expect(s.toast.current).toBeNull();
    const before = s.fetches();
    s.focus();
    await s.clock.advance(0);
    expect(s.fetches()).toBe(before + 1);
  });

  it('the action marks the notice read and performs it 300 ms later; web addresses only', async () => {
    const s = setup([notice('a', 'warning', { type: 'open_url', label: '前往查看', payload: 'https://example.invalid/n' }), notice('b', 'warning', { type: 'open_log', payload: 'flow-1' }), notice('c', 'warning', { type: 'open_url', payload: 'file:///etc/passwd' })]);
    s.toast.start();
    await s.clock.advance(0);
    await s.toast.act();
    expect(s.calls).toEqual(['read(a)']);
    await s.clock.advance(300);
    expect(s.calls).toEqual(['read(a)', 'url(https://example.invalid/n)']);
    await s.clock.advance(200);
    await s.toast.act();
    await s.clock.advance(500);
    await s.toast.act();
    await s.clock.advance(500);
    expect(s.calls).toEqual(['read(a)', 'url(https://example.invalid/n)', 'read(b)', 'history(flow-1)', 'read(c)']);
  });

  it('a sign-out stops the polling and hides the toast', async () => {
    const s = setup([notice('w1'), notice('w2')]);
    s.toast.start();
    await s.clock.advance(0);
    s.setActive(false);
    s.toast.stop();
    expect(s.toast.current).toBeNull();
    const n = s.fetches();
    await s.clock.advance(60_000);
    expect([s.fetches(), s.toast.current]).toEqual([n, null]);
  });
});
