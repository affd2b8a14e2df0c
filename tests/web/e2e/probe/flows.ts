// A page with the flow stores and run services of the program's entries over the user database,
// for the end-to-end tests and benchmarks.
import { createPinia, setActivePinia } from 'pinia';
import { flowRunServices, flowStores } from '../../../../web/entries/services';
import { useDBStore } from '../../../../web/storage/db';
import { useSettingsStore } from '../../../../web/storage/settings/settings_store';

setActivePinia(createPinia());
const { useFlowStore, useWorkflowStore } = flowStores();
const { persistence, useExecutionStore } = flowRunServices(useFlowStore);
const api = { settings: useSettingsStore(), db: useDBStore(), flows: useFlowStore(), workflow: useWorkflowStore(), persistence, execution: useExecutionStore() };
(window as unknown as { __flows: typeof api }).__flows = api;
