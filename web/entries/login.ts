// The login window: the browser sign-in of the account, waiting for the main page to take the link.
import { createPinia, setActivePinia } from 'pinia';
import { watch } from 'vue';
import { mountLogin } from '../windows/login/mount';
import { pageAccount } from './account';
import { reachSignInPage } from '../cloud/account';
import { pageWindowManager } from './services';

setActivePinia(createPinia());
const account = pageAccount({ wm: pageWindowManager(), space: () => null, sync: () => null });
mountLogin({
  reachService: () => reachSignInPage(),
  openLogin: () => account.cloud.openLogin(),
  whenSignedIn: (run) => watch(() => account.store.isLoggedIn, (v) => v && run(), { immediate: true }),
});
