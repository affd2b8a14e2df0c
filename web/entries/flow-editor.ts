// The flow editor page: the user's data space, the flow stores, the hooks of a task window and
// the hand-over of the flow to the workbench.
import { useModelStore } from '../ai';
import { createPageApp } from '../pages/runtime/app';
import { currentLabel } from '../pages/runtime/bridge';
import { clearEditingCache, closeCurrentWindow, suppressContextMenu } from '../pages/runtime/window';
import { useSleekToast } from '../pages/widgets/toast';
import { useSettingsStore } from '../storage/settings/settings_store';
import FlowEditorApp from '../windows/flow-editor/FlowEditorApp.vue';
import { FLOW_EDITOR_SERVICES, type FlowEditorServices } from '../windows/flow-editor/context';
import { flowStores, pageWindowManager, taskPageHooks, userServices } from './services';

suppressContextMenu();
clearEditingCache();
const { space } = userServices();
const { useFlowStore, useWorkflowStore } = flowStores();
const windows = pageWindowManager();

const services: FlowEditorServices = {
  workflow: () => useWorkflowStore(),
  flows: () => useFlowStore(),
  models: () => useModelStore(),
  userDataPath: () => useSettingsStore().userDataPath,
  uuid: () => crypto.randomUUID(),
  openWorkbench: (flowId) => windows.open('workbench', { id: flowId, autoRun: false, showHistory: false }),
  async handOver(target) {
    windows.suppressMainRestoreOnce(currentLabel(), 8000);
    return windows.waitForWindowVisible(target, 6000);
  },
  closeWindow: () => closeCurrentWindow(),
  toast: (m, kind, ms) => (kind === 'error' ? useSleekToast().error(m, ms) : useSleekToast().success(m, ms)),
};

const app = createPageApp(FlowEditorApp, {}, {
  hooks: taskPageHooks('flow-editor.html', space),
});
app.provide(FLOW_EDITOR_SERVICES, services);
app.mount('#app');
