// The account of a page over the program: the client, the user store with its services, the
// link handling and the hooks the user data space calls.
import { watch } from 'vue';
import { currentLabel, emit, invoke, listen } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import type { WindowManager } from '../shell/windows';
import type { AccountHooks, UserSpace } from '../cloud/user_space';
import type { UserSettingsSync } from '../cloud/user_settings_sync';
import { accountServiceBase, shellAccount, type AccountClient } from '../cloud/account';
import { defineCloudUserStore, type CloudUserStore } from '../cloud/cloud_user';
import { createCloudAuth, type CloudAuth } from '../cloud/cloud_auth';
import type { UserRecord } from '../cloud/auth_service';

export interface PageAccount extends AccountClient {
  store: CloudUserStore;
  cloud: CloudAuth;
  // Calls `run` whenever the store turns from signed in to signed out.
  onSignedOut(run: () => void): void;
}

export interface PageAccountParts {
  wm: WindowManager;
  space: () => Pick<UserSpace, 'initUserDataSpace' | 'teardownUserDataSpace'> | null;
  sync: () => Pick<UserSettingsSync, 'push' | 'pull'> | null;
  // The question for a sign-in link this program did not ask for (the main window asks).
  confirmSignIn?: (user: UserRecord, kind: 'callback' | 'import') => Promise<boolean>;
}

// The space's hooks; the account is made after the space, so they look it up when called.
export function lateAccountHooks(account: () => PageAccount): AccountHooks {
  return {
    bindTokens: (id) => account().auth.migrateTokensToUser(id),
    hasStoredTokens: (id) => account().auth.hasStoredTokens(id),
    storedTokens: (id) => account().auth.storedTokens(id),
    restoreSession: (id, o) => account().store.restoreAuth(id, o),
    fetchUser: () => account().auth.fetchCurrentUser(),
  };
}

const windowCall = (step: 'show' | 'unminimize' | 'set_focus') => invoke(`plugin:window|${step}`, { label: currentLabel() }).then(() => undefined);

// Made once the page's application (and its store system) exists.
export function pageAccount(parts: PageAccountParts): PageAccount {
  const client = shellAccount();
  const { auth } = client;
  const useCloudUserStore = defineCloudUserStore({
    auth,
    initUserDataSpace: async (id, nick) => {
      const space = parts.space();
      if (!space) throw new Error('这个窗口没有用户数据空间');
      return space.initUserDataSpace(id, nick);
    },
    teardownUserDataSpace: async () => parts.space()?.teardownUserDataSpace(),
    closeAllChildWindowsSilently: () => parts.wm.closeAllChildWindowsSilently(),
    closeAllChildWindowsOnLogout: () => parts.wm.closeAllChildWindowsOnLogout(),
    stopPreWarmHealthCheck: () => parts.wm.stopPreWarmHealthCheck(),
    getBackendUser: () => invoke('plugin_user_get_state'),
    updateBackendUser: (u) => invoke('plugin_user_update_state', { userInfo: u }).then(() => undefined),
    clearBackendUser: () => invoke('plugin_user_clear_state').then(() => undefined),
    listen: (event, run) => listen(event, (e) => run(e.payload)),
    // The remote-execution client comes with its own feature.
    connectRemoteExecution: async () => {},
    disconnectRemoteExecution: () => {},
    pushSettings: async () => (await parts.sync()?.push({ maxRetries: 1 })) ?? false,
    pullSettings: async () => parts.sync()?.pull(),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    log: Logger,
  });
  const store = useCloudUserStore();
  client.client.setOnDeviceKicked((reason) => void store.sessionEnded(reason));
  void store.followBackend();
  const cloud = createCloudAuth({
    auth,
    store: () => store,
    base: accountServiceBase,
    openUrl: (url) => invoke('plugin:opener|open_url', { url }),
    listen: (event, run) => listen(event, (e) => run(e.payload)),
    emit,
    currentLinks: () => invoke('plugin:deep-link|get_current'),
    showWindow: () => windowCall('show'),
    restoreAndFocus: async () => {
      await windowCall('unminimize');
      await windowCall('set_focus');
    },
    confirmSignIn: parts.confirmSignIn ?? (async () => false),
    storage: globalThis.localStorage ?? null,
    now: () => Date.now(),
    setTimeout: (run, ms) => setTimeout(run, ms),
    log: Logger,
  });
  return {
    ...client,
    store,
    cloud,
    onSignedOut(run) {
      watch(
        () => store.isLoggedIn,
        (now, before) => {
          if (before && !now) run();
        },
      );
    },
  };
}
