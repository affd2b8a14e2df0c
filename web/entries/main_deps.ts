// What the main window's start-up calls on: the settings store, the user data space, the model
// store and the window manager as they are; the subsystems still to come (account, skills, schedules, remote execution,
// knowledge base, shortcuts, updates, notifications) as stand-ins that say so in the log
// and do nothing. Each is replaced where its own module lands.
import { currentLabel, invoke, listen } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { isManagedLocalGgufProvider } from '../ai/providers/record';
import type { KbStatus, MainStartupDeps } from '../shell/startup';
import { realClock, shellPageEvents, type WindowManager } from '../shell/windows';
import type { UserSpace } from '../cloud/user_space';
import { useModelStore } from './services';

// What only the page itself can do: its layout, its window, its ready mark.
export interface MainPageHooks {
  renderLayout(): Promise<void>;
  unrenderLayout(): void;
  showWindow(): Promise<void>;
  signalReady(): void;
}

const TAG = 'App';

function standIn<T>(what: string, value: T): () => Promise<T> {
  return async () => {
    Logger.info(TAG, `${what}: not available in this build`);
    return value;
  };
}

// `wm` and `space`: the page's window manager and user data space (with its settings); `over`:
// what a test puts in place (the clock, the events).
export function mainStartupDeps(page: MainPageHooks, wm: WindowManager, space: Pick<UserSpace, 'restoreUserDataSpace' | 'settings'>, over: Partial<MainStartupDeps> = {}): MainStartupDeps {
  let kb: KbStatus = 'not_initialized';
  const useSettingsStore = space.settings.store;
  return {
    clock: realClock,
    events: shellPageEvents(),
    log: Logger,
    ...page,
    // The pushes to the gateway go on while the user's data space opens; the space's own push of
    // the user folder queues behind them and is waited for.
    async ensureDataRootPath() {
      const settings = useSettingsStore();
      await settings.ensureDataRootPath({ awaitSync: false });
      return settings.dataRootPath;
    },
    onboardingCompleted: () => useSettingsStore().onboardingCompleted,
    setOnboardingCompleted: (done) => {
      useSettingsStore().onboardingCompleted = done;
    },
    closeAction: () => useSettingsStore().closeAction,
    autoStartEngine: () => useSettingsStore().autoStartEngine,
    checkAutoStart: () => useSettingsStore().checkAutoStart(),
    restoreUserDataSpace: () => space.restoreUserDataSpace(),
    // Nobody signs in by deep link before the account module lands.
    signedInWithDatabase: () => false,
    setupDeepLinkOnly: standIn('deep-link sign-in', undefined),
    onSignedOut: () => {},
    openOnboardingWindow: () => wm.open('onboarding'),
    openLoginWindow: () => wm.open('login'),
    initGlobalExclusiveWindowWatcher: () => wm.initGlobalExclusiveWindowWatcher(),
    handleAppMinimize: (caller) => wm.handleAppMinimize(caller),
    hideMainWindow: () => wm.hideMainWindow(),
    // The close button (or a window's close call) asks the page; closing for real is a destroy.
    onCloseRequested: async (decide) => {
      let deciding = false;
      await listen('orbitane://close-requested', () => {
        if (deciding) return;
        deciding = true;
        void decide()
          .then((close) => (close ? invoke('plugin:window|destroy', { label: currentLabel() }) : undefined))
          .catch((e) => Logger.error(TAG, 'closing the window failed:', e))
          .finally(() => (deciding = false));
      });
    },
    initGlobalShortcuts: standIn('global shortcuts', undefined),
    ensureSkillsInitialized: standIn('skills', undefined),
    connectRemoteExecution: standIn('remote execution', undefined),
    // The global knowledge base counts as ready once its store is open.
    checkKbStatus: async () => {
      const status = (await invoke('plugin_kb_get_status', { projectId: 'global' })) as { store_initialized?: boolean } | null;
      kb = status?.store_initialized === true ? 'ready' : 'not_initialized';
      return kb;
    },
    kbServiceStatus: () => kb,
    setKbStatus: (s) => {
      kb = s;
    },
    async initKbService() {
      kb = 'initializing';
      const { KnowledgeBaseService } = await import('../ai/knowledge/global_service');
      const { shellFiles } = await import('../storage/profiles/files');
      try {
        await new KnowledgeBaseService({ invoke: (cmd, args) => invoke(cmd as never, args as never), appDataDir: () => shellFiles.appDataDir(), log: Logger }).init();
        kb = 'ready';
      } catch (e) {
        kb = 'not_initialized';
        throw e;
      }
    },
    waitProvidersLoaded: async () => {
      const m = useModelStore();
      await m.start();
      await m.waitForProviderReady();
    },
    engineRunning: async () => (await useModelStore().checkEngineStatus()) === 'running',
    activeProviderIsManagedLocal: () => {
      const m = useModelStore();
      return isManagedLocalGgufProvider(m.activeProviderId, m.providers[m.activeProviderId]);
    },
    startEngine: () => useModelStore().ensureLocalEngine(),
    checkForUpdatesSilently: standIn('update check', undefined),
    ...over,
  };
}
