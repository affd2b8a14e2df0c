// The main page's start-up with the page's first screen as its layout, for the start-up benchmark:
// "?start=1" runs it as the main page's entry does; `initUserDataSpace` signs a user in first;
// "gateway" names the program's gateway. A stored sign-in counts as valid (the account client is
// not part of this build).
import { mainStartupDeps } from '../../../../web/entries/main_deps';
import { pageSettings, pageWindowManager, userServices } from '../../../../web/entries/services';
import PageSkeleton from '../../../../web/pages/widgets/PageSkeleton.vue';
import { mountMainPage } from '../../../../web/windows/main/page';
import { startMainWindow } from '../../../../web/shell/startup';
import { createGateway } from '../../../../web/storage/settings';

const query = new URLSearchParams(location.search);
const settings = pageSettings({ gateway: createGateway({ base: () => query.get('gateway') }) });
const { space } = userServices({ settings, account: { bindTokens: async () => {}, hasStoredTokens: async () => true, restoreSession: async () => true } });
const page = mountMainPage(PageSkeleton);
const w = window as unknown as { __startup: unknown; __shownAt?: number };
w.__startup = { initUserDataSpace: space.initUserDataSpace, settings: settings.useSettingsStore() };
if (query.get('start') === '1') {
  void startMainWindow(
    mainStartupDeps(
      {
        ...page,
        signalReady: () => {
          page.signalReady();
          w.__shownAt = performance.timeOrigin + performance.now();
        },
      },
      pageWindowManager(),
      space,
    ),
  );
}
