// The signed-in user's data space in this page: opened after a sign-in or at start, closed at
// sign-out, and the per-user state cleared whenever the user changes. The page's entry hands in
// the user settings, the account client (tokens, session restore), the flow list, the model store
// and the settings sync; another part not handed in does nothing. Stores holding per-user state
// register their resets.
import { Logger } from '../pages/runtime/logger';
import { useDBStore } from '../storage/db';
import { profileService } from '../storage/profiles/profile_service';
import type { UserSettings } from '../storage/settings/user_settings_local';
import type { UserSettingsSync } from './user_settings_sync';
import type { UserRecord } from './auth_service';

const TAG = 'UserStore';

export interface AccountHooks {
  // Binds the stored sign-in tokens to this user (pending tokens move to the user's entries).
  bindTokens(userId: string): Promise<void>;
  hasStoredTokens(userId: string): Promise<boolean>;
  // Both in one round: null when the user has no stored tokens, else their binding.
  storedTokens?(userId: string): Promise<(() => Promise<void>) | null>;
  // Restores the session with the account service; false when the service refused the tokens.
  // `record`: the user record, asked for ahead.
  restoreSession(userId: string, options: { skipCloudSync: boolean; record?: Promise<UserRecord> }): Promise<boolean>;
  // Asks the account service for the record of the user whose tokens are bound.
  fetchUser?(): Promise<UserRecord>;
}

export interface FlowListHooks {
  load(): Promise<void>;
  // Empties the in-memory flow and asset lists.
  clear(): void;
}

const noAccount: AccountHooks = {
  bindTokens: async () => {},
  hasStoredTokens: async () => false,
  restoreSession: async () => false,
};
const noFlows: FlowListHooks = { load: async () => {}, clear: () => {} };
const noProviders: ProviderHooks = { sync: async () => {} };

export interface ProviderHooks {
  // Asks the model store to synchronise the providers (a child window's start).
  sync(): Promise<void>;
}

export interface UserSpaceDeps {
  settings: UserSettings;
  account?: AccountHooks;
  flows?: FlowListHooks;
  providers?: ProviderHooks;
  sync?: Pick<UserSettingsSync, 'pull' | 'cancelDebouncedPush'>;
}

export interface UserSpace {
  readonly settings: UserSettings;
  readonly account: AccountHooks;
  readonly providers: ProviderHooks;
  // A reset of per-user state held by another store (the assistant's chats, the workflow store,
  // the model store, the cached chat databases), run in the order registered at each clean-up.
  registerUserScopedReset(name: string, run: () => void | Promise<void>): void;
  cleanupUserScopedState(): Promise<void>;
  initUserDataSpace(userId: string, nickname: string): Promise<string | null>;
  teardownUserDataSpace(): Promise<void>;
  // The main window's start: reopens the last active user's data space. Resolves true when it is
  // open; false sends the start-up on to the login window.
  restoreUserDataSpace(): Promise<boolean>;
}

async function step(what: string, run: () => unknown): Promise<void> {
  try {
    await run();
  } catch (e) {
    Logger.warn(TAG, `${what} 清理失败:`, e);
  }
}

export function createUserSpace(deps: UserSpaceDeps): UserSpace {
  const { settings: user } = deps;
  const useSettingsStore = user.store;
  const account = deps.account ?? noAccount;
  const flows = deps.flows ?? noFlows;
  const providers = deps.providers ?? noProviders;
  const sync = deps.sync ?? { pull: async () => {}, cancelDebouncedPush: () => {} };
  const resets: { name: string; run: () => void | Promise<void> }[] = [];

  async function cleanupUserScopedState(): Promise<void> {
    await step('settings timers', () => {
      user.clearSaveDebounceTimer();
      sync.cancelDebouncedPush();
      user.resetUserSettingsLoadedFlag();
    });
    await step('notifications', () => user.notifications.clear());
    await step('flow-workflow-store', () => globalThis.localStorage?.removeItem('flow-workflow-store'));
    for (const r of resets) await step(r.name, r.run);
    await step('settings', () => {
      useSettingsStore().resetUserScoped();
      user.forgetSettingsUser();
    });
    Logger.info(TAG, '用户级别作用域状态已清理');
  }

  async function initUserDataSpace(userId: string, nickname: string): Promise<string | null> {
    try {
      await cleanupUserScopedState();
      const settings = useSettingsStore();
      const root = settings.dataRootPath;
      if (!root) {
        Logger.warn(TAG, 'dataRootPath 未设置，跳过用户数据空间初始化');
        return null;
      }
      await account.bindTokens(userId);
      const folder = await profileService.registerUser(root, userId, nickname);
      await useDBStore().initForUser(folder);
      await flows.load();
      await settings.syncRootToServer();
      try {
        await user.loadUserSettings(userId);
      } catch (e) {
        Logger.warn(TAG, '本地设置加载失败（不影响登录）:', e);
      }
      void sync.pull();
      Logger.info(TAG, '用户数据空间已初始化: ', folder);
      return folder;
    } catch (e) {
      Logger.error(TAG, '初始化用户数据空间失败:', e);
      throw e;
    }
  }

  async function teardownUserDataSpace(): Promise<void> {
    const saved = await user.saveUserSettings().catch(() => false);
    if (!saved) Logger.warn(TAG, '退登前保存设置到 SQLite 失败:', 'see the warnings above');
    await cleanupUserScopedState();
    try {
      await useDBStore().close();
    } catch (e) {
      Logger.warn(TAG, 'DB 关闭失败:', e);
    }
    flows.clear();
    const root = useSettingsStore().dataRootPath;
    if (root) {
      try {
        await profileService.clearLastActiveUser(root);
      } catch (e) {
        Logger.warn(TAG, 'profiles.json 清理失败:', e);
      }
    }
    Logger.info(TAG, '用户数据空间已关闭（完整清理）');
  }

  async function restoreUserDataSpace(): Promise<boolean> {
    const settings = useSettingsStore();
    const root = settings.dataRootPath;
    if (!root) return false;
    try {
      const registry = await profileService.readProfileRegistry(root);
      const userId = registry.lastActiveUserId;
      if (!userId) return false;
      const bind = account.storedTokens
        ? await account.storedTokens(userId)
        : (await account.hasStoredTokens(userId))
          ? () => account.bindTokens(userId)
          : null;
      if (!bind) {
        Logger.info('App', '上次用户无有效 Token，显示登录页');
        return false;
      }
      Logger.info('App', '恢复用户: ', userId);
      // The tokens move in the credential store while the user's database opens; the flows and
      // the settings, both read from that database, load together.
      const db = useDBStore();
      const tokens = bind();
      // The account service is asked while the database opens; the session is restored with the
      // answer once the settings are loaded.
      const record = account.fetchUser ? tokens.then(() => account.fetchUser!()) : undefined;
      record?.catch(() => {});
      let rootPushed: Promise<void> = Promise.resolve();
      const space = (async () => {
        await cleanupUserScopedState();
        await db.initForUser(profileService.setActiveUserDataPath(root, userId));
        // The gateway learns the user folder while the flows and the settings load.
        rootPushed = settings.syncRootToServer();
        const [, , hadProviders] = await Promise.all([flows.load(), user.loadUserSettings(userId), user.hasLocalModelProviderSettings()]);
        return hadProviders;
      })();
      const [bound, opened] = await Promise.allSettled([tokens, space]);
      if (bound.status === 'rejected') throw bound.reason;
      if (opened.status === 'rejected') throw opened.reason;
      const hadProviders = opened.value;
      const restored = await account.restoreSession(userId, { skipCloudSync: hadProviders, record });
      await rootPushed;
      if (restored) return true;
      Logger.info('App', 'Token 验证失败，关闭数据空间');
      await db.close();
      flows.clear();
      await profileService.clearLastActiveUser(root);
      return false;
    } catch (e) {
      Logger.warn('App', '用户数据空间恢复失败:', e);
      return false;
    }
  }

  return {
    settings: user,
    account,
    providers,
    registerUserScopedReset: (name, run) => void resets.push({ name, run }),
    cleanupUserScopedState,
    initUserDataSpace,
    teardownUserDataSpace,
    restoreUserDataSpace,
  };
}
