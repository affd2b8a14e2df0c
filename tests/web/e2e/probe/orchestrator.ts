// A page that builds a flow run as a window does: the user database, the flow stores, the model
// store and AI service, the skill services, and the engine of the program's entries; the model
// nodes answer through the AI service. The run record is kept in memory here.
import { createPinia, setActivePinia } from 'pinia';
import * as ai from '../../../../web/ai';
import { flowStores, pageFlowEngine, pageSkillServices } from '../../../../web/entries/services';
import type { RunRecords } from '../../../../web/flow/engine';
import { useDBStore } from '../../../../web/storage/db';
import { setGatewayBase } from '../../../../web/storage/settings/gateway';

setActivePinia(createPinia());
const models = ai.useModelStore();
const { useFlowStore, useWorkflowStore } = flowStores();
const flows = useFlowStore();

const states: Record<string, { status: string; output?: unknown; error?: string | null }> = {};
const finished: string[] = [];
const records: RunRecords = {
  sessionId: 'probe',
  nodeStates: states,
  initSession: async () => 'probe',
  startNode: async (id) => void (states[String(id)] = { status: 'running' }),
  completeNode: async (id, status, output, error) => {
    const s = states[String(id)];
    if (s) Object.assign(s, { status, output, error });
  },
  finishSession: async (r) => void finished.push(r),
  appendLog: () => {},
  setPaused: (p) => {
    for (const s of Object.values(states)) if (s.status === (p ? 'running' : 'paused')) s.status = p ? 'paused' : 'running';
  },
  updateNodeStreaming: () => {},
};

const engine = pageFlowEngine({
  records,
  flows,
  workflow: useWorkflowStore(),
  skills: pageSkillServices(),
  ai: async (_node, input, run) => {
    let text = '';
    await ai.AIService.chatCompletionStream({ messages: [{ role: 'user', content: String(input.prompt ?? '') }], signal: run.signal }, (t) => {
      text += t;
      run.onStream(text);
    });
    return text;
  },
});

export interface OrchestratorProbe {
  models: ai.ModelStore;
  db: ReturnType<typeof useDBStore>;
  flows: typeof flows;
  engine: typeof engine;
  states: typeof states;
  finished: string[];
  setGatewayBase(url: string): void;
  started: Promise<void>;
  run(flowId: string): Promise<string>;
}

const api: OrchestratorProbe = {
  models,
  db: useDBStore(),
  flows,
  engine,
  states,
  finished,
  setGatewayBase,
  started: models.start(),
  run: (flowId: string) => engine.start(flowId).then(() => 'done', (e: Error) => 'failed: ' + e.message),
};
(window as unknown as { __run: OrchestratorProbe }).__run = api;
