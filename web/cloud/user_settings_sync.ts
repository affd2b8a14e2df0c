// The signed-in user's settings mirrored to the account service: the payload, its pull (applied
// with the same rules as a load from the user database) and its push with retries. The account
// service's settings record is reached through `AccountSettingsApi`, which the page's entry hands
// in from the account client, with the page's user settings.
import { emit, currentLabel } from '../pages/runtime/bridge';
import { debounce } from '../pages/runtime/debounce';
import { Logger } from '../pages/runtime/logger';
import { OFFICIAL_PREFIX, ownProviders, type ProviderMap } from '../storage/settings/hosts';
import type { UserPreferences } from '../storage/settings/settings_store';
import { applyPreferences, type UserSettings } from '../storage/settings/user_settings_local';

const TAG = 'UserSettingsSync';

export interface AccountSettingsApi {
  // The user's settings record; its `settings` text may be missing or "{}".
  download(): Promise<{ settings?: string | null } | null>;
  upload(settings: string): Promise<void>;
}

function ownsGateway(): boolean {
  try {
    return currentLabel() === 'main';
  } catch {
    return false;
  }
}

export interface UserSettingsSyncDeps {
  // None until the account client is there: pulls and pushes then fail as signed out.
  account: AccountSettingsApi | null;
  settings: UserSettings;
  // The wait between push attempts; a test's own one records them.
  sleep?: (ms: number) => Promise<void>;
  // The quiet time a debounced push waits for.
  pushDelayMs?: number;
}

export interface UserSettingsSync {
  pull(): Promise<void>;
  // Never rejects: after the last attempt the failure is warned and dropped.
  push(options?: { maxRetries?: number; baseDelayMs?: number }): Promise<boolean>;
  // A push once no change has come for the push delay.
  debouncedPush(): void;
  cancelDebouncedPush(): void;
}

export interface CloudPayload {
  version: 1;
  notifications: unknown[];
  modelProviders: { activeProviderId: string | null; providers: ProviderMap };
  preferences: CloudPreferences;
}

// Keys stay on this machine (the credential store): the account service never receives them.
function withoutKeys(providers: ProviderMap): ProviderMap {
  const out: ProviderMap = {};
  for (const [id, { apiKey: _key, ...rest }] of Object.entries(providers)) out[id] = rest;
  return out;
}

type CloudPreferences = Omit<UserPreferences, 'proxyApiKey'>;

function withoutProxyKey(prefs: UserPreferences): CloudPreferences {
  const { proxyApiKey: _key, ...rest } = prefs;
  return rest;
}

export function buildPayload(settings: UserSettings): CloudPayload {
  const { models } = settings;
  return {
    version: 1,
    notifications: settings.notifications.list(),
    modelProviders: { activeProviderId: models.activeProviderId(), providers: withoutKeys(ownProviders(models.providers())) },
    preferences: withoutProxyKey(settings.preferencesPayload()),
  };
}

// Applies a pulled payload. A notification list replaces the local one only when it holds
// notifications, as a load does: an empty list from the account service never wipes them.
export async function applyPayload(settings: UserSettings, payload: unknown): Promise<boolean> {
  const p = payload as Partial<CloudPayload> | null;
  if (!p || typeof p !== 'object' || p.version !== 1) {
    Logger.warn(TAG, 'Payload 版本不兼容或为空，跳过应用');
    return false;
  }
  if (Array.isArray(p.notifications) && p.notifications.length > 0) settings.notifications.replace(p.notifications);
  const mp = p.modelProviders;
  if (mp && mp.providers && typeof mp.providers === 'object') {
    const { models } = settings;
    await models.ready();
    const own = ownProviders(mp.providers);
    models.merge(own);
    Logger.info(TAG, `已合并 ${Object.keys(own).length} 个模型 Provider`);
    if (mp.activeProviderId) models.setActive(mp.activeProviderId);
    await settings.saveUserSettings();
    try {
      const payload = { providers: models.providers(), activeProviderId: models.activeProviderId(), sourceLabel: currentLabel() };
      emit('model-providers-changed', payload).catch((e) => Logger.warn(TAG, 'model-providers-changed 发送失败:', e));
    } catch {
      // Outside the shell: no other window to tell.
    }
  }
  if (p.preferences) {
    const store = settings.store();
    const before = store.proxyApiKey;
    const prefs = settings.preferencesPayload();
    applyPreferences(prefs, p.preferences);
    Object.assign(store, prefs);
    if (store.proxyApiKey !== before) {
      await settings.saveUserSettings();
      if (ownsGateway()) await store.syncProxyConfigToServer();
    }
  }
  return true;
}

export function createUserSettingsSync(deps: UserSettingsSyncDeps): UserSettingsSync {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const api = (): AccountSettingsApi => {
    if (!deps.account) throw new Error('未登录：账号服务不可用');
    return deps.account;
  };

  async function pull(): Promise<void> {
    try {
      const record = await api().download();
      const text = record?.settings;
      if (text && text !== '{}') {
        await applyPayload(deps.settings, JSON.parse(text));
        Logger.info(TAG, '✅ 用户设置已从云端同步');
      } else {
        Logger.info(TAG, '云端无已保存的设置（首次登录）');
      }
    } catch (e) {
      Logger.warn(TAG, '拉取用户设置失败（不影响使用）:', e);
    }
  }

  async function push(options: { maxRetries?: number; baseDelayMs?: number } = {}): Promise<boolean> {
    const attempts = Math.max(1, options.maxRetries ?? 3);
    const base = options.baseDelayMs ?? 2000;
    for (let attempt = 1; attempt <= attempts; attempt++) {
      try {
        await api().upload(JSON.stringify(buildPayload(deps.settings)));
        Logger.info(TAG, '✅ 用户设置已上传到云端');
        return true;
      } catch (e) {
        if (attempt === attempts) {
          Logger.warn(TAG, `上传用户设置失败（已重试 ${attempts} 次）:`, e);
          return false;
        }
        await sleep(base * 2 ** (attempt - 1));
      }
    }
    return false;
  }

  const later = debounce(() => void push(), deps.pushDelayMs ?? 5000);
  return { pull, push, debouncedPush: later.call, cancelDebouncedPush: later.cancel };
}

export { OFFICIAL_PREFIX };
