// The AI probe page (model store, AI service, gateway address) with the page's skill services.
import { settings } from './ai';
import { pageSkillServices } from '../../../../web/entries/flow_services';

const services = pageSkillServices(settings);
services.initSkills();
const api = {
  skill: (actionId: string, payload: Record<string, unknown>, context?: Record<string, unknown>) => services.gateway.invoke({ actionId, payload, context }),
};
export type AiSkillsProbe = typeof api;
(window as unknown as { __aiskills: AiSkillsProbe }).__aiskills = api;
