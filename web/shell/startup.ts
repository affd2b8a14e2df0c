// How the main window starts: the critical phase while it is hidden (data root, the deep-link
// listener, first-time onboarding, the last user's data space or a sign-in), then showing it, then
// the tasks that run once it is visible. What the steps call on is handed in by the page's entry;
// the subsystems behind them sit in later layers.
import { within, type ManagerLog, type PageClock, type PageEvents } from './windows/host';

export const STARTUP_EVENTS = {
  onboardingReady: 'onboarding-window-ready',
  onboardingCompleted: 'onboarding-completed',
  loginCompleted: 'login-completed-signal',
} as const;

export const STARTUP_TIMINGS = {
  onboardingReadyLimit: 15_000,
  kbLimit: 30_000,
};

export interface CriticalResult {
  userDataReady: boolean;
  startedAt: number;
}

export type KbStatus = 'ready' | 'initializing' | 'not_initialized';

export interface MainStartupDeps {
  clock: PageClock;
  events: PageEvents;
  log: ManagerLog;
  // Settings store.
  ensureDataRootPath(): Promise<string | null>;
  onboardingCompleted(): boolean;
  setOnboardingCompleted(done: boolean): void;
  closeAction(): string;
  autoStartEngine(): boolean;
  checkAutoStart(): Promise<void>;
  // Cloud account.
  setupDeepLinkOnly(): Promise<void>;
  // Signed in and the user database open (a sign-in by deep link during onboarding).
  signedInWithDatabase(): boolean;
  // The last active user's data space from the profile registry; false when there is none.
  restoreUserDataSpace(): Promise<boolean>;
  // Called when the sign-in state turns to signed out.
  onSignedOut(run: () => void): void;
  // Windows.
  openOnboardingWindow(): Promise<string | null>;
  openLoginWindow(): Promise<string | null>;
  initGlobalExclusiveWindowWatcher(): Promise<void>;
  handleAppMinimize(caller: string): Promise<void>;
  hideMainWindow(): Promise<void>;
  // The main window's close request: `decide` answers whether the window may close.
  onCloseRequested(decide: () => Promise<boolean>): Promise<void>;
  // The page: render the main layout (resolves after its rendering and one frame), stop it.
  renderLayout(): Promise<void>;
  unrenderLayout(): void;
  showWindow(): Promise<void>;
  signalReady(): void;
  // Later subsystems.
  initGlobalShortcuts(): Promise<void>;
  ensureSkillsInitialized(source: string): Promise<void>;
  connectRemoteExecution(): Promise<void>;
  // Asks the knowledge-base service for its status (the store keeps it as `kbServiceStatus`).
  checkKbStatus(): Promise<KbStatus>;
  kbServiceStatus(): KbStatus;
  setKbStatus(status: KbStatus): void;
  initKbService(): Promise<void>;
  waitProvidersLoaded(): Promise<void>;
  engineRunning(): Promise<boolean>;
  activeProviderIsManagedLocal(): boolean;
  startEngine(): Promise<boolean>;
  checkForUpdatesSilently(): Promise<void>;
}

const TAG = 'App';

// The first `event` after the call (listening starts at once); `limit` in ms, or none.
async function nextEvent(deps: MainStartupDeps, event: string, limit: number | null): Promise<'event' | 'timeout'> {
  let settle!: (v: 'event' | 'timeout') => void;
  const done = new Promise<'event' | 'timeout'>((r) => (settle = r));
  const unlisten = await deps.events.listen(event, () => settle('event'));
  const timer = limit === null ? null : deps.clock.setTimeout(() => settle('timeout'), limit);
  try {
    return await done;
  } finally {
    if (timer !== null) deps.clock.clearTimeout(timer);
    unlisten();
  }
}

async function runOnboarding(deps: MainStartupDeps): Promise<void> {
  // Both events are listened for before the window opens: a fast page is not missed.
  let unlistenDone: (() => void) | null = null;
  try {
    let completed!: () => void;
    const completion = new Promise<void>((r) => (completed = r));
    unlistenDone = await deps.events.listen(STARTUP_EVENTS.onboardingCompleted, () => completed());
    const ready = nextEvent(deps, STARTUP_EVENTS.onboardingReady, STARTUP_TIMINGS.onboardingReadyLimit);
    if ((await deps.openOnboardingWindow()) === null) throw new Error('the onboarding window could not be opened');
    if ((await ready) === 'timeout') throw new Error('Onboarding window did not become ready within 15s');
    await completion;
    deps.setOnboardingCompleted(true);
  } catch (e) {
    deps.log.error(TAG, 'onboarding failed:', e);
    deps.setOnboardingCompleted(false);
  } finally {
    unlistenDone?.();
  }
}

// Opens the sign-in window and waits for the sign-in; false when the window could not be opened.
export async function waitForSignIn(deps: MainStartupDeps): Promise<boolean> {
  let signedIn!: () => void;
  const done = new Promise<void>((r) => (signedIn = r));
  const unlisten = await deps.events.listen(STARTUP_EVENTS.loginCompleted, () => signedIn());
  try {
    if ((await deps.openLoginWindow()) === null) {
      deps.log.error(TAG, 'the login window could not be opened');
      return false;
    }
    await done;
    return true;
  } finally {
    unlisten();
  }
}

export async function runCriticalPhase(deps: MainStartupDeps): Promise<CriticalResult> {
  const startedAt = deps.clock.now();
  // The deep-link listener starts while the data root is made sure of: neither needs the other,
  // and both are done before onboarding.
  const root = deps.ensureDataRootPath();
  const listening = (async () => deps.setupDeepLinkOnly())().catch((e) => deps.log.error(TAG, 'deep-link listener failed:', e));
  const [made] = await Promise.allSettled([root, listening]);
  if (made.status === 'rejected') throw made.reason;
  if (!deps.onboardingCompleted()) await runOnboarding(deps);
  let userDataReady = deps.signedInWithDatabase();
  if (!userDataReady) {
    try {
      userDataReady = await deps.restoreUserDataSpace();
    } catch (e) {
      deps.log.warn(TAG, 'restoring the last user failed:', e);
      userDataReady = false;
    }
  }
  if (!userDataReady) {
    try {
      userDataReady = await waitForSignIn(deps);
    } catch (e) {
      deps.log.error(TAG, 'sign-in failed:', e);
    }
  }
  deps.log.info(TAG, `critical phase: ${deps.clock.now() - startedAt} ms`);
  return { userDataReady, startedAt };
}

async function step(deps: MainStartupDeps, what: string, run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
  } catch (e) {
    deps.log.error(TAG, `${what} failed:`, e);
  }
}

// Resolves with the value, or rejects with `message` after `ms`.
async function limited<T>(deps: MainStartupDeps, promise: Promise<T>, ms: number, message: string): Promise<T> {
  const v = await within(deps.clock, promise, ms);
  if (v === 'timeout') throw new Error(message);
  return v;
}

export async function runPostVisibleTasks(deps: MainStartupDeps, result: CriticalResult): Promise<void> {
  const ready = result.userDataReady;
  if (ready) await step(deps, 'remote execution', () => deps.connectRemoteExecution());
  if (ready) {
    await step(deps, 'knowledge base', async () => {
      let status: KbStatus;
      try {
        status = await limited(deps, deps.checkKbStatus(), STARTUP_TIMINGS.kbLimit, 'knowledge-base status timed out');
      } catch (e) {
        deps.log.warn(TAG, 'knowledge-base status:', e);
        status = 'not_initialized';
        deps.setKbStatus(status);
      }
      if (status === 'ready') return;
      try {
        await limited(deps, deps.initKbService(), STARTUP_TIMINGS.kbLimit, 'knowledge-base start timed out');
      } catch (e) {
        // The service may come up later; the panel shows its state.
        deps.log.info(TAG, 'knowledge-base service not started:', e);
        if (deps.kbServiceStatus() === 'initializing') deps.setKbStatus('not_initialized');
      }
    });
    await step(deps, 'start at login check', () => deps.checkAutoStart());
    await step(deps, 'local engine', async () => {
      await deps.waitProvidersLoaded();
      if (await deps.engineRunning()) return;
      if (!deps.autoStartEngine() && !deps.activeProviderIsManagedLocal()) return;
      void deps.startEngine().then(
        (up) => deps.log.info(TAG, up ? 'local engine started' : 'local engine did not start'),
        (e) => deps.log.warn(TAG, 'local engine did not start:', e),
      );
    });
  }
  await step(deps, 'window watcher', () => deps.initGlobalExclusiveWindowWatcher());
  await step(deps, 'close request', () =>
    deps.onCloseRequested(async () => {
      if (deps.closeAction() === 'close') return true;
      await deps.handleAppMinimize('main');
      await deps.hideMainWindow();
      deps.log.info(TAG, '窗口已最小化到系统托盘');
      return false;
    }),
  );
  await step(deps, 'update check', () => deps.checkForUpdatesSilently());
}

async function showMain(deps: MainStartupDeps): Promise<void> {
  await step(deps, 'rendering the main layout', () => deps.renderLayout());
  await step(deps, 'showing the main window', () => deps.showWindow());
  deps.signalReady();
}

// The whole start of the main page. Resolves once the window is shown; what runs after goes on.
export async function startMainWindow(deps: MainStartupDeps): Promise<CriticalResult | null> {
  let result: CriticalResult | null = null;
  try {
    result = await runCriticalPhase(deps);
  } catch (e) {
    deps.log.error(TAG, 'start-up failed:', e);
  }
  await showMain(deps);
  if (!result) return null;
  const started = result;
  deps.onSignedOut(() => void signedOutAgain(deps));
  void step(deps, 'global shortcuts', () => deps.initGlobalShortcuts());
  void step(deps, 'skills', () => deps.ensureSkillsInitialized('main-window'));
  deps.clock.setTimeout(() => void runPostVisibleTasks(deps, started), 0);
  return started;
}

// After a sign-out: the main window waits hidden for the next sign-in, then starts again.
async function signedOutAgain(deps: MainStartupDeps): Promise<void> {
  await step(deps, 'hiding the main window', () => deps.hideMainWindow());
  deps.unrenderLayout();
  await step(deps, 'sign-in', () => waitForSignIn(deps));
  await showMain(deps);
  try {
    const result = await runCriticalPhase(deps);
    await runPostVisibleTasks(deps, result);
  } catch (e) {
    deps.log.error(TAG, 'start-up after sign-in failed:', e);
  }
}
