// The workbench page: the user's data space, the flow stores, one engine per run, and the
// window's own hooks (showing, readiness, the pre-created window's announcement).
import { orbitane } from '../api/global';
import { createPageApp } from '../pages/runtime/app';
import { currentLabel, invoke } from '../pages/runtime/bridge';
import { clearEditingCache, closeCurrentWindow, suppressContextMenu } from '../pages/runtime/window';
import { useSleekToast } from '../pages/widgets/toast';
import { useDBStore } from '../storage/db/connection';
import WorkbenchApp from '../windows/workbench/WorkbenchApp.vue';
import { WORKBENCH_SERVICES, type RunEngine, type WorkbenchServices } from '../windows/workbench/context';
import { forwardingInteractionBroker, pageInteractionServices } from './interaction';
import { flowStores, pageSettings, pageWindowManager, taskPageHooks, useModelStore, userServices } from './services';
import { flowRunServices } from './flow_page';
import type { pageSkillServices } from './flow_services';
import type { PageKnowledge } from './knowledge';
import { unattendedPermission } from './unattended';

suppressContextMenu();
clearEditingCache();
const settings = pageSettings();
const { space } = userServices({ settings });
const stores = flowStores(settings);
const { useFlowStore, useWorkflowStore } = stores;
const { persistence, useExecutionStore } = flowRunServices(settings, useFlowStore);
const windows = pageWindowManager();
let skills: ReturnType<typeof pageSkillServices> | null = null;
// The run's questions show over this window; the engine and the host share the broker.
const useBroker = forwardingInteractionBroker(windows);

const fs = () => {
  const p = orbitane().fs;
  if (!p) throw new Error('the file-system plug-in is not installed in this page');
  return p;
};

// Made when the first run needs it.
let knowledge: PageKnowledge | undefined;

// One run's engine. The engine, the skills and the document readers load with the first run.
async function runEngine(): Promise<RunEngine> {
  const [{ pageFlowEngine, pageSkillServices }, { pageKnowledge }] = await Promise.all([import('./flow_services'), import('./knowledge')]);
  return pageFlowEngine({
    settings,
    records: useExecutionStore(),
    persistence,
    flows: useFlowStore(),
    workflow: useWorkflowStore(),
    skills: (skills ??= pageSkillServices(settings, undefined, stores)),
    broker: useBroker(),
    dangerousAllowed: (id) => unattendedPermission.allowed(id),
    knowledge: (knowledge ??= pageKnowledge(settings, stores)).flow,
  });
}

// The window holds its engine at once; each call waits for it, in the order they were made.
function lateEngine(made: Promise<RunEngine>): RunEngine {
  return {
    start: async (flowId, runMode, trigger) => (await made).start(flowId, runMode, trigger),
    stop: async () => (await made).stop(),
    pause: () => void made.then((e) => e.pause()),
    resume: () => void made.then((e) => e.resume()),
    executeSingleNode: async (node, flowId) => (await made).executeSingleNode(node, flowId),
  };
}

const services: WorkbenchServices = {
  workflow: () => useWorkflowStore(),
  flows: () => useFlowStore(),
  records: () => useExecutionStore(),
  models: () => useModelStore(),
  newEngine: () => lateEngine(runEngine()),
  userDataPath: () => settings.useSettingsStore().userDataPath,
  invoke: (cmd, args) => invoke(cmd as never, args as never),
  async nodeRows(sessionId) {
    const db = useDBStore().db;
    if (!db) return [];
    return db.select('SELECT input_data, output_data FROM node_executions WHERE session_id = $1', [sessionId]);
  },
  exists: (p) => fs().exists(p),
  files: {
    readTextFile: (p) => fs().readTextFile(p),
    readFile: (p) => fs().readFile(p),
    writeFile: (p, d) => fs().writeFile(p, d),
    copyFile: (a, b) => fs().copyFile(a, b),
  },
  removeTree: (p) => fs().remove(p, { recursive: true }),
  async openEditor(flowId) {
    const label = currentLabel();
    windows.suppressMainRestoreOnce(label, 8000);
    const editor = await windows.open('flow-editor', { id: flowId });
    if (editor && !(await windows.waitForWindowVisible(editor, 6000))) console.warn('[WorkBench] 等待编辑器窗口可见超时，继续关闭当前工作台:', editor);
  },
  closeWindow: () => closeCurrentWindow(),
  interaction: { broker: () => useBroker(), services: pageInteractionServices() },
  toast: (m, kind, ms) => (kind === 'error' ? useSleekToast().error(m, ms) : useSleekToast().success(m, ms)),
};

const app = createPageApp(WorkbenchApp, {}, {
  hooks: taskPageHooks('workbench.html', space),
});
app.provide(WORKBENCH_SERVICES, services);
app.mount('#app');
