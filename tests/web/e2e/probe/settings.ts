// A page with the data space alone, for the end-to-end tests: the settings store, the profile
// registry, the user database and the user's settings at the test's hand.
import { createPinia, setActivePinia } from 'pinia';
import { userChildDeps } from '../../../../web/entries/child_deps';
import { userServices } from '../../../../web/entries/services';
import { initChildDeps } from '../../../../web/pages/runtime/child_deps';
import { useDBStore } from '../../../../web/storage/db';
import { profileService } from '../../../../web/storage/profiles';
import * as settings from '../../../../web/storage/settings';

setActivePinia(createPinia());
const { space } = userServices();
const api = { ...space, ...settings, initChildDeps, userChildDeps: () => userChildDeps(space), profileService, store: settings.useSettingsStore(), db: useDBStore() };
(window as unknown as { __space: typeof api }).__space = api;
