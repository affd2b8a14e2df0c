// A page with the skill services as a window makes them (the gateway, the system dialog, the
// script sandbox, the node handlers), at the test's hand.
import { pageSettings } from '../../../../web/entries/services';
import { pageSkillServices } from '../../../../web/entries/flow_services';
import { realClock } from '../../../../web/shell/windows/host';
import { runInSandbox } from '../../../../web/skills/handlers/sandbox';

const services = pageSkillServices(pageSettings());
services.initSkills();
const api = {
  services,
  skill: (actionId: string, payload: Record<string, unknown>) => services.gateway.invoke({ actionId, payload }),
  runNode: (node: Parameters<typeof services.skillNode.execute>[0]) => services.skillNode.execute(node, {}),
  runScript: (input: Parameters<typeof services.handlers.script.execute>[0]) => services.handlers.script.execute(input),
  sandbox: (script: string, input: unknown) => runInSandbox(script, input, 30_000, { clock: realClock, Worker }),
};
export type SkillsProbe = typeof api;
(window as unknown as { __skills: SkillsProbe }).__skills = api;
