// A page with the window manager at the test's hand, as the main window's page holds it.
import { pageWindowManager } from '../../../../web/entries/services';
import { invoke } from '../../../../web/pages/runtime/bridge';

const wm = pageWindowManager();
const api = {
  windowManager: () => wm,
  invoke,
  openWorkbenchWindow: (flowId: string, autoRun?: boolean, showHistory?: boolean) => wm.open('workbench', { id: flowId, autoRun, showHistory }),
  openFlowEditorWindow: (flowId?: string) => wm.open('flow-editor', { id: flowId }),
  preWarmWorkbenchWindow: () => wm.precreate('workbench'),
  initGlobalExclusiveWindowWatcher: () => wm.initGlobalExclusiveWindowWatcher(),
  closeAllChildWindowsOnLogout: () => wm.closeAllChildWindowsOnLogout(),
  closeAllChildWindowsSilently: () => wm.closeAllChildWindowsSilently(),
};
export type ManagerProbe = typeof api;
(window as unknown as { __wm: ManagerProbe }).__wm = api;
