// The window manager over the in-memory desktop, with the page clock moved forward by the test.
import { beforeEach, describe, expect, it } from 'vitest';
import { WindowManager } from '../../../web/shell/windows/manager';
import { kitePopupPosition } from '../../../web/shell/windows/popup_position';
import { minimizeAction, roleOf } from '../../../web/shell/windows/policy';
import type { Monitor } from '../../../web/shell/windows/host';
import { ManualClock, MemoryDesktop, RecordingLog, settle } from './support/memory_desktop';

let clock: ManualClock;
let desk: MemoryDesktop;
let log: RecordingLog;

function managerFor(label: string): WindowManager {
  return new WindowManager({ label, host: desk.hostFor(label), events: desk.eventsFor(label), clock, storage: desk.storageFor(), log });
}

const pooled = (prefix: string) => desk.labels().filter((l) => l.startsWith(prefix));

beforeEach(() => {
  clock = new ManualClock();
  desk = new MemoryDesktop(clock);
  log = new RecordingLog();
});

describe('window policy', () => {
  it('gives each window its role and its fate when main goes to the tray', () => {
    const cases: [string, boolean, string, string][] = [
      ['main', false, 'main', 'keep'],
      ['tray', false, 'tray', 'keep'],
      ['login', false, 'unknown', 'keep'],
      ['onboarding', false, 'unknown', 'keep'],
      ['aichat', false, 'single', 'keep'],
      ['aichat', true, 'single', 'hide'],
      ['hmi-popup', false, 'single', 'keep'],
      ['hmi-popup', true, 'single', 'close'],
      ['loftchat', true, 'single', 'keep'],
      ['kitepopup', true, 'single', 'keep'],
      ['workbench-prewarm-1-abcd', false, 'pooled', 'keep'],
      ['workbench-prewarm-1-abcd', true, 'pooled', 'close'],
      ['flow-editor-prewarm-1-abcd', true, 'pooled', 'close'],
      ['workbench-0123abcd', false, 'task', 'close'],
      ['flow-editor-new-1700000000000', false, 'task', 'close'],
      ['hmi-designer-12345678', false, 'unknown', 'close'],
      ['knowledge-graph-12345678', false, 'unknown', 'close'],
      ['applet-1700000000000', false, 'unknown', 'close'],
    ];
    for (const [label, used, role, action] of cases) {
      expect(roleOf(label), label).toBe(role);
      expect(minimizeAction(label, used), `${label} used=${used}`).toBe(action);
    }
  });
});

describe('pointer popup position', () => {
  const mon = (x: number, y: number, w: number, h: number, s: number): Monitor => ({ position: { x, y }, size: { width: w, height: h }, scaleFactor: s });
  // Left: 1920×1080 at 1.0; right: a 3840×2160 panel at 2.0 beside it (physical pixels).
  const left = mon(0, 0, 1920, 1080, 1);
  const right = mon(1920, 0, 3840, 2160, 2);
  const place = { monitors: [left, right], current: left, screen: { width: 1920, height: 1080 } };

  it('places the popup beside the element on the monitor that holds its centre', () => {
    const cases: [string, unknown, { x: number; y: number }][] = [
      ['right of the element', [100, 100, 200, 50], { x: 312, y: 100 }],
      ['flipped left at the right edge', [1700, 100, 100, 50], { x: 1700 - 312, y: 100 }],
      ['below when neither side fits', [10, 100, 1900, 40], { x: 810, y: 152 }],
      ['kept above the bottom', [100, 1000, 50, 40], { x: 162, y: 1080 - 212 }],
      // Centre at physical (2920, 1100) is on the right monitor: divided by 2 there.
      ['scaled monitor', [2900, 1000, 40, 200], { x: 1470 + 12, y: 500 }],
      ['scaled, flipped left', [5600, 200, 100, 100], { x: 2800 - 312, y: 100 }],
      ['scaled, kept above its bottom', [3000, 2100, 50, 40], { x: 1525 + 12, y: 1080 - 212 }],
      // No monitor holds the centre: the current one, unscaled.
      ['off every monitor', [-500, 100, 100, 50], { x: -388, y: 100 }],
    ];
    for (const [name, bounds, want] of cases) expect(kitePopupPosition(bounds, null, place), name).toEqual(want);
  });

  it('uses a given rectangle against the whole screen, else the screen centre', () => {
    expect(kitePopupPosition(undefined, { left: 1800, right: 1900, top: 1000, bottom: 1050 }, place)).toEqual({ x: 1488, y: 868 });
    expect(kitePopupPosition(['a', 1, 2, 3], null, place)).toEqual({ x: 810, y: 340 });
    expect(kitePopupPosition(undefined, { left: 1 }, place)).toEqual({ x: 810, y: 340 });
  });
});

describe('pools', () => {
  it('fills a pool hidden and out of the taskbar, each window once it reported ready', async () => {
    const wm = managerFor('main');
    const done = wm.precreate('workbench');
    await clock.advance(2000);
    await done;
    const labels = pooled('workbench-prewarm-');
    expect(labels).toHaveLength(2);
    for (const l of labels) {
      expect(l).toMatch(/^workbench-prewarm-\d{13}-[0-9a-z]{4}$/);
      expect(wm.registry.get(l)).toBe('workbench');
      const w = desk.windows.get(l)!;
      expect([w.visible, w.skipTaskbar, w.spec.url]).toEqual([false, true, 'workbench.html?preWarm=1']);
    }
  });

  it('closes a pre-created window that never reports ready at its deadline', async () => {
    desk.page = () => ({ readyAfter: null });
    const wm = managerFor('main');
    const done = wm.precreate('flow-editor');
    await clock.advance(14_900);
    expect(pooled('flow-editor-prewarm-')).toHaveLength(1);
    await clock.advance(200);
    await done;
    expect(pooled('flow-editor-prewarm-')).toEqual([]);
    expect(wm.registry.size).toBe(0);
    expect(log.has('warn', 'did not report ready within 15 s')).toBe(true);
  });

  it('closes the half-made window when creation fails', async () => {
    desk.failCreate.add('aichat');
    const wm = managerFor('main');
    const done = wm.precreate('aichat');
    await clock.advance(16_000);
    await done;
    expect(wm.registry.size).toBe(0);
    expect(log.has('error', 'creating aichat failed')).toBe(true);
  });

  it('hands out a pooled workbench, refills at once and after use, never above its size', async () => {
    const wm = managerFor('main');
    void wm.precreate('workbench');
    await clock.advance(2000);
    const first = await Promise.all([wm.open('workbench', { id: 'flow-aaaaaaaaaa', autoRun: true }), clock.advance(200)]).then(([l]) => l);
    expect(first).toMatch(/^workbench-prewarm-/);
    expect(wm.used.has(first!)).toBe(true);
    expect(wm.workbenchMap.get('flow-aaaaaaaaaa')).toBe(first);
    const w = desk.windows.get(first!)!;
    expect([w.visible, w.focused, w.skipTaskbar]).toEqual([true, true, false]);
    expect(JSON.parse(desk.storage.get(`orbitane_prewarm_payload_${first}`)!)).toEqual({ flowId: 'flow-aaaaaaaaaa', autoRun: true, showHistory: false, targetLabel: first });
    expect(desk.sent.find((s) => s.event === 'activate-workbench')?.to).toBe(first);
    expect(desk.visible('main')).toBe(false);

    // The second flow takes the last pooled one; both refills together bring the pool back to two.
    const second = await Promise.all([wm.open('workbench', { id: 'flow-bbbbbbbbbb' }), clock.advance(200)]).then(([l]) => l);
    expect(second).toMatch(/^workbench-prewarm-/);
    expect(second).not.toBe(first);
    for (let i = 0; i < 20; i++) {
      await clock.advance(500);
      expect(wm.registeredCount('workbench')).toBeLessThanOrEqual(2);
    }
    expect(wm.registeredCount('workbench')).toBe(2);
    // Two concurrent fills create too many: the surplus is closed.
    desk.destroy(pooled('workbench-prewarm-').filter((l) => !wm.used.has(l))[0]);
    await clock.advance(0);
    const fills = Promise.all([wm.precreate('workbench'), wm.precreate('workbench')]);
    await clock.advance(3000);
    await fills;
    expect(wm.registeredCount('workbench')).toBe(2);
    expect(pooled('workbench-prewarm-').filter((l) => !wm.used.has(l))).toHaveLength(2);
    expect(log.has('info', 'closing the surplus pre-created window')).toBe(true);
  });

  it('the health check replaces pre-created windows that are gone', async () => {
    const wm = managerFor('main');
    void wm.precreate('hmi-popup');
    await clock.advance(1000);
    expect(wm.registry.has('hmi-popup')).toBe(true);
    // Gone without its destruction reaching this page.
    desk.windows.delete('hmi-popup');
    wm.startPreWarmHealthCheck();
    await clock.advance(5 * 60_000 + 2000);
    expect(log.has('warn', 'pre-created window hmi-popup is gone')).toBe(true);
    expect(desk.windows.has('hmi-popup')).toBe(true);
    expect(wm.registry.has('hmi-popup')).toBe(true);
    wm.stopPreWarmHealthCheck();
  });
});

describe('opening', () => {
  it('opens the same flow once within ten seconds, cold or pooled', async () => {
    const wm = managerFor('main');
    const [a, b] = await Promise.all([wm.open('workbench', { id: '0123456789ab' }), wm.open('workbench', { id: '0123456789ab' }), clock.advance(100)]);
    expect([a, b]).toEqual(['workbench-01234567', 'workbench-01234567']);
    await clock.advance(5000);
    expect(await Promise.all([wm.open('workbench', { id: '0123456789ab' }), clock.advance(100)]).then(([l]) => l)).toBe('workbench-01234567');
    expect(desk.created.filter((l) => l.startsWith('workbench-'))).toEqual(['workbench-01234567']);
    expect(desk.windows.get('workbench-01234567')!.spec.url).toBe('workbench.html?flowId=0123456789ab');
  });

  it('a second identifier sharing the first eight characters gets a window of its own', async () => {
    const open = async (f: () => Promise<string | null>) => (await Promise.all([f(), clock.advance(100)]))[0];
    const wm = managerFor('main');
    const cases: [string, (id: string) => Promise<string | null>, string][] = [
      ['workbench', (id) => wm.open('workbench', { id }), 'flowId'],
      ['flow-editor', (id) => wm.open('flow-editor', { id }), 'flowId'],
      ['hmi-designer', (id) => wm.open('hmi-designer', { id }), 'taskId'],
      ['knowledge-graph', (id) => wm.open('knowledge-graph', { id }), 'projectId'],
    ];
    for (const [kind, openFor, param] of cases) {
      const [short, whole] = [`${kind}-01234567`, `${kind}-01234567bbbb`];
      expect(await open(() => openFor('01234567aaaa')), kind).toBe(short);
      expect(await open(() => openFor('01234567bbbb')), kind).toBe(whole);
      expect(new URLSearchParams(desk.windows.get(whole)!.spec.url.split('?')[1]).get(param), kind).toBe('01234567bbbb');
      // Past the locks, each identifier finds its own window again.
      await clock.advance(11_000);
      expect([await open(() => openFor('01234567aaaa')), await open(() => openFor('01234567bbbb'))], kind).toEqual([short, whole]);
    }
    // The owners live in the storage every window shares: a child window's manager sees them.
    const child = managerFor('aichat');
    expect(await open(() => child.open('hmi-designer', { id: '01234567bbbb' }))).toBe('hmi-designer-01234567bbbb');
    // A short label held by a window whose owner nobody noted is not taken for this identifier's.
    desk.windows.set('script-designer-01234567', { ...desk.windows.get('tray')!, label: 'script-designer-01234567' });
    expect(await open(() => wm.open('script-designer', { id: '01234567cccc' }))).toBe('script-designer-01234567cccc');
    expect(desk.created.filter((l) => l.includes('01234567'))).toHaveLength(9);
  });

  it('opens every row of the catalogue it may make by its kind, and refuses the shell\'s own and the mini-app\'s', async () => {
    const wm = managerFor('main');
    const open = async (kind: Parameters<WindowManager['open']>[0], req = {}) => (await Promise.all([wm.open(kind, req), clock.advance(100)]))[0];
    for (const kind of ['index', 'tray', 'applet'] as const) expect(await open(kind), kind).toBe(null);
    expect(log.has('error', 'a tray window is not opened by the window manager')).toBe(true);
    expect(await open('hmi-designer', { id: 'task-1234567', initData: '{"a":1}' })).toBe('hmi-designer-task-123');
    expect(desk.storageFor().getItem('designer-init-task-1234567')).toBe('{"a":1}');
    expect(await open('onboarding')).toBe('onboarding');
    expect(await open('flow-editor')).toMatch(/^flow-editor-new-\d+$/);
  });

  it('shows a window that did not show itself within ten seconds', async () => {
    desk.page = () => ({ showAfter: null });
    const wm = managerFor('main');
    void wm.open('flow-editor', { id: 'feedfacecafe' });
    await clock.advance(9_900);
    expect(desk.visible('flow-editor-feedface')).toBe(false);
    await clock.advance(200);
    expect(desk.visible('flow-editor-feedface')).toBe(true);
    expect(log.has('warn', 'did not show itself within 10 s')).toBe(true);
  });

  it('a new flow editor gets a label of its time', async () => {
    const wm = managerFor('main');
    const t = clock.now();
    const label = await Promise.all([wm.open('flow-editor'), clock.advance(100)]).then(([l]) => l);
    expect(label).toBe(`flow-editor-new-${t}`);
    expect(desk.windows.get(label!)!.spec.url).toBe('flow-editor.html');
  });
});

describe('exclusive windows', () => {
  async function open(wm: WindowManager, flow: string): Promise<string> {
    const [l] = await Promise.all([wm.open('workbench', { id: flow }), clock.advance(500)]);
    return l!;
  }

  it('brings main back when the last exclusive window closes, not while the assistant is visible', async () => {
    const wm = managerFor('main');
    await wm.initGlobalExclusiveWindowWatcher();
    const a = await open(wm, 'aaaaaaaaaaaa');
    const b = await open(wm, 'bbbbbbbbbbbb');
    expect(desk.visible('main')).toBe(false);
    expect([...wm.exclusive].sort()).toEqual([a, b]);
    desk.destroy(a);
    await clock.advance(100);
    expect(desk.visible('main')).toBe(false);
    await Promise.all([wm.open('aichat'), clock.advance(500)]);
    desk.destroy(b);
    await clock.advance(100);
    expect(desk.visible('main')).toBe(false);
    expect(wm.workbenchMap.size).toBe(0);
    expect(wm.isLocked('workbench-bbbbbbbbbbbb')).toBe(false);
    desk.destroy('aichat');
    await clock.advance(100);
    expect([desk.visible('main'), desk.windows.get('main')!.focused]).toEqual([true, true]);
  });

  it('a hand-over keeps main hidden for the next closing only', async () => {
    const wm = managerFor('main');
    await wm.initGlobalExclusiveWindowWatcher();
    const a = await open(wm, 'aaaaaaaaaaaa');
    wm.suppressMainRestoreOnce(a);
    desk.destroy(a);
    await clock.advance(100);
    expect(desk.visible('main')).toBe(false);
    // Expired hand-overs do not hold.
    const b = await open(wm, 'bbbbbbbbbbbb');
    wm.suppressMainRestoreOnce(b, 1000);
    await clock.advance(2000);
    desk.destroy(b);
    await clock.advance(100);
    expect(desk.visible('main')).toBe(true);
  });
});

describe('open proxy', () => {
  it('a child window asks main, which opens the window in its own bookkeeping', async () => {
    const main = managerFor('main');
    await main.initGlobalExclusiveWindowWatcher();
    desk.windows.set('flow-editor-11111111', { ...desk.windows.get('tray')!, label: 'flow-editor-11111111', visible: true });
    const editor = managerFor('flow-editor-11111111');
    const [label] = await Promise.all([editor.open('workbench', { id: '2222222222', showHistory: true }), clock.advance(500)]);
    expect(label).toBe('workbench-22222222');
    expect(main.workbenchMap.get('2222222222')).toBe('workbench-22222222');
    expect(editor.workbenchMap.size).toBe(0);
    const req = desk.sent.find((s) => s.event === 'orbitane:managed-window-open-request')!;
    expect(req.to).toBe('main');
    expect(req.payload).toMatchObject({ kind: 'workbench', flowId: '2222222222', showHistory: true, requesterLabel: 'flow-editor-11111111' });
    expect((req.payload as { requestId: string }).requestId).toMatch(/^workbench-\d{13}-[0-9a-z]{6}$/);
    expect(desk.listenerCount(`orbitane:managed-window-open-response:${(req.payload as { requestId: string }).requestId}`)).toBe(0);
  });

  it('opens the window itself when main is silent for ten seconds or refuses', async () => {
    const editor = managerFor('flow-editor-11111111');
    const pending = editor.open('workbench', { id: '3333333333' });
    await clock.advance(9_900);
    expect(desk.windows.has('workbench-33333333')).toBe(false);
    await clock.advance(500);
    expect(await pending).toBe('workbench-33333333');
    expect(editor.workbenchMap.get('3333333333')).toBe('workbench-33333333');
    expect(log.has('warn', 'main did not answer')).toBe(true);
  });

  it('main answers an unknown kind with its error', async () => {
    const main = managerFor('main');
    await main.initGlobalExclusiveWindowWatcher();
    const child = desk.eventsFor('aichat');
    const answers: unknown[] = [];
    await child.listen('orbitane:managed-window-open-response:x1', (p) => answers.push(p));
    await child.emitTo('main', 'orbitane:managed-window-open-request', { kind: 'hmi', requestId: 'x1', requesterLabel: 'aichat' });
    await clock.advance(100);
    expect(answers).toEqual([{ requestId: 'x1', error: '不支持的窗口打开请求: hmi' }]);
  });
});

describe('main to the tray and the clean-ups', () => {
  it('keeps, hides and closes every other window per its policy', async () => {
    const wm = managerFor('main');
    await wm.initGlobalExclusiveWindowWatcher();
    void wm.precreate('workbench');
    void wm.precreate('aichat');
    void wm.precreate('loftchat');
    void wm.precreate('kitepopup');
    await clock.advance(3000);
    const [used] = await Promise.all([wm.open('workbench', { id: 'aaaaaaaaaaaa' }), clock.advance(500)]);
    await Promise.all([wm.open('aichat'), wm.open('hmi-designer', { id: 't-12345678', initData: '{"a":1}' }), wm.open('knowledge-graph', { id: 'p-1234567' }), clock.advance(500)]);
    desk.windows.get('loftchat')!.visible = true;
    expect(desk.storage.get('designer-init-t-12345678')).toBe('{"a":1}');
    desk.windows.get('main')!.visible = true;
    const unused = pooled('workbench-prewarm-').filter((l) => l !== used);
    expect(unused.length).toBeGreaterThan(0);

    await wm.handleAppMinimize('main');
    await clock.advance(100);
    expect(desk.windows.has(used!)).toBe(false);
    expect(desk.windows.has('hmi-designer-t-123456')).toBe(false);
    expect(desk.windows.has('knowledge-graph-p-123456')).toBe(false);
    for (const l of ['main', 'tray', 'aichat', 'loftchat', 'kitepopup', ...unused]) expect(desk.windows.has(l), l).toBe(true);
    expect(desk.visible('loftchat')).toBe(true);
    // Closing the exclusive windows did not bring main back while it goes to the tray.
    expect(desk.visible('main')).toBe(true);
    expect(wm.workbenchMap.size).toBe(0);
    expect(wm.isLocked('workbench-aaaaaaaaaaaa')).toBe(false);
  });

  it('sign-out closes every child window, keeps the system windows and refills nothing', async () => {
    const wm = managerFor('main');
    await wm.initGlobalExclusiveWindowWatcher();
    void wm.precreate('workbench');
    await clock.advance(400);
    desk.windows.set('login', { ...desk.windows.get('tray')!, label: 'login' });
    desk.windows.set('onboarding', { ...desk.windows.get('tray')!, label: 'onboarding' });
    await wm.closeAllChildWindowsOnLogout();
    await clock.advance(20_000);
    expect(desk.labels().sort()).toEqual(['login', 'main', 'onboarding', 'tray']);
    expect([wm.registry.size, wm.used.size, wm.exclusive.size]).toEqual([0, 0, 0]);
  });
});

describe('chat bubble and pointer popup', () => {
  it('the bubble gets its context and voice once it reported ready', async () => {
    desk.page = (label) => ({ showAfter: 100, readyAfter: label === 'loftchat' ? 300 : null });
    const wm = managerFor('main');
    const bubble = desk.eventsFor('loftchat');
    const got: unknown[] = [];
    const opened = wm.open('loftchat', { context: { text: 'hi' }, voice: true });
    await clock.advance(300);
    await bubble.listen('loftchat-set-context', (p) => got.push(p));
    await bubble.listen('loftchat-trigger-voice', (p) => got.push(p));
    await bubble.emit('loftchat-app-ready', {});
    await clock.advance(10);
    expect(await opened).toBe('loftchat');
    expect(got).toEqual([{ text: 'hi' }, { timestamp: clock.now() - 10 }]);
    expect(desk.windows.get('loftchat')!.spec).toMatchObject({ x: 726, y: 784, width: 468, height: 248, alwaysOnTop: true, skipTaskbar: true });
  });

  it('an open popup is sent its new context; a new one gets it 1.5 s after creation', async () => {
    const wm = managerFor('main');
    const popup = desk.eventsFor('kitepopup');
    const got: unknown[] = [];
    const record = { name: 'OK', bounding_rectangle: [100, 100, 200, 50] };
    void wm.open('kite-popup', { rect: null, record });
    await clock.advance(100);
    await popup.listen('kitepopup-set-context', (p) => got.push(p));
    expect(desk.windows.get('kitepopup')!.spec).toMatchObject({ x: 312, y: 100, width: 300, height: 400 });
    await clock.advance(1300);
    expect(got).toEqual([]);
    await clock.advance(200);
    expect(got).toEqual([{ ...record, _targetX: 312, _targetY: 100 }]);
    await Promise.all([wm.open('kite-popup', { rect: { left: 10, right: 20, top: 30, bottom: 40 } }), clock.advance(10)]);
    expect(got[1]).toEqual({ _targetX: 32, _targetY: 30 });
  });

  it('waits for a window to become visible within its limit', async () => {
    const wm = managerFor('main');
    desk.windows.get('tray')!.visible = false;
    const seen = wm.waitForWindowVisible('tray', 1000);
    await clock.advance(400);
    desk.windows.get('tray')!.visible = true;
    await clock.advance(100);
    expect(await seen).toBe(true);
    const never = wm.waitForWindowVisible('nothing', 500);
    await clock.advance(600);
    expect(await never).toBe(false);
    await settle();
  });
});
