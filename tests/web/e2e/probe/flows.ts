// A page with the flow stores and run services of the program's entries over the user database,
// for the end-to-end tests and benchmarks.
import { createPinia, setActivePinia } from 'pinia';
import { flowStores, pageSettings } from '../../../../web/entries/services';
import { flowRunServices } from '../../../../web/entries/flow_page';
import { useDBStore } from '../../../../web/storage/db';

setActivePinia(createPinia());
const settings = pageSettings();
const { useFlowStore, useWorkflowStore } = flowStores(settings);
const { persistence, useExecutionStore } = flowRunServices(settings, useFlowStore);
const api = { settings: settings.useSettingsStore(), db: useDBStore(), flows: useFlowStore(), workflow: useWorkflowStore(), persistence, execution: useExecutionStore() };
(window as unknown as { __flows: typeof api }).__flows = api;
