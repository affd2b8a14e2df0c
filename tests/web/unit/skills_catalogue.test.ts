// The page's skill services register one definition for every name of the catalogue and nothing
// else: a skill added to the catalogue without its definition, or the other way round, fails here.
import { describe, expect, it } from 'vitest';
import { createSkillServices } from '../../../web/skills';
import { SKILL_ORDER } from '../../../web/skills/catalogue';
import { ManualClock, RecordingLog } from './support/memory_desktop';

// Names of the catalogue whose family is not built yet.
const NOT_BUILT = new Set(['web.search']);

describe('the skill catalogue', () => {
  it('has a definition for every name, registered in the catalogue order', () => {
    const log = new RecordingLog();
    const services = createSkillServices({
      invoke: (async () => null) as never,
      clock: new ManualClock(),
      log,
      model: { chat: async () => '' } as never,
      content: { ai: {} } as never,
      documents: { exportHost: {} } as never,
      resources: {} as never,
    });
    try {
      services.initSkills();
      expect(services.registry.getAll().map((s) => s.name)).toEqual(SKILL_ORDER.filter((n) => !NOT_BUILT.has(n)));
      // Nothing outside the catalogue, and every keyword entry found its skill but the unbuilt ones.
      expect(log.lines.filter((l) => l.level === 'warn').map((l) => l.text)).toEqual(['[SkillRegistry] 技能 "web.search" 未在 SkillRegistry 中找到，跳过 trick 注入']);
    } finally {
      services.dispose();
    }
  });
});
