// The settings store of this page (store "settings"): the machine settings, kept in local storage
// under "settings"; the signed-in user's preferences, filled by the user settings (the database
// rows and the credential store); the data root and the pushes to the local gateway.
import { defineStore } from 'pinia';
import { computed, reactive, toRefs, watch } from 'vue';
import { invoke } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { secretNames, type SecretStore } from '../credentials';
import { joinPath, type ShellFiles } from '../profiles/files';
import { profileService } from '../profiles/profile_service';
import type { Gateway } from './gateway';
import { generateKey } from './proxy_key';

const TAG = 'Settings';
export const LOCAL_KEY = 'settings';
export const DATA_ROOT_FOLDER = 'orbitane';

export type CloseAction = 'minimize' | 'close';
export type NotifyChannel = 'wecom' | 'dingtalk' | 'feishu' | string;

export interface LocalSettings {
  dataRootPath: string | null;
  autoStart: boolean;
  autoStartEngine: boolean;
  closeAction: CloseAction;
  shortcutKite: string;
  shortcutKiteChat: string;
  shortcutProductWindow: string;
  storageMode: string;
  onboardingCompleted: boolean;
  // The public text-to-image service a failed image generation may fall back to; it receives the
  // prompt, so it is off unless the user turns it on.
  publicImageFallback: boolean;
  publicImageBaseUrl: string;
  publicImageModel: string;
  // The marketplace and community sites the tray and the main window open.
  marketUrl: string;
  communityUrl: string;
}

export interface UserPreferences {
  notifySuccess: boolean;
  notifyFailure: boolean;
  notifyChannel: NotifyChannel;
  notifyWecom: string;
  notifyDingtalk: string;
  notifyFeishu: string;
  proxyEnabled: boolean;
  proxyApiKey: string;
}

export const localDefaults = (): LocalSettings => ({
  dataRootPath: null,
  autoStart: true,
  autoStartEngine: false,
  closeAction: 'minimize',
  shortcutKite: 'Alt+X',
  shortcutKiteChat: 'Ctrl+Space',
  shortcutProductWindow: 'Alt+D',
  storageMode: 'local',
  onboardingCompleted: false,
  publicImageFallback: false,
  publicImageBaseUrl: '',
  publicImageModel: '',
  marketUrl: 'https://orbitane.invalid/market',
  communityUrl: 'https://orbitane.invalid/community',
});

export const preferenceDefaults = (): UserPreferences => ({
  notifySuccess: true,
  notifyFailure: true,
  notifyChannel: 'wecom',
  notifyWecom: '',
  notifyDingtalk: '',
  notifyFeishu: '',
  proxyEnabled: true,
  proxyApiKey: '',
});

export const LOCAL_FIELDS: readonly (keyof LocalSettings)[] = Object.freeze(Object.keys(localDefaults()) as (keyof LocalSettings)[]);
export const PREFERENCE_FIELDS: readonly (keyof UserPreferences)[] = Object.freeze(Object.keys(preferenceDefaults()) as (keyof UserPreferences)[]);

// What the store reaches: the page's entry hands in the program's, a test its own.
export interface SettingsStoreParts {
  files: ShellFiles;
  secrets: SecretStore;
  storage: () => Storage | null;
  gateway: Pick<Gateway, 'post'>;
}

// The stored machine settings, each field taken only when of its type.
export function readLocalSettings(text: string | null): LocalSettings {
  const out = localDefaults();
  if (!text) return out;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return out;
  }
  if (!v || typeof v !== 'object') return out;
  const o = v as Record<string, unknown>;
  if (o.dataRootPath === null || typeof o.dataRootPath === 'string') out.dataRootPath = o.dataRootPath || null;
  for (const k of ['autoStart', 'autoStartEngine', 'onboardingCompleted', 'publicImageFallback'] as const) if (typeof o[k] === 'boolean') out[k] = o[k];
  if (o.closeAction === 'minimize' || o.closeAction === 'close') out.closeAction = o.closeAction;
  for (const k of ['shortcutKite', 'shortcutKiteChat', 'shortcutProductWindow', 'storageMode', 'publicImageBaseUrl', 'publicImageModel'] as const) {
    if (typeof o[k] === 'string') out[k] = o[k];
  }
  // Only web addresses: the system browser opens them.
  for (const k of ['marketUrl', 'communityUrl'] as const) {
    if (typeof o[k] === 'string' && /^https?:\/\//i.test(o[k])) out[k] = o[k];
  }
  return out;
}

// The store of a page over its parts; made once by the page's entry.
export function defineSettingsStore(parts: SettingsStoreParts) {
  return defineStore('settings', () => settingsSetup(parts));
}

export type UseSettingsStore = ReturnType<typeof defineSettingsStore>;
export type SettingsStore = ReturnType<UseSettingsStore>;

function settingsSetup(parts: SettingsStoreParts) {
  const { files, secrets, gateway } = parts;
  const storage = parts.storage();
  const local = reactive(readLocalSettings(storage?.getItem(LOCAL_KEY) ?? null));
  const prefs = reactive(preferenceDefaults());

  watch(
    local,
    () => {
      const out: Record<string, unknown> = {};
      for (const k of LOCAL_FIELDS) out[k] = local[k];
      try {
        parts.storage()?.setItem(LOCAL_KEY, JSON.stringify(out));
      } catch (e) {
        Logger.warn(TAG, '本地设置保存失败:', e);
      }
    },
    { deep: true, flush: 'sync' },
  );

  // The last proxy body the gateway accepted, in this page.
  let acceptedProxyBody: string | null = null;

  const userDataPath = computed(() => profileService.activeUserDataPath.value ?? local.dataRootPath);

  // The pushes reach the gateway one at a time, in the order they were made, whether their
  // callers wait for them or not: a later root never lands before an earlier one.
  let pushed: Promise<unknown> = Promise.resolve();
  function inOrder(run: () => Promise<void>): Promise<void> {
    const next = pushed.catch(() => undefined).then(run);
    pushed = next;
    return next;
  }

  // Never rejects. The body is taken when called.
  function syncRootToServer(): Promise<void> {
    const body = JSON.stringify({ custom_root: userDataPath.value ?? local.dataRootPath ?? null });
    return inOrder(async () => {
      try {
        const r = await gateway.post('/api/config/set_root', body);
        if (r.ok) Logger.info(TAG, '✅ 数据根目录已同步到 chat_server:', (r.body as { root_dir?: string } | null)?.root_dir);
        else Logger.warn(TAG, 'chat_server 同步失败:', r.status);
      } catch (e) {
        Logger.warn(TAG, 'chat_server 同步失败（服务可能尚未启动）:', e);
      }
    });
  }

  // Sends the proxy switch and key unless the gateway already accepted this very body.
  function syncProxyConfigToServer(): Promise<void> {
    const body = JSON.stringify({ enabled: prefs.proxyEnabled, api_key: prefs.proxyApiKey });
    return inOrder(async () => {
      if (body === acceptedProxyBody) return;
      try {
        const r = await gateway.post('/api/config/set_proxy_config', body);
        if (!r.ok) throw new Error(`HTTP ${r.status}`);
        acceptedProxyBody = body;
        Logger.info(TAG, '✅ 代理配置已同步到 chat_server');
      } catch (e) {
        Logger.warn(TAG, '同步代理配置失败:', e);
      }
    });
  }

  // The proxy settings reach the gateway once the user's key is known; an empty key admits no
  // client anyway.
  async function pushProxyIfKeyed(): Promise<void> {
    if (prefs.proxyApiKey) await syncProxyConfigToServer();
  }

  // Makes sure the data root is known, then pushes it and the proxy settings. `awaitSync: false`
  // returns once the root is known and leaves the pushes on their way (later pushes queue behind).
  async function ensureDataRootPath(options: { skipSync?: boolean; awaitSync?: boolean } = {}): Promise<void> {
    const sync = async () => {
      if (options.skipSync) return;
      const pushes = Promise.all([syncRootToServer(), pushProxyIfKeyed()]);
      if (options.awaitSync !== false) await pushes;
    };
    if (local.dataRootPath) {
      await sync();
      return;
    }
    try {
      const root = joinPath(await files.appDataDir(), DATA_ROOT_FOLDER);
      // Made with its parents when missing; an existing folder is kept as it is (one call, not a
      // question and then the making).
      await files.mkdir(root);
      Logger.info(TAG, '降级使用备选目录:', root);
      local.dataRootPath = root;
    } catch (e) {
      Logger.warn(TAG, '数据根目录初始化失败:', e);
      return;
    }
    await sync();
  }

  async function setDataRootPath(path: string | null): Promise<void> {
    local.dataRootPath = path || null;
    await syncRootToServer();
  }

  // A new key for the open user, kept in the credential store, then pushed.
  async function generateProxyApiKey(userId: string | null): Promise<string> {
    const key = generateKey();
    if (userId) await secrets.set(secretNames.proxyApiKey(userId), key);
    prefs.proxyApiKey = key;
    await syncProxyConfigToServer();
    return key;
  }

  async function setProxyEnabled(enabled: boolean): Promise<void> {
    prefs.proxyEnabled = enabled;
    await syncProxyConfigToServer();
  }

  async function setAutoStart(enabled: boolean): Promise<void> {
    try {
      await invoke(enabled ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
      local.autoStart = enabled;
      Logger.info(TAG, '开机自启动已' + (enabled ? '启用' : '禁用'));
    } catch (e) {
      Logger.warn(TAG, '设置开机自启动失败:', e);
      // The switch shows what the system has, which the failed call may or may not have changed.
      local.autoStart = !enabled;
      await checkAutoStart();
    }
  }

  async function checkAutoStart(): Promise<void> {
    try {
      local.autoStart = await invoke('plugin:autostart|is_enabled');
    } catch {
      // The registration stays as last known.
    }
  }

  function resetUserScoped(): void {
    Object.assign(prefs, preferenceDefaults());
  }

  return {
    ...toRefs(local),
    ...toRefs(prefs),
    userDataPath,
    syncRootToServer,
    syncProxyConfigToServer,
    ensureDataRootPath,
    setDataRootPath,
    generateProxyApiKey,
    setProxyEnabled,
    setAutoStart,
    checkAutoStart,
    resetUserScoped,
  };
}
