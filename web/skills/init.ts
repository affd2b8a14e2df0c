// Fills a page's registry: every skill of the families built so far, in the fixed order, then
// the trigger keywords and whatever the later layers load on top (the playbooks).
import { SKILL_ORDER } from './catalogue';
import type { SkillRegistry } from './registry';
import { TRICK_TABLE } from './tricks';
import type { SkillDefinition, SkillLog } from './types';

const TAG = 'SkillRegistry';

export interface SkillInitDeps {
  registry: SkillRegistry;
  // The definitions of every family, in any order.
  skills: () => SkillDefinition[];
  log: SkillLog;
  // Run after the keywords are attached: the keyword index marked stale, the playbooks loaded.
  afterInit?: (() => void)[];
}

export interface SkillInit {
  initSkills(): void;
  ensureSkillsInitialized(source?: string): void;
}

export function attachTricks(registry: SkillRegistry, log: SkillLog): void {
  let attached = 0;
  let skipped = 0;
  let keywords = 0;
  for (const [name, list] of Object.entries(TRICK_TABLE)) {
    keywords += list.length;
    const def = registry.has(name) ? registry.get(name) : undefined;
    if (!def) {
      log.warn(TAG, '技能 "' + name + '" 未在 SkillRegistry 中找到，跳过 trick 注入');
      skipped++;
      continue;
    }
    def.trick = [...list];
    attached++;
  }
  log.info(TAG, 'Trick 关键词注入完成: ' + attached + ' 个技能已配置, ' + skipped + ' 个跳过, 共 ' + keywords + ' 个关键词');
}

export function createSkillInit(deps: SkillInitDeps): SkillInit {
  const { registry, log } = deps;
  const initSkills = () => {
    if (registry.isInitialized && !registry.isEmpty()) return;
    const byName = new Map(deps.skills().map((s) => [s.name, s]));
    for (const name of SKILL_ORDER) {
      const def = byName.get(name);
      if (def) {
        registry.register(def);
        byName.delete(name);
      }
      if (name === 'web.search') log.info(TAG, '标准技能已注册 (Screen, AI, Web, Utility)');
    }
    for (const def of byName.values()) {
      log.warn(TAG, '技能 ' + def.name + ' 不在注册顺序表中，追加到末尾');
      registry.register(def);
    }
    registry.markInitialized();
    attachTricks(registry, log);
    for (const hook of deps.afterInit ?? []) hook();
  };
  return {
    initSkills,
    ensureSkillsInitialized(source = 'unknown') {
      if (registry.isInitialized && !registry.isEmpty()) return;
      console.info('[SkillRegistry] 初始化当前 WebView 技能表（source=' + source + '）');
      initSkills();
    },
  };
}
