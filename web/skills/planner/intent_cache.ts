// Plans of earlier sentences, for a sentence asked again without resources or history; the
// least recently used goes first when the cache is full.
import type { SkillPlan } from './plan';

export const MAX_SIZE = 100;

export function normalizeSentence(s: string): string {
  return s.trim().toLowerCase().replace(/\s+/g, ' ');
}

export class IntentCache {
  private readonly entries = new Map<string, { plan: SkillPlan; timestamp: number }>();
  private hitCount = 0;
  private missCount = 0;

  constructor(private readonly now: () => number = Date.now) {}

  get(sentence: string, hasResources: boolean, hasHistory: boolean): SkillPlan | null {
    if (hasResources || hasHistory) return null;
    const key = normalizeSentence(sentence);
    const e = this.entries.get(key);
    if (!e) {
      this.missCount++;
      return null;
    }
    this.hitCount++;
    this.entries.delete(key);
    this.entries.set(key, e);
    return structuredClone(e.plan);
  }

  set(sentence: string, plan: SkillPlan): void {
    if (plan.isDirectResponse && !plan.steps?.length) return;
    const key = normalizeSentence(sentence);
    if (this.entries.has(key)) this.entries.delete(key);
    else if (this.entries.size >= MAX_SIZE) this.entries.delete(this.entries.keys().next().value!);
    this.entries.set(key, { plan: structuredClone(plan), timestamp: this.now() });
  }

  getStats(): { size: number; hit: number; miss: number; hitRate: string } {
    const total = this.hitCount + this.missCount;
    return { size: this.entries.size, hit: this.hitCount, miss: this.missCount, hitRate: total ? ((this.hitCount / total) * 100).toFixed(1) + '%' : '0%' };
  }

  clear(): void {
    this.entries.clear();
    this.hitCount = 0;
    this.missCount = 0;
  }
}
