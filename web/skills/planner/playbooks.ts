// Multi-step playbooks for stereotyped requests: a keyword or pattern picks the playbook, values
// are taken from the sentence, and its steps become the plan.
import type { SkillLog } from '../types';
import { planOf, stepOf, type SkillPlan } from './plan';

const TAG = 'PlaybookRegistry';

export interface PlaybookVariable {
  source: 'prompt_extract';
  description?: string;
  extractPattern: string;
  defaultValue?: string;
  // The value is passed on as a number when it is one.
  numeric?: boolean;
}

export interface PlaybookStep {
  skill: string;
  params: Record<string, unknown>;
  description: string;
  waitAfterMs?: number;
  optional?: boolean;
}

export interface Playbook {
  id: string;
  name: string;
  description: string;
  version: string;
  triggers: { keywords: string[]; patterns: string[]; requiredContext: string[] };
  variables: Record<string, PlaybookVariable>;
  steps: PlaybookStep[];
  fallback?: { strategy: 'ai_replan'; reason: string };
  metadata?: { author?: string; lastTested?: string; platform?: string; successRate?: number; notes?: string };
  // Values computed from the extracted ones (the search page's address from the query).
  derive?: (values: Record<string, string>) => Record<string, string>;
}

export interface PlaybookMatch {
  playbook: Playbook;
  variables: Record<string, string>;
  plan: SkillPlan;
}

function regex(source: string): RegExp | null {
  try {
    return new RegExp(source, 'i');
  } catch {
    return null;
  }
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;

function substitute(value: unknown, vars: Record<string, string>, numeric: Set<string>): unknown {
  if (typeof value === 'string') {
    const whole = /^\{\{(\w+)\}\}$/.exec(value);
    if (whole && numeric.has(whole[1]) && vars[whole[1]] !== undefined && /^\d+$/.test(vars[whole[1]])) return Number(vars[whole[1]]);
    return value.replace(PLACEHOLDER, (all, name: string) => (vars[name] !== undefined ? vars[name] : all));
  }
  if (Array.isArray(value)) return value.map((v) => substitute(v, vars, numeric));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, vars, numeric)]));
  return value;
}

export class PlaybookRegistry {
  private readonly books = new Map<string, Playbook>();

  constructor(private readonly log: SkillLog) {}

  register(book: Playbook): void {
    this.books.set(book.id, book);
  }

  get count(): number {
    return this.books.size;
  }

  getAll(): Playbook[] {
    return [...this.books.values()];
  }

  // Loads records as they come from a file: one without id or steps is passed over.
  load(records: readonly Partial<Playbook>[]): void {
    let ok = 0;
    let failed = 0;
    for (const r of records) {
      if (!r || typeof r.id !== 'string' || !r.id || !Array.isArray(r.steps)) {
        this.log.warn(TAG, '预案格式无效（缺少 id 或 steps），已跳过');
        failed++;
        continue;
      }
      this.register(r as Playbook);
      ok++;
    }
    this.log.info(TAG, '内置预案加载完成: ' + ok + ' 成功, ' + failed + ' 失败, 共 ' + records.length + ' 个');
  }

  extractVariables(book: Playbook, input: string): Record<string, string> {
    const out: Record<string, string> = {};
    for (const [name, v] of Object.entries(book.variables ?? {})) {
      if (v.source !== 'prompt_extract') continue;
      const m = regex(v.extractPattern)?.exec(input);
      const value = m?.[1]?.trim();
      if (value) out[name] = value;
      else if (v.defaultValue !== undefined) out[name] = v.defaultValue;
    }
    return book.derive ? { ...out, ...book.derive(out) } : out;
  }

  toPlan(book: Playbook, vars: Record<string, string>, input: string): SkillPlan {
    const numeric = new Set(Object.entries(book.variables ?? {}).filter(([, v]) => v.numeric).map(([k]) => k));
    const steps = book.steps.map((s) => stepOf(s.skill, substitute(structuredClone(s.params ?? {}), vars, numeric) as Record<string, unknown>, s.description));
    return planOf(steps, input);
  }

  private applies(book: Playbook, input: string): boolean {
    const lower = input.toLowerCase();
    if ((book.triggers?.keywords ?? []).some((k) => k && lower.includes(k.toLowerCase()))) return true;
    return (book.triggers?.patterns ?? []).some((p) => regex(p)?.test(input) ?? false);
  }

  match(input: string): PlaybookMatch | null {
    const text = typeof input === 'string' ? input.trim() : '';
    if (!text) return null;
    for (const book of this.books.values()) {
      try {
        if (!this.applies(book, text)) continue;
        const variables = this.extractVariables(book, text);
        const missing = (book.triggers?.requiredContext ?? []).filter((n) => !variables[n]);
        if (missing.length) {
          this.log.debug(TAG, '预案 ' + book.id + ' 关键词命中但缺少必需变量: ' + missing.join(', '));
          continue;
        }
        const plan = this.toPlan(book, variables, text);
        this.log.info(TAG, '预案命中: ' + book.id + ' (v' + book.version + ')');
        return { playbook: book, variables, plan };
      } catch (e) {
        this.log.warn(TAG, '预案 ' + book.id + ' 匹配出错:', e);
      }
    }
    return null;
  }
}
