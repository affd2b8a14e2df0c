// A page that builds a flow run as a window does: the user database, the flow stores, the model
// store and AI service, the skill services, and the engine of the program's entries; the model
// nodes answer through the AI service.
import { createPinia, setActivePinia } from 'pinia';
import * as ai from '../../../../web/ai';
import { aiService } from '../../../../web/entries/ai_service';
import { flowStores, pageSettings, useModelStore } from '../../../../web/entries/services';
import { flowRunServices } from '../../../../web/entries/flow_page';
import { pageFlowEngine, pageSkillServices } from '../../../../web/entries/flow_services';
import { useDBStore } from '../../../../web/storage/db';
import { createGateway } from '../../../../web/storage/settings/gateway';
import type { SettingsStore } from '../../../../web/storage/settings/settings_store';

setActivePinia(createPinia());
let gatewayBase: string | null = null;
const settings = pageSettings({ gateway: createGateway({ base: () => gatewayBase }) });
const models = useModelStore();
const { useFlowStore, useWorkflowStore } = flowStores(settings);
const flows = useFlowStore();

const { persistence, useExecutionStore } = flowRunServices(settings, useFlowStore);
const records = useExecutionStore();
const engine = pageFlowEngine({
  settings,
  records,
  persistence,
  flows,
  workflow: useWorkflowStore(),
  skills: pageSkillServices(settings),
  ai: async (_node, input, run) => {
    let text = '';
    await aiService.chatCompletionStream({ messages: [{ role: 'user', content: String(input.prompt ?? '') }], signal: run.signal }, (t) => {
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
  records: typeof records;
  settings: SettingsStore;
  setGatewayBase(url: string): void;
  started: Promise<void>;
  run(flowId: string): Promise<string>;
}

const api: OrchestratorProbe = {
  models,
  db: useDBStore(),
  flows,
  engine,
  records,
  settings: settings.useSettingsStore(),
  setGatewayBase: (url) => void (gatewayBase = url),
  started: models.start(),
  run: (flowId: string) => engine.start(flowId).then(() => 'done', (e: Error) => 'failed: ' + e.message),
};
(window as unknown as { __run: OrchestratorProbe }).__run = api;
