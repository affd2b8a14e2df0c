// What the workbench window is handed by its entry: its stores and the actions that reach the
// program (the engine of one run, commands, files, windows).
import type { InjectionKey } from 'vue';
import type { ExecutionStore } from '../../flow/execution_store';
import type { FlowListStore } from '../../flow/list_store';
import type { WorkflowStore } from '../../flow/workflow_store';
import type { InteractionBroker } from '../../workbench/interaction/broker';
import type { InteractionServices } from '../../workbench/interaction/services';

export interface RunEngine {
  start(flowId: string, runMode?: string): Promise<void>;
  stop(): Promise<void>;
  pause(): void;
  resume(): void;
}

export interface WorkbenchServices {
  workflow(): WorkflowStore;
  flows(): FlowListStore;
  records(): ExecutionStore;
  newEngine(): RunEngine;
  userDataPath(): string | null;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The node rows of a stored run (their input and output name the folders the run wrote).
  nodeRows(sessionId: string): Promise<{ input_data?: unknown; output_data?: unknown }[]>;
  exists(path: string): Promise<boolean>;
  removeTree(path: string): Promise<void>;
  openEditor(flowId: string): Promise<void>;
  closeWindow(): Promise<void>;
  toast(message: string, kind: 'success' | 'error', ms?: number): void;
  // The questions of this window's runs and what their panels use.
  interaction: { broker(): InteractionBroker; services: InteractionServices };
}

export const WORKBENCH_SERVICES: InjectionKey<WorkbenchServices> = Symbol('workbench-services');

export type { PageHooks } from '../../pages/runtime/window';
