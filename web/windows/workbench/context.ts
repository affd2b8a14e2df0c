// What the workbench window is handed by its entry: its stores and the actions that reach the
// program (the engine of one run, commands, files, windows).
import type { InjectionKey } from 'vue';
import type { ModelStore } from '../../ai';
import type { ExecutionStore } from '../../flow/execution_store';
import type { FlowNode } from '../../flow/record';
import type { FlowListStore } from '../../flow/list_store';
import type { WorkflowStore } from '../../flow/workflow_store';
import type { InteractionBroker } from '../../workbench/interaction/broker';
import type { InteractionServices } from '../../workbench/interaction/services';

export interface RunEngine {
  start(flowId: string, runMode?: string, trigger?: string): Promise<void>;
  stop(): Promise<void>;
  pause(): void;
  resume(): void;
  executeSingleNode(node: FlowNode, flowId: string | null): Promise<unknown>;
}

// The files the stage's views read, write and copy.
export interface StageFiles {
  readTextFile(path: string): Promise<string>;
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, data: Uint8Array): Promise<void>;
  copyFile(from: string, to: string): Promise<void>;
}

export interface WorkbenchServices {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  records(): ExecutionStore;
  models(): ModelStore;
  newEngine(): RunEngine;
  userDataPath(): string | null;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The node rows of a stored run (their input and output name the folders the run wrote).
  nodeRows(sessionId: string): Promise<{ input_data?: unknown; output_data?: unknown }[]>;
  exists(path: string): Promise<boolean>;
  files: StageFiles;
  removeTree(path: string): Promise<void>;
  openEditor(flowId: string): Promise<void>;
  closeWindow(): Promise<void>;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
  // The questions of this window's runs and what their panels use.
  interaction: { broker(): InteractionBroker; services: InteractionServices };
}

export type StageServices = Pick<WorkbenchServices, 'invoke' | 'toast' | 'files'>;

export const WORKBENCH_SERVICES: InjectionKey<WorkbenchServices> = Symbol('workbench-services');

export type { PageHooks } from '../../pages/runtime/window';
