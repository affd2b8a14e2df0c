// A page with the model store alone, for the end-to-end tests: the store started over the
// program's commands and events, an AI service over it whose limits the test may change, the
// settings store, and the gateway's address at the test's hand.
import { createPinia, setActivePinia } from 'pinia';
import * as ai from '../../../../web/ai';
import { pageSettings, useModelStore } from '../../../../web/entries/services';
import { createGateway } from '../../../../web/storage/settings/gateway';
import type { SettingsStore } from '../../../../web/storage/settings/settings_store';

export interface AiProbe {
  ai: typeof ai;
  models: ai.ModelStore;
  service: ai.AiService;
  timings: ai.AiTimings;
  settings: SettingsStore;
  setGatewayBase(url: string): void;
  started: Promise<void>;
}

setActivePinia(createPinia());
let gatewayBase: string | null = null;
// The page's settings, shared by the probes built on this one.
export const settings = pageSettings({ gateway: createGateway({ base: () => gatewayBase }) });
const models = useModelStore();
const timings = { ...ai.AI_TIMINGS };
const service = ai.createAIService({ ...ai.defaultAiServiceDeps(), store: () => models }, { ai: timings });
const api: AiProbe = { ai, models, service, timings, settings: settings.useSettingsStore(), setGatewayBase: (url) => void (gatewayBase = url), started: models.start() };
(window as unknown as { __ai: AiProbe }).__ai = api;
