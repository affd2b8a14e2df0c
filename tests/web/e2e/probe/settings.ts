// A page with the data space alone, for the end-to-end tests: the settings store, the profile
// registry, the user database and the user's settings at the test's hand.
import { createPinia, setActivePinia } from 'pinia';
import { userChildDeps } from '../../../../web/entries/child_deps';
import { pageSettings, userServices } from '../../../../web/entries/services';
import { initChildDeps } from '../../../../web/pages/runtime/child_deps';
import { useDBStore } from '../../../../web/storage/db';
import { profileService } from '../../../../web/storage/profiles';
import { createGateway } from '../../../../web/storage/settings';

setActivePinia(createPinia());
let gatewayBase: string | null = null;
const settings = pageSettings({ gateway: createGateway({ base: () => gatewayBase }) });
const { space } = userServices({ settings });
const setGatewayBase = (url: string) => void (gatewayBase = url);
const api = { ...space, setGatewayBase, initChildDeps, userChildDeps: () => userChildDeps(space), profileService, store: settings.useSettingsStore(), db: useDBStore() };
(window as unknown as { __space: typeof api }).__space = api;
