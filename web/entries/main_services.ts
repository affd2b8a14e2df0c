// The main window's services over the program: the flow list, quick runs on engines loaded when
// the first one starts, the side panel's window sizes, the windows it opens, the account pages,
// the home configuration, and the local permission for dangerous skills in unattended runs.
import { reactive } from 'vue';
import { currentLabel, invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { useSleekToast } from '../pages/widgets/toast';
import { realClock, type WindowManager } from '../shell/windows';
import type { FlowListStore } from '../flow/list_store';
import type { Settings } from '../storage/settings/settings';
import type { MainCloud, MainModels, MainServices, MainUser } from '../windows/main/context';
import { readHomeConfig } from '../windows/main/home';
import type { NotificationCentre } from '../windows/main/notifications';
import { createPanelState } from '../windows/main/panel';
import type { PickSource } from '../windows/main/pointer_pick';
import { mainPointerPick } from './main_pointer';
import { createQuickRuns } from '../windows/main/quick_run';
import { accountServiceBase } from '../cloud/account';
import type { QuickRunParts } from './main_quick_run';
import { unattendedPermission } from './unattended';
import { settingsPanelServices } from './main_settings';

const TAG = 'MainLayout';

export interface MainServiceParts {
  wm: WindowManager;
  settings: Settings;
  flows(): FlowListStore;
  notifications: NotificationCentre;
  signedIn(): boolean;
  user(): MainUser | null;
  signOut(): Promise<void>;
  providerActive(): boolean;
  // The account service's answer to a request of the signed-in user.
  accountRequest(path: string): Promise<unknown>;
  cloud?: MainCloud;
  models: MainModels;
  quickRun: Omit<QuickRunParts, 'dangerousAllowed'>;
}

const noCloud: MainCloud = {
  available: false,
  states: {},
  ghosts: [],
  pull: async () => {
    throw new Error('cloud sync is not available in this build');
  },
};

export function mainServices(parts: MainServiceParts): MainServices & { pick(source: PickSource, repick?: boolean): Promise<void> } {
  const { wm, settings } = parts;
  const toast = useSleekToast();
  const label = currentLabel();
  const windowCall = (op: 'minimize' | 'unminimize' | 'show' | 'set_focus') => invoke(`plugin:window|${op}`, { label }).then(() => undefined);
  const panel = createPanelState((width, height) => {
    invoke('plugin:window|set_size', { label, value: { Logical: { width, height } } }).catch((e) => Logger.warn(TAG, 'sizing the window failed:', e));
  });

  let engines: Promise<typeof import('./main_quick_run')> | null = null;
  const quickRuns = () => (engines ??= import('./main_quick_run'));
  let popup: { enable(): void; disable(): void } | null = null;
  const runs = createQuickRuns({
    async newEngine(flowId) {
      const m = await quickRuns();
      const made = m.quickRunEngine({ ...parts.quickRun, dangerousAllowed: (id) => unattendedPermission.allowed(id) }, flowId);
      popup = made.popup;
      return made.engine;
    },
    popupMode: { enable: () => popup?.enable(), disable: () => popup?.disable() },
    clock: realClock,
    now: () => Date.now(),
    log: Logger,
  });

  const pick = mainPointerPick(wm, settings, windowCall);

  const sites = () => settings.useSettingsStore();
  const market = () => sites().marketUrl;
  const openUrl = async (url: string) => void (await invoke('plugin:opener|open_url', { url }).catch((e) => Logger.warn(TAG, 'opening the address failed:', e)));

  const services: MainServices & { pick(source: PickSource, repick?: boolean): Promise<void> } = {
    signedIn: parts.signedIn,
    user: parts.user,
    flows: parts.flows,
    userDataPath: () => settings.useSettingsStore().userDataPath ?? null,
    runs,
    cloud: parts.cloud ?? reactive(noCloud),
    panel,
    models: parts.models,
    notifications: parts.notifications,
    settings: settingsPanelServices(settings, openUrl),
    providerActive: parts.providerActive,
    newFlow: async () => void (await wm.open('flow-editor', {})),
    openWorkbench: async (flowId, o) => void (await wm.open('workbench', { id: flowId, showHistory: o?.showHistory === true })),
    openAssistant: async () => void (await wm.open('aichat', {})),
    openVoiceChat: async () => void (await wm.open('loftchat', { voice: true })),
    pointerPick: (repick) => pick('window', repick === true),
    pick,
    signIn: async () => void (await wm.open('login')),
    signOut: parts.signOut,
    openUrl,
    accountSite: () => accountServiceBase().catch(() => null),
    marketUrl: (appId) => (appId ? `${market().replace(/\/+$/, '')}/app/${encodeURIComponent(appId)}` : market()),
    communityUrl: () => sites().communityUrl,
    helpUrl: () => `${sites().communityUrl.replace(/\/+$/, '')}/docs`,
    async homeConfig() {
      try {
        return readHomeConfig(await parts.accountRequest('/api/desktop/home-config'));
      } catch (e) {
        Logger.warn(TAG, 'the home configuration could not be read:', e);
        return null;
      }
    },
    closeWindow: async () => void (await invoke('plugin:window|close', { label }).catch((e) => Logger.warn(TAG, 'closing failed:', e))),
    minimise: () => windowCall('minimize').catch((e) => Logger.warn(TAG, 'minimising failed:', e)),
    unattended: unattendedPermission,
    toast: (text, kind, ms) => (kind === 'error' ? toast.error(text, ms ?? 2500) : toast.success(text, ms ?? 2500)),
  };
  return services;
}
