// The main page: the account and the user's data space over the program, the layout with the
// signed-in user, and the start-up (onboarding, the sign-in or the last user, then the window).
import { h, reactive, watch } from 'vue';
import { currentLabel, invoke, listen } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { useSleekToast } from '../pages/widgets/toast';
import { realClock } from '../shell/windows';
import { createCloudCheck, type DiffRow } from '../windows/main/cloud_check';
import { useDBStore } from '../storage/db';
import { startMainWindow } from '../shell/startup';
import MainLayout from '../windows/main/MainLayout.vue';
import MainOverlays from '../windows/main/MainOverlays.vue';
import { mountMainPage } from '../windows/main/page';
import { askSignIn } from '../windows/main/sign_in_confirm';
import { lateAccountHooks, pageAccount, type PageAccount } from './account';
import { accountServiceBase, fetchComponentCatalogue } from '../cloud/account';
import { restoreOrStartOffline } from '../cloud/offline_start';
import { createNotificationCentre } from '../windows/main/notifications';
import { mainBackground } from './main_background';
import { FLOW_NOTIFICATION_EVENT } from '../cloud/notices/flow_notifier';
import type { InAppNotification } from '../windows/main/background';
import { mainStartupDeps } from './main_deps';
import { mainServices } from './main_services';
import { pageShortcuts } from './main_shortcuts';
import { flowStores, linkModelStore, pageSettings, pageWindowManager, useModelStore, userServices } from './services';

// Where more open GGUF models are found.
const MODEL_HUB_URL = 'https://modelscope.cn/models?libraries=GGUF';

if (window.location.pathname === '/' || window.location.pathname === '/index.html') {
  const wm = pageWindowManager();
  let account: PageAccount | null = null;
  const settings = pageSettings();
  const stores = flowStores(settings);
  const { useFlowStore } = stores;
  // The list is read as soon as the user's database opens (a restore, a sign-in, the offline
  // user), not only once the schedulers start.
  const { sync, space } = userServices({
    settings,
    account: lateAccountHooks(() => account!),
    flows: { load: () => useFlowStore().loadFlows(), clear: () => useFlowStore().clear() },
  });
  const notifications = createNotificationCentre();
  // The results of runs in every window, the main window's own among them.
  void listen<InAppNotification>(FLOW_NOTIFICATION_EVENT, (e) => notifications.add(e.payload)).catch((e) => Logger.error('MainLayout', 'listening for flow notifications failed:', e));
  linkModelStore({
    cloudGet: (path) => account!.client.request(path),
    notify: (n) => notifications.add({ title: n.title, content: n.content, category: 'model', level: n.level }),
  });
  const signedIn = () => account?.store.isLoggedIn === true;
  const check = createCloudCheck({
    signedIn,
    hasAccessToken: async () => {
      const id = account?.store.user?.id;
      return !!id && (await account!.auth.hasStoredTokens(String(id)).catch(() => false));
    },
    localFlows: () => useFlowStore().flows,
    diff: async (flows) => {
      const body = { flows: flows.map((f) => ({ localFlowId: f.id, syncVersion: f.cloud_sync_version ?? 0, contentHash: f.cloud_content_hash ?? '', updatedAt: f.updated_at ?? new Date().toISOString() })) };
      const answer = (await account!.client.request('/api/sync/flows/diff', { method: 'POST', body: JSON.stringify(body) })) as { diffs?: unknown; data?: { diffs?: unknown } } | null;
      const rows = answer?.diffs ?? answer?.data?.diffs;
      if (!Array.isArray(rows)) throw new Error('diff answer without rows');
      return rows as DiffRow[];
    },
    // Flows come down from the cloud once its download lands.
    pull: null,
    reload: () => useFlowStore().loadFlows(),
    deleteProjectFolder: (name) => invoke('delete_project_folder', { customRoot: settings.useSettingsStore().userDataPath ?? null, projectFolderName: name }).then(() => undefined),
    removeFlow: (id) => useFlowStore().removeFlow(id),
    toast: (text, kind) => (kind === 'error' ? useSleekToast().error(text, 3000) : useSleekToast().success(text, 3000)),
    clock: realClock,
    log: Logger,
  });
  const services = mainServices({
    wm,
    settings,
    flows: () => useFlowStore(),
    notifications,
    signedIn,
    user: () => account?.store.user ?? null,
    signOut: async () => void (await account?.store.logout()),
    providerActive: () => {
      const m = useModelStore();
      return !!m.activeProviderId && !!m.providers[m.activeProviderId];
    },
    accountRequest: (path) => account!.client.request(path),
    models: {
      store: () => useModelStore(),
      ai: async () => (await import('./ai_service')).aiService,
      call: (cmd, args) => invoke(cmd as never, (args ?? {}) as never) as Promise<unknown>,
      baseComponents: () => fetchComponentCatalogue(account!.auth),
      modelScopeUrl: () => MODEL_HUB_URL,
    },
    quickRun: { wm, settings, stores },
    cloud: reactive({
      available: true,
      states: check.states,
      ghosts: check.ghosts,
      pull: async () => {
        throw new Error('cloud download is not available in this build');
      },
    }),
  });
  // One background run per mount of the layout.
  const background = () => mainBackground({ wm, flows: () => useFlowStore(), notifications, signedIn, settings, services });
  window.addEventListener('focus', () => check.onFocus());
  watch(signedIn, (now) => now && check.onSignIn());
  // The official models of the account, once someone is signed in.
  watch(signedIn, (now) => now && void useModelStore().loadOfficialModels().catch((e: unknown) => Logger.warn('App', 'official models:', e)), { immediate: true });
  const shown = mountMainPage(MainLayout, {
    layoutProps: () => ({ displayName: account?.store.displayName ?? '未登录', background, services }),
    overlay: () => h(MainOverlays, { authError: account?.store.authError ?? null, onDismissKicked: () => account?.store.clearAuthError() }),
  });
  // The list's first check a second after it renders.
  const page = { ...shown, renderLayout: async () => (await shown.renderLayout(), check.onMounted()) };
  const label = currentLabel();
  account = pageAccount({
    wm,
    space: () => space,
    sync: () => sync,
    // The question needs the window: shown for it, hidden again after a refusal if it was hidden.
    confirmSignIn: async (user, kind) => {
      const wasVisible = await invoke('plugin:window|is_visible', { label }).catch(() => true);
      if (!wasVisible) await page.showWindow();
      const yes = await askSignIn(user, kind);
      if (!yes && !wasVisible) await wm.hideMainWindow().catch(() => undefined);
      return yes;
    },
  });
  const { store, cloud } = account;
  window.addEventListener('focus', () => {
    if (store.isLoggedIn) void store.refreshUser();
  });
  void startMainWindow(
    mainStartupDeps(page, wm, space, {
      setupDeepLinkOnly: () => cloud.setupDeepLinkOnly(),
      restoreUserDataSpace: () =>
        restoreOrStartOffline({
          base: accountServiceBase,
          restore: () => space.restoreUserDataSpace(),
          openSpace: (id, nick) => space.initUserDataSpace(id, nick),
          enterOffline: (id) => store.enterOffline(id),
          log: Logger,
        }),
      signedInWithDatabase: () => store.isLoggedIn && useDBStore().status === 'connected',
      onSignedOut: (run) => account!.onSignedOut(run),
      initGlobalShortcuts: () => pageShortcuts(settings, wm, services),
      // The skills come with the flow engine, loaded after the window shows.
      async ensureSkillsInitialized(source) {
        const m = await import('./main_quick_run');
        m.setQuickRunParts({ wm, settings, stores });
        m.ensureSkills(source);
      },
    }),
  ).catch((e) => Logger.error('App', 'start-up failed:', e));
} else {
  Logger.warn('PageRuntime', `/index.html loaded under ${window.location.pathname}: nothing mounted`);
}
