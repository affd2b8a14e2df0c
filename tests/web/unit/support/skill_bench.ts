// A page's skill services over a clock the test moves, a dialog it answers and stand-in skills
// it defines: for the executor, the fast paths and the planner.
import { DangerApprovals } from '../../../../web/skills/approvals';
import { SkillGateway } from '../../../../web/skills/gateway';
import { SkillExecutor } from '../../../../web/skills/planner/executor';
import { PlanOptimizer } from '../../../../web/skills/planner/optimizer';
import { SkillRegistry } from '../../../../web/skills/registry';
import { SuspendManager } from '../../../../web/skills/suspend';
import type { SkillDefinition, SkillHandler } from '../../../../web/skills/types';
import { ManualClock, RecordingLog } from './memory_desktop';

export function fakeSkill(name: string, handler: SkillHandler = () => name, more: Partial<SkillDefinition> = {}): SkillDefinition {
  return { name, description: 'does ' + name, category: 'utility', safetyLevel: 'safe', parameters: { type: 'object', properties: {} }, handler, ...more };
}

export class SkillBench {
  readonly clock = new ManualClock();
  readonly log = new RecordingLog();
  readonly registry = new SkillRegistry(this.log);
  readonly suspend = new SuspendManager(this.clock, this.log);
  readonly asked: string[] = [];
  answer = false;
  readonly approvals = new DangerApprovals({ showModal: async (_t, message) => (this.asked.push(message), this.answer) }, this.clock, this.log);
  readonly gateway = new SkillGateway({ registry: this.registry, suspend: this.suspend, approvals: this.approvals, initSkills: () => {}, clock: this.clock, log: this.log });
  readonly executor = new SkillExecutor({ gateway: this.gateway, registry: this.registry, approvals: this.approvals, initSkills: () => {}, clock: this.clock, log: this.log });
  readonly optimizer = new PlanOptimizer(this.log);
  // Payloads each skill was called with, in order.
  readonly calls: { skill: string; payload: Record<string, unknown> }[] = [];

  constructor(skills: SkillDefinition[] = []) {
    for (const s of skills) this.add(s);
    this.registry.markInitialized();
  }

  add(s: SkillDefinition): void {
    const inner = s.handler;
    this.registry.register({
      ...s,
      handler: (p, c, r) => {
        this.calls.push({ skill: s.name, payload: p });
        return inner(p, c, r);
      },
    });
  }

  // Moves the clock on until `p` settles.
  async drive<T>(p: Promise<T>): Promise<T> {
    let done = false;
    p.then(
      () => (done = true),
      () => (done = true),
    );
    for (let i = 0; !done && i < 10_000; i++) await this.clock.advance(10);
    return p;
  }
}
