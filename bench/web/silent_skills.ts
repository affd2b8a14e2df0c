// A page's registry and gateway with the utility skills, a silent log and a dialog that refuses.
import { DangerApprovals } from '../../web/skills/approvals';
import { utilitySkills } from '../../web/skills/families/sys_echo';
import { SkillGateway } from '../../web/skills/gateway';
import { SkillRegistry } from '../../web/skills/registry';
import { SuspendManager } from '../../web/skills/suspend';
import type { SkillDefinition } from '../../web/skills/types';
import { realClock } from '../../web/shell/windows/host';

export const silent = { debug() {}, info() {}, warn() {}, error() {} };

export function silentSkills(more: SkillDefinition[] = []) {
  const registry = new SkillRegistry(silent);
  for (const s of [...utilitySkills(), ...more]) registry.register(s);
  registry.markInitialized();
  const suspend = new SuspendManager(realClock, silent);
  const approvals = new DangerApprovals({ showModal: async () => false }, realClock, silent);
  const gateway = new SkillGateway({ registry, suspend, approvals, initSkills: () => {}, clock: realClock, log: silent });
  return { registry, suspend, approvals, gateway };
}
