// The interaction broker: one answer per question (submit, cancel, time-out, reset), questions
// queued first-in first-out in both modes, and popup mode with its exchange, whose lost popup,
// silent popup or failed forward never holds the run.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createInteractionBroker, type BrokerDeps } from '../../../web/workbench/interaction/broker';
import { HMI_POPUP_REQUEST, HMI_POPUP_RESPONSE, defaultPayload, type PopupRequest } from '../../../web/workbench/interaction/types';

// Window events between this window and a pretend popup, plus the popup's end.
function popupBus() {
  const handlers = new Map<string, Set<(e: { payload: unknown }) => void>>();
  const sent: { at: number; req: PopupRequest }[] = [];
  let gone: (() => void)[] = [];
  const deps: BrokerDeps = {
    emit: async (event, payload) => {
      if (event === HMI_POPUP_REQUEST) sent.push({ at: Date.now(), req: payload as PopupRequest });
      for (const h of handlers.get(event) ?? []) h({ payload });
    },
    listen: async (event, h) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => handlers.get(event)!.delete(h);
    },
    ensurePopup: vi.fn(async () => {}),
    onPopupGone: async (h) => {
      gone.push(h);
      return () => (gone = gone.filter((g) => g !== h));
    },
  };
  const answer = (requestId: string, submitted: boolean, payload: Record<string, unknown> = {}) =>
    deps.emit(HMI_POPUP_RESPONSE, { requestId, submitted, result: submitted ? { requestId, type: 'form', submitted, payload, submittedAt: 1 } : undefined });
  return { deps, sent, answer, closePopup: () => [...gone].forEach((g) => g()), listeners: () => handlers.get(HMI_POPUP_RESPONSE)?.size ?? 0 };
}

function broker(deps: Partial<BrokerDeps> = {}) {
  const bus = popupBus();
  const store = createInteractionBroker({ ...bus.deps, ...deps })();
  return { store, bus };
}

beforeEach(() => {
  setActivePinia(createPinia());
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => vi.useRealTimers());

describe('interaction broker in its own window', () => {
  it('builds the request with its defaults and answers a submit, which goes into the history', async () => {
    const { store } = broker();
    const p = store.requestInteraction('form', { fields: [] }, { title: '填写', nodeId: 'n1' });
    expect(store.isActive).toBe(true);
    expect(store.currentType).toBe('form');
    expect(store.currentInteraction).toMatchObject({ title: '填写', nodeId: 'n1', cancellable: true, timeout: 0, createdAt: 1_000_000 });
    store.submitInteraction({ name: 'x' });
    const r = await p;
    expect(r).toMatchObject({ submitted: true, type: 'form', payload: { name: 'x' }, requestId: store.interactionHistory[0].requestId });
    expect(store.isActive).toBe(false);
    expect(store.interactionHistory).toHaveLength(1);
  });

  it('a time-out gives the default answer and no history; cancel and confirm of a judgment', async () => {
    const { store } = broker();
    const timed = store.requestInteraction('data', {}, { title: 't', timeout: 1000 });
    await vi.advanceTimersByTimeAsync(999);
    expect(store.isActive).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await timed).toMatchObject({ submitted: false, payload: defaultPayload('data') });
    const no = store.requestInteraction('judgment', {}, { title: 'j' });
    store.cancelInteraction('用户关闭了交互弹窗');
    expect(await no).toMatchObject({ submitted: false, payload: { result: false } });
    const yes = store.requestInteraction('judgment', {}, { title: 'j' });
    store.submitInteraction({ result: true });
    expect(await yes).toMatchObject({ submitted: true, payload: { result: true } });
    expect(store.interactionHistory.map((r) => r.type)).toEqual(['judgment']);
  });

  it('questions asked while one is open wait their turn, first in first out', async () => {
    const { store } = broker();
    const order: string[] = [];
    const a = store.requestInteraction('display', {}, { title: 'a' }).then((r) => order.push(`a:${r.submitted}`));
    const b = store.requestInteraction('judgment', {}, { title: 'b', timeout: 500 }).then((r) => order.push(`b:${r.submitted}`));
    const c = store.requestInteraction('selection', {}, { title: 'c' }).then((r) => order.push(`c:${r.submitted}`));
    expect(store.currentInteraction?.title).toBe('a');
    // The waiting question's time limit starts when it opens, not when it was asked.
    await vi.advanceTimersByTimeAsync(2000);
    store.submitInteraction({ action: 'acknowledge', duration: 5 });
    await Promise.resolve();
    expect(store.currentInteraction?.title).toBe('b');
    await vi.advanceTimersByTimeAsync(500);
    expect(store.currentInteraction?.title).toBe('c');
    store.submitInteraction({ selected: ['x'], mode: 'single' });
    await Promise.all([a, b, c]);
    expect(order).toEqual(['a:true', 'b:false', 'c:true']);
  });

  it('a non-cancellable question ignores cancel and reset; reset cancels the rest and clears the history', async () => {
    const { store } = broker();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const fixed = store.requestInteraction('judgment', {}, { title: 'f', cancellable: false });
    const waiting = store.requestInteraction('form', {}, { title: 'w' });
    store.cancelInteraction();
    store.reset();
    expect(store.currentInteraction?.title).toBe('f');
    expect(await waiting).toMatchObject({ submitted: false, payload: {} });
    store.submitInteraction({ result: true });
    expect((await fixed).submitted).toBe(true);
    const open = store.requestInteraction('chat', {}, { title: 'c' });
    store.reset();
    expect(await open).toMatchObject({ submitted: false, payload: { messages: [], totalTurns: 0, completedByUser: false } });
    expect(store.interactionHistory).toEqual([]);
    const logged = [...info.mock.calls, ...(console.log as unknown as { mock: { calls: unknown[][] } }).mock.calls].map((c) => c.join(' '));
    expect(logged.some((l) => l.includes('交互已取消: c (工作流执行结束，强制清理)'))).toBe(true);
  });

  it('submit and cancel with nothing open change nothing; the popup count never goes below 0', () => {
    const { store } = broker();
    store.submitInteraction({});
    store.cancelInteraction();
    store.disablePopupMode();
    expect(store.popupRefCount).toBe(0);
    store.enablePopupMode();
    store.enablePopupMode();
    store.disablePopupMode();
    expect(store.isPopupMode).toBe(true);
    store.disablePopupMode();
    expect(store.isPopupMode).toBe(false);
  });
});

describe('interaction broker in popup mode', () => {
  it('forwards after the popup settles; the second question reaches it 300 ms after the first is answered', async () => {
    const { store, bus } = broker();
    store.enablePopupMode();
    const first = store.requestInteraction('form', { fields: [] }, { title: '1', timeout: 0 });
    const second = store.requestInteraction('judgment', {}, { title: '2' });
    await vi.advanceTimersByTimeAsync(499);
    expect(bus.sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bus.sent).toHaveLength(1);
    expect(bus.sent[0].req).not.toHaveProperty('createdAt');
    expect(bus.sent[0].req).toMatchObject({ title: '1', type: 'form', cancellable: true, timeout: 0, config: { fields: [] } });
    // A late answer to another question completes nothing.
    await bus.answer('someone-else', true, { a: 1 });
    await bus.answer(bus.sent[0].req.id, true, { name: 'v' });
    const r1 = await first;
    expect(r1).toMatchObject({ submitted: true, payload: { name: 'v' }, requestId: bus.sent[0].req.id });
    const answeredAt = Date.now();
    await vi.advanceTimersByTimeAsync(300 + 500);
    expect(bus.sent).toHaveLength(2);
    expect(bus.sent[1].at - answeredAt).toBe(800); // 300 ms gap, then the popup's 500 ms settle
    await bus.answer(bus.sent[1].req.id, false);
    expect(await second).toMatchObject({ submitted: false, payload: { result: false } });
    expect(store.interactionHistory).toHaveLength(1);
    expect(bus.listeners()).toBe(0);
  });

  it('a popup that closes or stays silent answers with the default, and the next question still goes', async () => {
    const { store, bus } = broker({ popupGraceMs: 2000 });
    store.enablePopupMode();
    const lost = store.requestInteraction('form', {}, { title: 'lost' });
    const silent = store.requestInteraction('selection', {}, { title: 'silent', timeout: 1000 });
    await vi.advanceTimersByTimeAsync(500);
    bus.closePopup();
    expect(await lost).toMatchObject({ submitted: false, payload: {} });
    await vi.advanceTimersByTimeAsync(800);
    expect(bus.sent.map((s) => s.req.title)).toEqual(['lost', 'silent']);
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.isActive).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await silent).toMatchObject({ submitted: false, payload: { selected: [], mode: 'single' } });
    expect(store.isActive).toBe(false);
    expect(store.interactionHistory).toEqual([]);
  });

  it('a failed forward rejects a direct question, answers a queued one with its default, and blocks nothing', async () => {
    const ensurePopup = vi.fn().mockRejectedValue(new Error('window cannot be created'));
    const { store } = broker({ ensurePopup });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    store.enablePopupMode();
    const direct = store.requestInteraction('form', {}, { title: 'd' });
    const queued = store.requestInteraction('data', {}, { title: 'q' });
    await expect(direct).rejects.toThrow('window cannot be created');
    await vi.advanceTimersByTimeAsync(300);
    expect(await queued).toMatchObject({ submitted: false, payload: { data_type: 'raw_text', content: '' } });
    expect(store.isActive).toBe(false);
    store.disablePopupMode();
    const local = store.requestInteraction('display', {}, { title: 'l' });
    store.submitInteraction({ action: 'acknowledge', duration: 1 });
    expect((await local).submitted).toBe(true);
  });
});
