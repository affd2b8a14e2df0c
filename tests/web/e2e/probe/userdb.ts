// A page with the user database alone, for the end-to-end tests: the store, the repositories and
// the settings rows at the test's hand.
import { createPinia, setActivePinia } from 'pinia';
import * as userdb from '../../../../web/storage/db';

setActivePinia(createPinia());
const store = userdb.useDBStore();
const api = { ...userdb, store };
(window as unknown as { __userdb: typeof api }).__userdb = api;
