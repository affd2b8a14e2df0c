// A page with the model store alone, for the end-to-end tests: the store started over the
// program's commands and events, the AI service, the settings store, and the gateway's address at
// the test's hand.
import { createPinia, setActivePinia } from 'pinia';
import * as ai from '../../../../web/ai';
import { setGatewayBase } from '../../../../web/storage/settings/gateway';
import { useSettingsStore, type SettingsStore } from '../../../../web/storage/settings/settings_store';

export interface AiProbe {
  ai: typeof ai;
  models: ai.ModelStore;
  settings: SettingsStore;
  setGatewayBase(url: string): void;
  started: Promise<void>;
}

setActivePinia(createPinia());
const models = ai.useModelStore();
const api: AiProbe = { ai, models, settings: useSettingsStore(), setGatewayBase, started: models.start() };
(window as unknown as { __ai: AiProbe }).__ai = api;
