// A page with the flow stores of the program's entries over the user database, for the
// end-to-end tests.
import { createPinia, setActivePinia } from 'pinia';
import { flowStores } from '../../../../web/entries/services';
import { useDBStore } from '../../../../web/storage/db';

setActivePinia(createPinia());
const { useFlowStore, useWorkflowStore } = flowStores();
const api = { db: useDBStore(), flows: useFlowStore(), workflow: useWorkflowStore() };
(window as unknown as { __flows: typeof api }).__flows = api;
