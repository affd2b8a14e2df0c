// What the flow editor window is handed by its entry: its stores and the actions that reach the
// program (windows, the workbench hand-over, toasts).
import type { InjectionKey } from 'vue';
import type { ModelStore } from '../../ai';
import type { FlowListStore } from '../../flow/list_store';
import type { FlowNode } from '../../flow/record';
import type { WorkflowStore } from '../../flow/workflow_store';
import type { FlowGenerationServices } from './ai_panel';
import type { SkillUploadServices } from './skill/skill_upload';

export interface FlowEditorServices {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  models(): ModelStore;
  userDataPath(): string | null;
  uuid(): string;
  // Opens the workbench for the flow; its window label, or null when it did not open.
  openWorkbench(flowId: string): Promise<string | null>;
  // Keeps the main window away while this window hands over, then waits for the other to show.
  handOver(target: string): Promise<boolean>;
  closeWindow(): Promise<void>;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
  // One node run on its own by a new flow engine; its result.
  runNode(node: FlowNode, flowId: string | null): Promise<unknown>;
  // The AI service's streamed answer to a prompt.
  streamChat(prompt: string, onChunk: (text: string) => void): Promise<void>;
  // A question with two buttons; true for the first.
  confirm(message: string, title: string, ok: string, cancel: string): Promise<boolean>;
  message(text: string, title: string): Promise<void>;
  openPath(path: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  // The address a local file is shown by.
  fileUrl(path: string): string;
  resolveShortcut(path: string): Promise<string>;
  fileSize(path: string): Promise<number>;
  // The hosts of the AI handler's picture services.
  imageHosts(): string[];
  // A hidden knowledge base over the files, indexed in the background.
  indexFiles?(name: string, description: string, paths: string[]): Promise<{ id: string; name: string }>;
  // Skill packages compiled into the flow's nodes.
  skillUpload?: SkillUploadServices;
  // A flow built by the model from a sentence.
  generation?: FlowGenerationServices;
}

export const FLOW_EDITOR_SERVICES: InjectionKey<FlowEditorServices> = Symbol('flow-editor-services');
// Settles once the opened flow is read (at once for a new flow).
export const FLOW_LOADED: InjectionKey<Promise<void>> = Symbol('flow-editor-loaded');

export type { PageHooks } from '../../pages/runtime/window';
