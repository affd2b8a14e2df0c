// What the resource panel is handed by the editor: its stores, the operations on resources, the
// dialogs, and the parts that later windows and the knowledge client provide.
import type { InjectionKey } from 'vue';
import type { FlowListStore } from '../../../flow/list_store';
import type { WorkflowStore } from '../../../flow/workflow_store';
import type { ResourceRepository, ScriptDesigner } from '../../../flow/resources';

export interface DropEvent {
  type: 'enter' | 'leave' | 'drop';
  paths?: string[];
}

// The knowledge client's side of the knowledge-base tab.
export interface PanelKnowledge {
  prepare(): Promise<void>;
  create(input: { name: string; description?: string; files?: string[]; kbType: 'local' | 'remote'; endpoint?: string; key?: string }): Promise<string>;
  testRemote(endpoint: string, key?: string): Promise<{ ok: boolean; ms: number; error?: string }>;
}

export interface InteractionDesigner {
  design(init: Record<string, unknown> | null): Promise<Record<string, unknown> | null>;
}

export interface ResourcePanelServices {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  repository: ResourceRepository;
  importSkill(flowId: string, path: string): Promise<{ name: string }>;
  pickFiles(options: { title: string; multiple: boolean; extensions?: string[] }): Promise<string[]>;
  userDataPath(): string | null;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
  confirm(message: string, title: string): Promise<boolean>;
  // Dropped paths: the desktop shell's drop events, or a test's in browser mode.
  onDragDrop(handler: (e: DropEvent) => void): Promise<() => void>;
  knowledge?: PanelKnowledge | null;
  scriptDesigner?: ScriptDesigner | null;
  interactionDesigner?: InteractionDesigner | null;
}

export const RESOURCE_PANEL_SERVICES: InjectionKey<ResourcePanelServices> = Symbol('resource-panel-services');
