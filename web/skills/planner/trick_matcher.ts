// The keyword fast path: the longest trigger word of a registered skill found in the request
// gives a one-step plan, when it covers enough of the request and the skill needs no parameters.
import type { SkillRegistry } from '../registry';
import type { SkillLog } from '../types';
import { planOf, stepOf, type SkillPlan } from './plan';

const TAG = 'TrickMatcher';
export const MIN_CONFIDENCE = 0.15;

export interface TrickMatch {
  skillName: string;
  matchedKeyword: string;
  confidence: number;
  plan: SkillPlan;
}

export class TrickMatcher {
  private index: { keyword: string; skill: string }[] | null = null;

  constructor(
    private readonly registry: SkillRegistry,
    private readonly log: SkillLog,
  ) {}

  invalidate(): void {
    this.index = null;
  }

  get indexSize(): number {
    return this.entries().length;
  }

  private entries(): { keyword: string; skill: string }[] {
    if (this.index) return this.index;
    const list: { keyword: string; skill: string }[] = [];
    const skills = new Set<string>();
    for (const def of this.registry.getAll()) {
      for (const k of def.trick ?? []) {
        const keyword = String(k).toLowerCase().trim();
        if (!keyword) continue;
        list.push({ keyword, skill: def.name });
        skills.add(def.name);
      }
    }
    list.sort((a, b) => b.keyword.length - a.keyword.length);
    this.log.info(TAG, '索引已重建: ' + list.length + ' 个关键词，覆盖 ' + skills.size + ' 个技能');
    return (this.index = list);
  }

  match(input: string): TrickMatch | null {
    const text = typeof input === 'string' ? input.toLowerCase().trim() : '';
    if (!text) return null;
    for (const { keyword, skill } of this.entries()) {
      if (!text.includes(keyword)) continue;
      const confidence = keyword.length / text.length;
      if (confidence < MIN_CONFIDENCE) {
        this.log.debug(TAG, '关键词 "' + keyword + '" 置信度过低 (' + Math.round(confidence * 100) + '%)，跳过');
        continue;
      }
      const def = this.registry.get(skill);
      if (!def) continue;
      if ((def.parameters?.required ?? []).length > 0) {
        this.log.debug(TAG, '技能 ' + skill + ' 需要必填参数，交由 AI 解析');
        continue;
      }
      this.log.info(TAG, '关键词命中: "' + keyword + '" → ' + skill + ' (置信度 ' + Math.round(confidence * 100) + '%)');
      return { skillName: skill, matchedKeyword: keyword, confidence, plan: planOf([stepOf(skill, {}, 'TrickMatcher 关键词命中: "' + keyword + '"')], input.trim()) };
    }
    return null;
  }
}
