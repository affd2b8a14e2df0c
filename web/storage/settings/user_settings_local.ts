// The signed-in user's settings in the user database: the model providers, the local
// notifications and the preferences, one "user_settings" row each. Secret fields (the gateway key,
// each provider's key) are never written into a row: they live in the credential store, one entry
// per user and field, and are put back when a row is loaded. A row of an earlier version that
// still holds one is read as it is, the secret moved into the credential store and the row written
// again without it (only once the credential store took it, so a failing keyring loses nothing).
import { Logger } from '../../pages/runtime/logger';
import { debounce } from '../../pages/runtime/debounce';
import { currentLabel } from '../../pages/runtime/bridge';
import { secretNames, type SecretStore } from '../credentials';
import { getDB, UserSettingsRepository } from '../db';
import { OFFICIAL_PREFIX, ownProviders, type ModelProviderHost, type NotificationHost, type ProviderMap } from './hosts';
import { generateKey } from './proxy_key';
import { PREFERENCE_FIELDS, type SettingsStore, type UserPreferences } from './settings_store';

const TAG = 'UserSettingsLocal';

export const ROW = Object.freeze({ providers: 'model_providers', notifications: 'notifications', preferences: 'preferences' } as const);

export interface StoredProviders {
  activeProviderId?: string | null;
  providers?: ProviderMap;
}

function asProviders(v: unknown): StoredProviders | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as StoredProviders) : null;
}

function providerCount(p: StoredProviders | null): number {
  return p?.providers && typeof p.providers === 'object' ? Object.keys(p.providers).length : 0;
}

// Each field copied only when of its type: booleans for the switches, text for the webhooks and
// the key, any non-empty value for the channel.
export function applyPreferences(target: UserPreferences, source: unknown): void {
  if (!source || typeof source !== 'object') return;
  const s = source as Record<string, unknown>;
  for (const k of ['notifySuccess', 'notifyFailure', 'proxyEnabled'] as const) if (typeof s[k] === 'boolean') target[k] = s[k];
  for (const k of ['notifyWecom', 'notifyDingtalk', 'notifyFeishu', 'proxyApiKey'] as const) if (typeof s[k] === 'string') target[k] = s[k];
  if (s.notifyChannel) target.notifyChannel = String(s.notifyChannel);
}

function withoutKey<T extends { apiKey?: unknown }>(p: T): Omit<T, 'apiKey'> {
  const { apiKey: _drop, ...rest } = p;
  return rest;
}

// A row that held a secret is rewritten with freed space zeroed, so the old value does not linger
// in the file's free pages.
async function zeroFreedSpace(): Promise<void> {
  await (await getDB()).execute('PRAGMA secure_delete = ON');
}

function stripKeys(providers: ProviderMap): ProviderMap {
  const out: ProviderMap = {};
  for (const [id, p] of Object.entries(providers)) out[id] = withoutKey(p);
  return out;
}

function currentPreferences(store: SettingsStore): UserPreferences {
  const out = {} as Record<string, unknown>;
  for (const k of PREFERENCE_FIELDS) out[k] = store[k];
  return out as unknown as UserPreferences;
}

// A read started ahead: its failure comes when it is awaited, never as an unhandled rejection.
function settled<T>(p: Promise<T>): Promise<T> {
  p.catch(() => {});
  return p;
}

export interface LoadOptions {
  // The window that generates a missing gateway key and pushes the proxy settings: the main
  // window. Other windows only read the user's key.
  ownsGateway?: boolean;
}

// What the user settings read and write besides the user database: the page's settings store, the
// credential store, the model store's providers and the notification list.
export interface UserSettingsParts {
  store: () => SettingsStore;
  secrets: SecretStore;
  models: ModelProviderHost;
  notifications: NotificationHost;
  // The quiet time a debounced save waits for.
  saveDelayMs?: number;
}

export interface UserSettings {
  // The parts, for the settings' other users (the account service's mirror, the data space).
  readonly store: () => SettingsStore;
  readonly models: ModelProviderHost;
  readonly notifications: NotificationHost;
  // The user whose rows were last loaded; null after a sign-out.
  settingsUser(): string | null;
  isUserSettingsLoaded(): boolean;
  loadUserSettings(user: string, options?: LoadOptions): Promise<void>;
  // Writes the three rows; each group's failure is warned alone. Resolves true only when every
  // group was written, and only then logs the save.
  saveUserSettings(): Promise<boolean>;
  debouncedSaveUserSettings(): void;
  clearSaveDebounceTimer(): void;
  resetUserSettingsLoadedFlag(): void;
  // Forgets the user (a sign-out or a user switch).
  forgetSettingsUser(): void;
  preferencesPayload(): UserPreferences;
  hasLocalModelProviderSettings(): Promise<boolean>;
}

export function createUserSettings(parts: UserSettingsParts): UserSettings {
  const { secrets, models, notifications } = parts;
  let loaded = false;
  let userId: string | null = null;

  // Moves provider keys still held in the row into the credential store; true when any moved.
  async function moveProviderKeys(user: string, providers: ProviderMap): Promise<boolean> {
    let moved = false;
    for (const [id, p] of Object.entries(providers)) {
      if (typeof p.apiKey === 'string' && p.apiKey !== '') {
        await secrets.set(secretNames.providerApiKey(user, id), p.apiKey);
        moved = true;
      }
    }
    return moved;
  }

  async function fillProviderKeys(user: string, providers: ProviderMap): Promise<void> {
    for (const [id, p] of Object.entries(providers)) {
      const key = await secrets.get(secretNames.providerApiKey(user, id));
      if (key !== null) p.apiKey = key;
    }
  }

  async function loadUserSettings(user: string, options: LoadOptions = {}): Promise<void> {
    const ownsGateway = options.ownsGateway ?? currentLabel() === 'main';
    userId = user;
    const store = parts.store();
    Logger.info(TAG, '开始从 SQLite 加载用户设置...');
    // The three rows and the user's gateway key are read at once, then taken in order. The key is
    // only used when the preferences row holds none (a row of an earlier version).
    const [providersRow, notificationsRow, preferencesRow] = [ROW.providers, ROW.notifications, ROW.preferences].map((r) => settled(UserSettingsRepository.get(r)));
    const storedKey = settled(secrets.get(secretNames.proxyApiKey(user)));

    try {
      const stored = asProviders(await providersRow);
      if (stored && (stored.activeProviderId || providerCount(stored) > 0)) {
        await models.ready();
        const own = ownProviders(structuredClone(stored.providers ?? {}));
        if (await moveProviderKeys(user, own)) {
          await zeroFreedSpace();
          await UserSettingsRepository.set(ROW.providers, { activeProviderId: stored.activeProviderId ?? null, providers: stripKeys(own) });
        }
        await fillProviderKeys(user, own);
        models.merge(own);
        if (stored.activeProviderId) models.setActive(stored.activeProviderId);
        Logger.info(TAG, '✅ 已恢复模型 Providers 配置');
        models.publish();
      } else {
        Logger.info(TAG, 'SQLite 中无模型配置（首次登录，使用默认值）');
      }
    } catch (e) {
      Logger.warn(TAG, '模型配置加载失败:', e);
    }

    try {
      const list = await notificationsRow;
      if (Array.isArray(list) && list.length > 0) {
        notifications.replace(list);
        Logger.info(TAG, '✅ 已恢复 ' + list.length + ' 条通知');
      }
    } catch (e) {
      Logger.warn(TAG, '通知加载失败:', e);
    }

    // Set when the user's key could not be read: a new one would replace a key clients use.
    let keyUnknown = false;
    try {
      const row = (await preferencesRow) as Record<string, unknown> | null;
      const prefs = { ...currentPreferences(store) };
      applyPreferences(prefs, row);
      const name = secretNames.proxyApiKey(user);
      let key: string | null = null;
      if (row && typeof row.proxyApiKey === 'string' && row.proxyApiKey !== '') {
        key = row.proxyApiKey;
        try {
          await secrets.set(name, key);
          const { proxyApiKey: _moved, ...rest } = row;
          await zeroFreedSpace();
          await UserSettingsRepository.set(ROW.preferences, rest);
        } catch (e) {
          Logger.warn(TAG, '网关密钥迁移到凭据存储失败（保留原行）:', e);
        }
      } else {
        try {
          key = await storedKey;
        } catch (e) {
          keyUnknown = true;
          Logger.warn(TAG, '网关密钥读取失败:', e);
        }
      }
      prefs.proxyApiKey = key ?? '';
      Object.assign(store, prefs);
      Logger.info(TAG, '✅ 已恢复通知偏好设置及本地代理设置');
    } catch (e) {
      keyUnknown = true;
      Logger.warn(TAG, '偏好设置加载失败:', e);
    }

    // One key per user: made only when the user has none, and only by the window that owns the
    // gateway, so the key the settings show is the key the gateway holds.
    if (ownsGateway && !store.proxyApiKey && !keyUnknown) {
      const key = generateKey();
      try {
        await secrets.set(secretNames.proxyApiKey(user), key);
        store.proxyApiKey = key;
      } catch (e) {
        Logger.warn(TAG, '网关密钥无法保存到凭据存储:', e);
      }
    }

    loaded = true;
    Logger.info(TAG, '设置加载完成');
    if (ownsGateway && store.proxyApiKey) await store.syncProxyConfigToServer();
  }

  function preferencesPayload(): UserPreferences {
    return currentPreferences(parts.store());
  }

  async function saveUserSettings(): Promise<boolean> {
    const store = parts.store();
    const user = userId;
    let ok = true;

    try {
      let providers = ownProviders(models.providers());
      let active = models.activeProviderId();
      if (!loaded || !active) {
        const stored = asProviders(await UserSettingsRepository.get(ROW.providers));
        if (!loaded) providers = { ...ownProviders(stored?.providers ?? {}), ...providers };
        if (!active && stored?.activeProviderId) {
          active = stored.activeProviderId;
          Logger.info(TAG, '避免被空值覆盖，保持主力模型为 DB 中的:', active);
        }
      }
      if (user) await moveProviderKeys(user, providers);
      await UserSettingsRepository.set(ROW.providers, { activeProviderId: active ?? null, providers: stripKeys(providers) });
    } catch (e) {
      ok = false;
      Logger.warn(TAG, '模型配置保存失败:', e);
    }

    // Before the rows were loaded these hold defaults, not the user's values: nothing is written.
    if (loaded) {
      try {
        await UserSettingsRepository.set(ROW.notifications, notifications.list());
      } catch (e) {
        ok = false;
        Logger.warn(TAG, '通知保存失败:', e);
      }
      try {
        const { proxyApiKey, ...rest } = currentPreferences(store);
        if (user && proxyApiKey) await secrets.set(secretNames.proxyApiKey(user), proxyApiKey);
        await UserSettingsRepository.set(ROW.preferences, rest);
      } catch (e) {
        ok = false;
        Logger.warn(TAG, '偏好设置保存失败:', e);
      }
    }

    if (ok) Logger.info(TAG, '✅ 用户设置已保存到 SQLite');
    return ok;
  }

  const laterSave = debounce(() => void saveUserSettings(), parts.saveDelayMs ?? 2000);

  async function hasLocalModelProviderSettings(): Promise<boolean> {
    try {
      const stored = asProviders(await UserSettingsRepository.get(ROW.providers));
      return Boolean(stored?.activeProviderId) || providerCount(stored) > 0;
    } catch {
      return false;
    }
  }

  return {
    store: parts.store,
    models,
    notifications,
    settingsUser: () => userId,
    isUserSettingsLoaded: () => loaded,
    loadUserSettings,
    saveUserSettings,
    debouncedSaveUserSettings: () => laterSave.call(),
    clearSaveDebounceTimer: () => laterSave.cancel(),
    resetUserSettingsLoadedFlag: () => void (loaded = false),
    forgetSettingsUser: () => void (userId = null),
    preferencesPayload,
    hasLocalModelProviderSettings,
  };
}

export { OFFICIAL_PREFIX };
