// The rule fast path: the first rule whose pattern matches the whole request and whose extractor
// answers steps gives the plan.
import type { SkillLog } from '../types';
import { planOf, type SkillPlan } from './plan';
import { ROUTER_RULES, type ContextReference, type RouterEnv, type RouterRule } from './router_rules';

const TAG = 'SkillRouter';

export class SkillRouter {
  constructor(
    private readonly log: SkillLog,
    private readonly env: () => RouterEnv = () => ({ home: null }),
    private readonly rules: readonly RouterRule[] = ROUTER_RULES,
  ) {}

  get ruleCount(): number {
    return this.rules.length;
  }

  match(input: string, refs: readonly (ContextReference | string)[] = []): { ruleId: string; plan: SkillPlan } | null {
    const text = typeof input === 'string' ? input.trim() : '';
    if (!text) return null;
    const env = this.env();
    for (const rule of this.rules) {
      for (const pattern of rule.patterns) {
        const m = pattern.exec(text);
        if (!m) continue;
        let steps;
        try {
          steps = rule.extract(m, text, refs, env);
        } catch (e) {
          this.log.warn(TAG, '规则 ' + rule.id + ' 提取失败:', e);
          continue;
        }
        if (!steps.length) continue;
        this.log.info(TAG, '规则命中: ' + rule.id + ' → ' + steps.map((s) => s.skill).join(', '));
        return { ruleId: rule.id, plan: planOf(steps, text) };
      }
    }
    this.log.debug(TAG, '无匹配规则，将交由 AI 解析');
    return null;
  }
}
