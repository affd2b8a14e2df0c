// The main page: the account and the user's data space over the program, the layout with the
// signed-in user, and the start-up (onboarding, the sign-in or the last user, then the window).
import { h } from 'vue';
import { currentLabel, invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { useDBStore } from '../storage/db';
import { startMainWindow } from '../shell/startup';
import MainLayout from '../windows/main/MainLayout.vue';
import MainOverlays from '../windows/main/MainOverlays.vue';
import { mountMainPage } from '../windows/main/page';
import { askSignIn } from '../windows/main/sign_in_confirm';
import { lateAccountHooks, pageAccount, type PageAccount } from './account';
import { createNotificationCentre } from '../windows/main/notifications';
import { mainBackground } from './main_background';
import { mainStartupDeps } from './main_deps';
import { mainServices } from './main_services';
import { pageShortcuts } from './main_shortcuts';
import { flowStores, pageSettings, pageWindowManager, useModelStore, userServices } from './services';

if (window.location.pathname === '/' || window.location.pathname === '/index.html') {
  const wm = pageWindowManager();
  let account: PageAccount | null = null;
  const settings = pageSettings();
  const { sync, space } = userServices({ settings, account: lateAccountHooks(() => account!) });
  const stores = flowStores(settings);
  const { useFlowStore } = stores;
  const notifications = createNotificationCentre();
  const signedIn = () => account?.store.isLoggedIn === true;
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
    quickRun: { wm, settings, stores },
  });
  // One background run per mount of the layout.
  const background = () => mainBackground({ wm, flows: () => useFlowStore(), notifications, signedIn, settings, services });
  const page = mountMainPage(MainLayout, {
    layoutProps: () => ({ displayName: account?.store.displayName ?? '未登录', background, services }),
    overlay: () => h(MainOverlays, { authError: account?.store.authError ?? null, onDismissKicked: () => account?.store.clearAuthError() }),
  });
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
      signedInWithDatabase: () => store.isLoggedIn && useDBStore().status === 'connected',
      onSignedOut: (run) => account!.onSignedOut(run),
      initGlobalShortcuts: () => pageShortcuts(settings, wm, services),
    }),
  ).catch((e) => Logger.error('App', 'start-up failed:', e));
} else {
  Logger.warn('PageRuntime', `/index.html loaded under ${window.location.pathname}: nothing mounted`);
}
