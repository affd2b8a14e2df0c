// A skill gateway over the given skills, with approvals that always say yes.
import { expect } from 'vitest';
import { DangerApprovals } from '../../../../web/skills/approvals';
import { SkillGateway } from '../../../../web/skills/gateway';
import { SkillRegistry } from '../../../../web/skills/registry';
import { SuspendManager } from '../../../../web/skills/suspend';
import type { SkillDefinition } from '../../../../web/skills/types';
import { ManualClock, RecordingLog } from './memory_desktop';

type Args = Record<string, unknown>;

export function skillGateway(skills: SkillDefinition[]) {
  const clock = new ManualClock();
  const log = new RecordingLog();
  const registry = new SkillRegistry(log);
  for (const s of skills) registry.register(s);
  registry.markInitialized();
  const dialog = { showModal: async () => true };
  const gateway = new SkillGateway({ registry, suspend: new SuspendManager(clock, log), approvals: new DangerApprovals(dialog as never, clock, log), initSkills: () => {}, clock, log });
  const run = (actionId: string, payload: Args, context: Args = {}) => gateway.invoke({ actionId, payload, context });
  return {
    gateway,
    log,
    run,
    // The data of a successful call.
    async data(actionId: string, payload: Args, context: Args = {}) {
      const r = await run(actionId, payload, context);
      expect(r.status, JSON.stringify(r.error)).toBe('success');
      return r.data as any;
    },
    // The message of a failed call.
    async failure(actionId: string, payload: Args, context: Args = {}) {
      const r = await run(actionId, payload, context);
      expect(r.status).toBe('failed');
      return r.error!.message;
    },
  };
}

// Page file access over a map of paths to bytes.
export function memoryFiles(files: Map<string, string | Uint8Array>) {
  return {
    readFile: async (p: string) => {
      const f = files.get(p);
      if (f === undefined) throw new Error('not found: ' + p);
      return typeof f === 'string' ? new TextEncoder().encode(f) : f;
    },
    writeFile: async (p: string, d: Uint8Array) => void files.set(p, d),
    remove: async (p: string) => void files.delete(p),
    tempDir: async () => '/tmp',
  };
}
