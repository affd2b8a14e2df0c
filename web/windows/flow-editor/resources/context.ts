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
export interface PanelKnowledgeInfo {
  name: string;
  description?: string;
  type: 'local' | 'remote';
  files?: string[];
  remoteUrl?: string;
  remoteKey?: string | null;
}

export interface RemoteTest {
  success: boolean;
  responseTime: number | null;
  error?: string;
}

export type PanelProgress = (kbId: string, done: number, total: number, file: string) => void;

export interface PanelKnowledge {
  prepare(): Promise<void>;
  // The new base's id; indexing goes on in the background and ends with `onDone`.
  create(info: PanelKnowledgeInfo, onProgress?: PanelProgress, onDone?: (id: string) => void): Promise<string>;
  update(id: string, info: Partial<PanelKnowledgeInfo>, onProgress?: PanelProgress, onDone?: (id: string) => void): Promise<void>;
  testRemote(url: string, key?: string | null): Promise<RemoteTest>;
  // The stored key of a remote base (the credential store's), or null.
  remoteKey(id: string): Promise<string | null>;
  recordTest(id: string, result: RemoteTest): Promise<void>;
  remove(id: string): Promise<void>;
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
