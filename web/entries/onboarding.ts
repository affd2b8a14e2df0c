// The onboarding window: the component installer over the backend, the catalogue of the account
// service, and the links to its sign-in and privacy pages.
import { createPinia, setActivePinia } from 'pinia';
import { accountServiceBase, fetchComponentCatalogue } from '../cloud/account';
import { invoke } from '../pages/runtime/bridge';
import { mountOnboarding } from '../windows/onboarding/mount';
import { pageAccount } from './account';
import { pageWindowManager } from './services';

setActivePinia(createPinia());
const account = pageAccount({ wm: pageWindowManager(), space: () => null, sync: () => null });
mountOnboarding({
  fetchCatalogue: () => fetchComponentCatalogue(account.auth),
  // The knowledge client opens the global store on first use.
  initKnowledgeClient: async () => {},
  openSignIn: () => account.cloud.openLogin(),
  openPrivacy: async () => invoke('plugin:opener|open_url', { url: (await accountServiceBase()) + '/privacy' }),
});
