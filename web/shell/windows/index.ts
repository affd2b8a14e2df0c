// The page's window manager over the program's windows, and the functions the pages call.
import { currentLabel } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { realClock, shellPageEvents, shellWindowHost } from './host';
import { WindowManager } from './manager';
import type { ScreenRect } from './popup_position';

export * from './host';
export * from './policy';
export { kitePopupPosition, type PopupPlace, type ScreenRect } from './popup_position';
export { EVENTS, TIMINGS, WindowManager, type ManagerDeps, type OpenKind, type OpenRequest } from './manager';

let instance: WindowManager | null = null;

export function windowManager(): WindowManager {
  instance ??= new WindowManager({
    label: currentLabel(),
    host: shellWindowHost(),
    events: shellPageEvents(),
    clock: realClock,
    storage: globalThis.localStorage,
    log: Logger,
  });
  return instance;
}

// Tests and stand-alone pages put their own in place.
export function setWindowManager(manager: WindowManager | null): void {
  instance = manager;
}

export const openWorkbenchWindow = (flowId: string, autoRun = false, showHistory = false) => windowManager().openWorkbenchWindow(flowId, autoRun, showHistory);
export const openFlowEditorWindow = (flowId?: string) => windowManager().openFlowEditorWindow(flowId);
export const openAiChatWindow = () => windowManager().openAiChatWindow();
export const openLoftChatWindow = (context?: unknown, voice = false) => windowManager().openLoftChatWindow(context, voice);
export const closeLoftChatWindow = () => windowManager().closeLoftChatWindow();
export const openKitePopupWindow = (rect?: Partial<ScreenRect> | null, record?: Record<string, unknown> | null) => windowManager().openKitePopupWindow(rect, record);
export const openHmiPopupWindow = () => windowManager().openHmiPopupWindow();
export const openHmiDesignerWindow = (taskId: string, initData?: string) => windowManager().openHmiDesignerWindow(taskId, initData);
export const openScriptDesignerWindow = (taskId: string, initData?: string) => windowManager().openScriptDesignerWindow(taskId, initData);
export const openKnowledgeGraphWindow = (projectId: string, isProject = true) => windowManager().openKnowledgeGraphWindow(projectId, isProject);
export const openLoginWindow = () => windowManager().openLoginWindow();
export const openOnboardingWindow = () => windowManager().openOnboardingWindow();
export const preWarmAiChatWindow = () => windowManager().preWarmAiChatWindow();
export const preWarmFlowEditorWindow = () => windowManager().preWarmFlowEditorWindow();
export const preWarmWorkbenchWindow = () => windowManager().preWarmWorkbenchWindow();
export const preWarmLoftChatWindow = () => windowManager().preWarmLoftChatWindow();
export const preWarmKitePopupWindow = () => windowManager().preWarmKitePopupWindow();
export const preWarmHmiPopupWindow = () => windowManager().preWarmHmiPopupWindow();
export const startPreWarmHealthCheck = () => windowManager().startPreWarmHealthCheck();
export const stopPreWarmHealthCheck = () => windowManager().stopPreWarmHealthCheck();
export const hideMainWindow = () => windowManager().hideMainWindow();
export const showMainWindow = () => windowManager().showMainWindow();
export const handleAppMinimize = (caller?: string) => windowManager().handleAppMinimize(caller);
export const initGlobalExclusiveWindowWatcher = () => windowManager().initGlobalExclusiveWindowWatcher();
export const suppressMainRestoreOnce = (label: string, duration?: number) => windowManager().suppressMainRestoreOnce(label, duration);
export const waitForWindowVisible = (label: string, limit?: number) => windowManager().waitForWindowVisible(label, limit);
export const closeAllChildWindowsOnLogout = () => windowManager().closeAllChildWindowsOnLogout();
export const closeAllChildWindowsSilently = () => windowManager().closeAllChildWindowsSilently();
