// What the flow editor window is handed by its entry: its stores and the actions that reach the
// program (windows, the workbench hand-over, toasts).
import type { InjectionKey } from 'vue';
import type { useModelStore } from '../../ai';
import type { FlowListStore } from '../../flow/list_store';
import type { WorkflowStore } from '../../flow/workflow_store';

export interface FlowEditorServices {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  models(): ReturnType<typeof useModelStore>;
  userDataPath(): string | null;
  uuid(): string;
  // Opens the workbench for the flow; its window label, or null when it did not open.
  openWorkbench(flowId: string): Promise<string | null>;
  // Keeps the main window away while this window hands over, then waits for the other to show.
  handOver(target: string): Promise<boolean>;
  closeWindow(): Promise<void>;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
}

export const FLOW_EDITOR_SERVICES: InjectionKey<FlowEditorServices> = Symbol('flow-editor-services');
// Settles once the opened flow is read (at once for a new flow).
export const FLOW_LOADED: InjectionKey<Promise<void>> = Symbol('flow-editor-loaded');

export type { PageHooks } from '../../pages/runtime/window';
