// The services of a page, made once by its entry over the program's shell and handed to what uses
// them: the window manager, the settings, the user's data space with its settings sync and the
// model store.
import { defaultModelStoreDeps, type ModelStoreDeps } from '../ai/store/deps';
import { modelProviderHost } from '../ai/store/host';
import { defineModelStore } from '../ai/store/model_store';
import { createUserSettingsSync, type AccountSettingsApi, type UserSettingsSync } from '../cloud/user_settings_sync';
import { createUserSpace, type UserSpace, type UserSpaceDeps } from '../cloud/user_space';
import { orbitane } from '../api/global';
import { createFlowListStore } from '../flow/list_store';
import { createWorkflowStore, type CloudSwitch, type WorkflowDeps } from '../flow/workflow_store';
import { currentLabel, emit, invoke, listen } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { announcePrewarmReady, queryParams, showCurrentWindow, signalAppReady, type PageHooks } from '../pages/runtime/window';
import { userChildDeps } from './child_deps';
import { useSleekToast } from '../pages/widgets/toast';
import { useDBStore } from '../storage/db/connection';
import { Logger } from '../pages/runtime/logger';
import { realClock, shellPageEvents, shellWindowHost, WindowManager } from '../shell/windows';
import { createGateway, type Gateway } from '../storage/settings/gateway';
import { memoryNotificationHost } from '../storage/settings/hosts';
import { createSettings, type Settings } from '../storage/settings/settings';
import { shellSecrets } from '../storage/credentials';
import { shellFiles } from '../storage/profiles/files';
import { sdkTexts } from '../shell/applet/sdk_texts';
import { miniAppTemplate } from '../shell/applet/templates';
import { AppletOpener } from '../shell/applet/open';
import { desktopFileSrc } from '../storage/profiles/display_path';

// The manager of the windows as this page sees them.
export function pageWindowManager(): WindowManager {
  return new WindowManager({
    label: currentLabel(),
    host: shellWindowHost(),
    events: shellPageEvents(),
    clock: realClock,
    storage: globalThis.localStorage,
    log: Logger,
  });
}

// The model store of this page. Its gateway, saves and data root are those of the page's settings
// and its cloud pushes those of the settings sync, once the page has made them (`pageSettings`,
// `userServices`); before, there is no gateway and nothing is saved or pushed. The page's AI
// service reads the providers from it.
const linked: { settings?: Settings; sync?: UserSettingsSync; cloudGet?: (path: string) => Promise<unknown>; notify?: ModelStoreDeps['notify'] } = {};
const unlinked = defaultModelStoreDeps();
export const useModelStore = defineModelStore({
  postGateway: (path, body) => (linked.settings ? linked.settings.gateway.post(path, body) : unlinked.postGateway(path, body)),
  saveNow: () => (linked.settings ? linked.settings.user.saveUserSettings() : unlinked.saveNow()),
  saveLater: () => (linked.settings ? linked.settings.user.debouncedSaveUserSettings() : unlinked.saveLater()),
  dataRoot: () => (linked.settings ? linked.settings.useSettingsStore().dataRootPath : unlinked.dataRoot()),
  pushCloud: () => (linked.sync ? linked.sync.push({ maxRetries: 2 }) : unlinked.pushCloud()),
  pushCloudLater: () => (linked.sync ? linked.sync.debouncedPush() : unlinked.pushCloudLater()),
  cloudGet: (path) => (linked.cloudGet ? linked.cloudGet(path) : unlinked.cloudGet(path)),
  notify: (n) => (linked.notify ? linked.notify(n) : unlinked.notify(n)),
});

// The page's account requests and in-app notifications, for the model store (the recommended
// models, the notices of installs and downloads).
export function linkModelStore(parts: { cloudGet?: (path: string) => Promise<unknown>; notify?: ModelStoreDeps['notify'] }): void {
  Object.assign(linked, parts);
}

// The settings of this page over the program's files, credential store and local storage, and
// its gateway (`gateway`: a test's own). The providers they load and save are the model store's
// (the store is the page's, so it is looked up when used); the notification list is held in
// memory. The model store saves and pushes to the gateway through them.
export function pageSettings(parts: { gateway?: Gateway } = {}): Settings {
  const gateway = parts.gateway ?? createGateway();
  const settings = createSettings({
    files: shellFiles,
    secrets: shellSecrets,
    storage: () => (typeof localStorage === 'undefined' ? null : localStorage),
    gateway,
    models: modelProviderHost(() => useModelStore()),
    notifications: memoryNotificationHost(),
  });
  linked.settings = settings;
  return settings;
}

export interface UserServices {
  sync: UserSettingsSync;
  space: UserSpace;
}

// The account client and the flow list hand in their parts as they land.
export function userServices(parts: Omit<UserSpaceDeps, 'sync' | 'settings'> & { settings: Settings; accountSettings?: AccountSettingsApi | null }): UserServices {
  const { accountSettings, settings, ...rest } = parts;
  const sync = createUserSettingsSync({ account: accountSettings ?? null, settings: settings.user });
  linked.sync = sync;
  const space = createUserSpace({ providers: { sync: () => useModelStore().syncProviders() }, ...rest, settings: settings.user, sync });
  space.registerUserScopedReset('model-store', () => useModelStore().resetForUserSwitch());
  return { sync, space };
}

// The hooks of a task window's page (workbench, flow editor): the user's data space and the
// model store start with it, and it shows itself after two frames.
export function taskPageHooks(file: string, space: UserSpace): PageHooks {
  return {
    label: currentLabel(),
    query: queryParams(),
    async init() {
      await initChildDeps(userChildDeps(space)).catch((e) => console.error(`[${file}] 初始化失败:`, e));
      await useModelStore().start().catch((e: unknown) => console.warn(`[${file}] 模型加载失败:`, e));
    },
    async showWindow() {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await showCurrentWindow().catch((e) => console.error(`[${file}] 自显示失败:`, e));
    },
    markReady: signalAppReady,
    announcePrewarm: announcePrewarmReady,
    listen: (event: string, handler: (e: { payload: unknown }) => void) => listen(event as never, handler as never),
  };
}

export function shellFs() {
  const p = orbitane().fs;
  if (!p) throw new Error('the file-system plug-in is not installed in this page');
  return p;
}

// The files the flow stores and a run's outputs are kept in.
export const flowFiles = {
  exists: (p: string) => shellFs().exists(p),
  mkdir: (p: string) => shellFs().mkdir(p, { recursive: true }),
  remove: (p: string) => shellFs().remove(p),
  readFile: (p: string) => shellFs().readFile(p),
  writeFile: (p: string, d: Uint8Array) => shellFs().writeFile(p, d),
  readTextFile: (p: string) => shellFs().readTextFile(p),
  writeTextFile: (p: string, t: string) => shellFs().writeTextFile(p, t),
  copyFile: (a: string, b: string) => shellFs().copyFile(a, b),
};

// Opens mini-apps in windows of their own over the shell's files, the package commands and the
// settings' data folder; `signedIn` says whether a user is signed in (null: unknown).
export function pageAppletOpener(settings: Settings, signedIn: () => boolean | null): AppletOpener {
  const toast = useSleekToast();
  return new AppletOpener({
    files: {
      readTextFile: (p) => shellFs().readTextFile(p),
      writeTextFile: (p, t) => shellFs().writeTextFile(p, t),
      exists: (p) => shellFs().exists(p),
      remove: (p) => shellFs().remove(p),
      mkdir: (p) => shellFs().mkdir(p, { recursive: true }),
    },
    unpack: async (path, customRoot) => String(await invoke('unpack_kite_app', { path, customRoot })),
    tempDir: async () => String(await invoke('plugin:path|resolve_directory', { directory: 12 })),
    dataRoot: () => settings.useSettingsStore().userDataPath ?? null,
    signedIn,
    toastError: (text, ms) => toast.error(text, ms),
    createWindow: async (label, spec) => void (await invoke('plugin:webview|create_webview_window', { options: { label, ...spec } })),
    onDestroyed: (label, then) => {
      const stop = shellWindowHost().onDestroyed((gone) => {
        if (gone !== label) return;
        then();
        void stop.then((f) => f());
      });
    },
    assetUrl: desktopFileSrc,
    sdk: sdkTexts,
    template: miniAppTemplate,
    now: () => Date.now(),
    log: Logger,
  });
}

// The flow list and the workflow store of this page over the shell's database, events, files
// and dialogs. The account's cloud switch is handed in when it lands.
export function flowStores(settings: Settings, parts: { cloud?: CloudSwitch | null; kb?: WorkflowDeps['kb'] } = {}) {
  const userDataPath = () => settings.useSettingsStore().userDataPath;
  const useFlowStore = createFlowListStore({
    db: () => useDBStore().db,
    label: currentLabel,
    emit,
    listen: (event, handler) => listen(event, handler),
    invoke,
    userDataPath,
  });
  const toast = useSleekToast();
  const useWorkflowStore = createWorkflowStore({
    flows: () => useFlowStore(),
    dbOpen: () => useDBStore().db !== null,
    userDataPath,
    files: flowFiles,
    async pickImage(title, extensions) {
      const picked = await invoke('plugin:dialog|open', { options: { title, multiple: false, filters: [{ name: 'Image', extensions: [...extensions] }] } });
      return Array.isArray(picked) ? (picked[0] ?? null) : (picked ?? null);
    },
    // A picture is shrunk to the longest side the program keeps, as PNG, when that is smaller.
    async compressImage(bytes, ext) {
      const { compressImage } = await import('../flow/parsers/images');
      const input = new Blob([bytes as BlobPart]);
      const out = await compressImage(input);
      return out === input ? { bytes, ext } : { bytes: new Uint8Array(await out.arrayBuffer()), ext: 'png' };
    },
    message: async (text, title) => void (await orbitane().dialog?.message(text, { title })),
    toast: (m, kind) => (kind === 'error' ? toast.error(m) : toast.success(m)),
    storage: () => (typeof localStorage === 'undefined' ? null : localStorage),
    cloud: parts.cloud ?? null,
    kb: parts.kb,
  });
  return { useFlowStore, useWorkflowStore };
}
