// The main window's start-up and its background runtime, on the page clock.
import { beforeEach, describe, expect, it } from 'vitest';
import { runPostVisibleTasks, startMainWindow, type KbStatus, type MainStartupDeps } from '../../../web/shell/startup';
import { MainLayoutRuntime, type BackgroundDeps, type FlowRef } from '../../../web/windows/main/background';
import { ManualClock, MemoryDesktop, RecordingLog } from './support/memory_desktop';

let clock: ManualClock;
let desk: MemoryDesktop;
let log: RecordingLog;
let calls: string[];

beforeEach(() => {
  clock = new ManualClock();
  desk = new MemoryDesktop(clock);
  log = new RecordingLog();
  calls = [];
});

interface Startup extends MainStartupDeps {
  onboarded: boolean | null;
  kb: KbStatus;
  decide: (() => Promise<boolean>) | null;
  signOut: (() => void) | null;
}

function startupDeps(over: Partial<MainStartupDeps> = {}): Startup {
  const rec =
    (name: string, value?: unknown) =>
    async (...args: unknown[]) => {
      calls.push(args.length ? `${name}(${args.join(',')})` : name);
      return value as never;
    };
  const d: Startup = {
    clock,
    events: desk.eventsFor('main'),
    log,
    onboarded: null,
    kb: 'ready',
    decide: null,
    signOut: null,
    ensureDataRootPath: rec('dataRoot', '/data'),
    onboardingCompleted: () => true,
    setOnboardingCompleted: (v) => {
      d.onboarded = v;
      calls.push(`onboarded=${v}`);
    },
    closeAction: () => 'minimize',
    autoStartEngine: () => false,
    checkAutoStart: rec('checkAutoStart'),
    setupDeepLinkOnly: rec('deepLink'),
    signedInWithDatabase: () => false,
    restoreUserDataSpace: rec('restore', false),
    onSignedOut: (run) => (d.signOut = run),
    openOnboardingWindow: rec('openOnboarding', 'onboarding'),
    openLoginWindow: rec('openLogin', 'login'),
    initGlobalExclusiveWindowWatcher: rec('watcher'),
    handleAppMinimize: rec('minimize'),
    hideMainWindow: rec('hideMain'),
    onCloseRequested: async (decide) => {
      d.decide = decide;
    },
    renderLayout: rec('render'),
    unrenderLayout: () => calls.push('unrender'),
    showWindow: rec('showMain'),
    signalReady: () => calls.push('ready'),
    initGlobalShortcuts: rec('shortcuts'),
    ensureSkillsInitialized: rec('skills'),
    connectRemoteExecution: rec('remote'),
    checkKbStatus: async () => d.kb,
    kbServiceStatus: () => d.kb,
    setKbStatus: (s) => {
      d.kb = s;
      calls.push(`kb=${s}`);
    },
    initKbService: rec('initKb'),
    waitProvidersLoaded: rec('providers'),
    engineRunning: rec('engineRunning', false),
    activeProviderIsManagedLocal: () => false,
    startEngine: rec('startEngine', true),
    checkForUpdatesSilently: rec('updates'),
    ...over,
  };
  return d;
}

describe('critical phase', () => {
  it('with no profile the login window opens and main stays hidden until the sign-in', async () => {
    const d = startupDeps();
    const started = startMainWindow(d);
    await clock.advance(60_000);
    expect(calls).toEqual(['dataRoot', 'deepLink', 'restore', 'openLogin']);
    await desk.eventsFor('login').emit('login-completed-signal', {});
    await clock.advance(10);
    expect((await started)?.userDataReady).toBe(true);
    expect(calls.slice(4, 7)).toEqual(['render', 'showMain', 'ready']);
    // Afterwards: shortcuts and skills at once, the post-visible tasks in order.
    expect(calls).toEqual(expect.arrayContaining(['shortcuts', 'skills(main-window)']));
    expect(calls.filter((c) => ['remote', 'checkAutoStart', 'providers', 'watcher', 'updates'].includes(c))).toEqual(['remote', 'checkAutoStart', 'providers', 'watcher', 'updates']);
  });

  it('the deep-link listener starts while the data root is made; the restore waits for both', async () => {
    let rootMade!: () => void;
    let listenerFailed!: (e: Error) => void;
    const d = startupDeps({
      ensureDataRootPath: async () => {
        calls.push('dataRoot');
        await new Promise<void>((r) => (rootMade = r));
        return '/data';
      },
      setupDeepLinkOnly: async () => {
        calls.push('deepLink');
        await new Promise<void>((_, reject) => (listenerFailed = reject));
      },
      restoreUserDataSpace: async () => {
        calls.push('restore');
        return true;
      },
    });
    const started = startMainWindow(d);
    await clock.advance(10);
    expect(calls).toEqual(['dataRoot', 'deepLink']);
    rootMade();
    await clock.advance(10);
    expect(calls).toEqual(['dataRoot', 'deepLink']);
    listenerFailed(new Error('no bus'));
    expect((await started)?.userDataReady).toBe(true);
    expect(calls.slice(0, 3)).toEqual(['dataRoot', 'deepLink', 'restore']);
    expect(log.has('error', 'deep-link listener failed:')).toBe(true);
  });

  it('onboarding that never reports ready is not marked done and start-up goes on', async () => {
    const d = startupDeps({ onboardingCompleted: () => false, restoreUserDataSpace: async () => true });
    const started = startMainWindow(d);
    await clock.advance(14_000);
    expect(calls).not.toContain('showMain');
    await clock.advance(1_100);
    expect((await started)?.userDataReady).toBe(true);
    expect(d.onboarded).toBe(false);
    expect(log.has('error', 'Onboarding window did not become ready within 15s')).toBe(true);
    expect(calls).not.toContain('openLogin');
  });

  it('finished onboarding is marked done; a sign-in by deep link meanwhile skips the login window', async () => {
    let signedIn = false;
    const d = startupDeps({ onboardingCompleted: () => false, signedInWithDatabase: () => signedIn });
    const started = startMainWindow(d);
    await clock.advance(100);
    const page = desk.eventsFor('onboarding');
    await page.emit('onboarding-window-ready', {});
    await clock.advance(60_000);
    expect(calls).not.toContain('showMain');
    signedIn = true;
    await page.emit('onboarding-completed', {});
    await clock.advance(10);
    expect((await started)?.userDataReady).toBe(true);
    expect(d.onboarded).toBe(true);
    expect(calls).not.toContain('restore');
    expect(calls).not.toContain('openLogin');
  });

  it('a throwing critical phase still shows main and starts nothing else', async () => {
    const d = startupDeps({
      ensureDataRootPath: async () => {
        throw new Error('disk gone');
      },
    });
    const started = startMainWindow(d);
    await clock.advance(1000);
    expect(await started).toBeNull();
    // The deep-link listener had started with the data root.
    expect(calls).toEqual(['deepLink', 'render', 'showMain', 'ready']);
    expect(log.has('error', 'disk gone')).toBe(true);
  });

  it('a sign-out hides main until the next sign-in, then starts again', async () => {
    const d = startupDeps({ restoreUserDataSpace: async () => true });
    await Promise.all([startMainWindow(d), clock.advance(100)]);
    calls.length = 0;
    d.signOut!();
    await clock.advance(100);
    expect(calls).toEqual(['hideMain', 'unrender', 'openLogin']);
    await desk.eventsFor('login').emit('login-completed-signal', {});
    await clock.advance(100);
    expect(calls.slice(3, 8)).toEqual(['render', 'showMain', 'ready', 'dataRoot', 'deepLink']);
    expect(calls).toContain('watcher');
  });
});

describe('post-visible tasks', () => {
  it('a knowledge-base status that never answers counts as not initialised', async () => {
    const d = startupDeps({ checkKbStatus: () => new Promise<KbStatus>(() => {}), initKbService: () => new Promise<void>(() => {}) });
    d.initKbService = async () => {
      d.kb = 'initializing';
      throw new Error('engine missing');
    };
    const done = runPostVisibleTasks(d, { userDataReady: true, startedAt: 0 });
    await clock.advance(61_000);
    await done;
    // Set at the status time-out, and again when the failed start left it initialising.
    expect(calls.filter((c) => c === 'kb=not_initialized')).toHaveLength(2);
    expect(d.kb).toBe('not_initialized');
    expect(calls.indexOf('kb=not_initialized')).toBeLessThan(calls.indexOf('watcher'));
  });

  it('starts the local engine when asked to and keeps main in the tray on close', async () => {
    const d = startupDeps({ autoStartEngine: () => true });
    d.kb = 'not_initialized';
    await Promise.all([runPostVisibleTasks(d, { userDataReady: true, startedAt: 0 }), clock.advance(10)]);
    expect(calls).toEqual(expect.arrayContaining(['initKb', 'engineRunning', 'startEngine']));
    expect(await d.decide!()).toBe(false);
    expect(calls.slice(-2)).toEqual(['minimize(main)', 'hideMain']);
    expect(log.has('info', '窗口已最小化到系统托盘')).toBe(true);
    const closing = startupDeps({ closeAction: () => 'close' });
    await Promise.all([runPostVisibleTasks(closing, { userDataReady: false, startedAt: 0 }), clock.advance(10)]);
    expect(await closing.decide!()).toBe(true);
  });
});

describe('main layout background runtime', () => {
  function background(over: Partial<BackgroundDeps> = {}) {
    let signedIn = true;
    let change: ((s: boolean) => void) | null = null;
    const toasts: string[] = [];
    const notes: string[] = [];
    const flows: FlowRef[] = [{ id: 'flow-1234567890', name: '日报' }];
    const names = ['aichat', 'flow-editor', 'workbench', 'loftchat', 'kitepopup', 'hmi-popup'];
    const d: BackgroundDeps = {
      clock,
      events: desk.eventsFor('main'),
      log,
      signedIn: () => signedIn,
      onSignInChange: (run) => {
        change = run;
        return () => (change = null);
      },
      precreators: names.map((n) => async () => {
        calls.push(`${n}@${clock.now() % 1_000_000}`);
        if (n === 'workbench') throw new Error('no');
      }),
      startPreWarmHealthCheck: () => calls.push('health'),
      startSchedulers: async () => void calls.push(`schedulers@${clock.now() % 1_000_000}`),
      stopSchedulers: () => void calls.push('schedulers stopped'),
      toast: (text) => toasts.push(text),
      reloadFlows: async () => {},
      findFlow: (id) => flows.find((f) => f.id === id) ?? null,
      startQuickRun: async (f) => void calls.push(`run(${f.id})`),
      openAppletWindow: async (p, t) => calls.push(`applet(${p},${t})`),
      openWorkbenchWindow: async (id, auto) => calls.push(`workbench(${id},${auto})@${clock.now() % 1_000_000}`),
      openSidePanel: (v) => calls.push(`panel(${v})`),
      goHome: () => calls.push('home'),
      uploadFlow: async () => ({ ok: false, skipped: 'cloud_sync_disabled' }),
      notificationPermitted: async () => false,
      requestNotificationPermission: async () => false,
      sendNotification: async (t, b) => void notes.push(`${t}|${b}`),
      addInAppNotification: async (n) => void notes.push(`inapp:${n.title}|${n.content}`),
      ...over,
    };
    return { d, toasts, notes, setSignedIn: (s: boolean) => ((signedIn = s), change?.(s)) };
  }

  it('pre-creates the windows 15 s after mount in order, 2 s apart, then starts the health check', async () => {
    const { d } = background();
    const rt = new MainLayoutRuntime(d);
    rt.start();
    await clock.advance(40_000);
    // Mount at 0: the runtime at 500 ms, the round at 15.5 s, the schedulers at 10.5 s.
    expect(calls).toEqual(['schedulers@10500', 'aichat@15500', 'flow-editor@17500', 'workbench@19500', 'loftchat@21500', 'kitepopup@23500', 'hmi-popup@25500', 'health']);
    expect(log.has('warn', 'pre-creating a window failed')).toBe(true);
    rt.stop();
    expect(calls.at(-1)).toBe('schedulers stopped');
  });

  it('a sign-out cancels a scheduled round and stops a running one; the next sign-in schedules one', async () => {
    const { d, setSignedIn } = background();
    const rt = new MainLayoutRuntime(d);
    rt.start();
    await clock.advance(5000);
    setSignedIn(false);
    expect(rt.isRoundScheduled()).toBe(false);
    await clock.advance(30_000);
    expect(calls.filter((c) => !c.startsWith('schedulers'))).toEqual([]);
    setSignedIn(true);
    await clock.advance(18_000);
    setSignedIn(false);
    await clock.advance(30_000);
    expect(calls.filter((c) => !c.startsWith('schedulers')).map((c) => c.split('@')[0])).toEqual(['aichat', 'flow-editor']);
    rt.stop();
  });

  it('a plan trigger with notifications refused still toasts and opens the workbench after 1 s', async () => {
    const { d, toasts, notes } = background();
    const rt = new MainLayoutRuntime(d);
    await rt.onPlan({ id: 'f1', name: '日报' }, { type: 'weekly', time: '09:00' });
    expect(toasts).toEqual(['⏰ 每周执行计划触发：日报']);
    expect(notes).toEqual(['inapp:日报|执行计划触发\n计划时间: 09:00']);
    const t = clock.now() % 1_000_000;
    await clock.advance(1000);
    expect(calls).toEqual([`workbench(f1,true)@${t + 1000}`]);
  });

  it('a reminder notifies, when permitted, and runs nothing', async () => {
    const { d, toasts, notes } = background({ requestNotificationPermission: async () => true });
    const rt = new MainLayoutRuntime(d);
    await rt.onReminder({ id: 'f1', name: '日报' }, { type: 'never-heard', time: '12:01' });
    await clock.advance(5000);
    expect(toasts).toEqual(['🔔 提醒提醒：日报']);
    expect(notes).toEqual(['Orbitane 提醒 - 日报|提醒提醒已触发（12:01）', 'inapp:日报|提醒触发\n提醒时间: 12:01\n(备注: 提示类通知仅发送提醒，不自动运行)']);
    expect(calls).toEqual([]);
  });

  it('answers the events of the shell and the other windows', async () => {
    const { d, toasts } = background();
    const rt = new MainLayoutRuntime(d);
    rt.start();
    await clock.advance(600);
    const tray = desk.eventsFor('tray');
    await tray.emit('auto-run-flow', 'missing-flow-id');
    await tray.emit('auto-run-flow', 'flow-1234567890');
    await tray.emit('auto-run-applet', '/home/u/apps/clock.kapp');
    await tray.emit('deep-link-sync-flow', 'flow-1234567890');
    await tray.emit('tray-menu-action', 'settings');
    await tray.emit('deep-link-import-flow', 'KEY1');
    const keys: unknown[] = [];
    await desk.eventsFor('main').listen('auto-import-flow-sharekey', (k) => keys.push(k));
    await clock.advance(900);
    expect(toasts).toEqual([
      '⚠ 未找到工作流 (missing-...)，可能已被删除',
      '🚀 快捷方式启动：日报',
      '🚀 启动小程序：clock.kapp',
      '🔄 正在同步到云端：日报',
      '⚠️ 请先在工作流配置中开启云端同步：日报',
    ]);
    expect(calls).toEqual(expect.arrayContaining(['run(flow-1234567890)', 'applet(/home/u/apps/clock.kapp,Orbitane - clock.kapp)', 'panel(settings)', 'panel(import-flow)']));
    expect(keys).toEqual(['KEY1']);
    rt.stop();
  });
});
