// Durations of the pointer's steps, the last 100 per kind, summarised in a log report at most
// every five minutes.
export interface Summary {
  count: number;
  avg: number;
  min: number;
  max: number;
  median: number;
  p95: number;
  p99: number;
}

const KEEP = 100;
const REPORT_EVERY_MS = 300_000;
const GROUPS = ['session_', 'enricher_', 'skill_'];

export class PerformanceMonitor {
  private readonly runs = new Map<string, number[]>();
  private lastReport: number;
  enabled = true;

  constructor(
    private readonly now: () => number,
    private readonly log: (text: string) => void,
  ) {
    this.lastReport = now();
  }

  record(type: string, ms: number): void {
    if (!this.enabled) return;
    const list = this.runs.get(type) ?? [];
    list.push(ms);
    if (list.length > KEEP) list.shift();
    this.runs.set(type, list);
    if (this.now() - this.lastReport > REPORT_EVERY_MS) this.report();
  }

  // A timer that records `type` when ended.
  start(type: string): { end(meta?: Record<string, unknown>): number } {
    const t0 = this.now();
    return {
      end: () => {
        const ms = this.now() - t0;
        this.record(type, ms);
        return ms;
      },
    };
  }

  summary(type: string): Summary | null {
    const list = this.runs.get(type);
    if (!list?.length) return null;
    const s = [...list].sort((a, b) => a - b);
    const n = s.length;
    return {
      count: n,
      avg: Math.round(s.reduce((a, b) => a + b, 0) / n),
      min: s[0],
      max: s[n - 1],
      median: s[Math.floor(n / 2)],
      p95: s[Math.min(n - 1, Math.floor(0.95 * n))],
      p99: s[Math.min(n - 1, Math.floor(0.99 * n))],
    };
  }

  clear(): void {
    this.runs.clear();
  }

  report(): void {
    this.lastReport = this.now();
    const lines: string[] = [];
    for (const g of GROUPS) {
      for (const type of [...this.runs.keys()].filter((t) => t.startsWith(g))) {
        const s = this.summary(type)!;
        lines.push(`${type}: n=${s.count} avg=${s.avg} min=${s.min} max=${s.max} p50=${s.median} p95=${s.p95} p99=${s.p99}`);
      }
    }
    const n = (t: string) => this.runs.get(t)?.length ?? 0;
    const hits = n('session_cache_hit');
    const total = hits + n('session_cache_miss');
    if (total) lines.push(`session cache hit rate: ${Math.round((hits / total) * 100)}%`);
    const judged = n('skill_judge_session_ai');
    if (judged) lines.push(`skill expansion rate: ${Math.round((n('skill_expand') / judged) * 100)}%`);
    if (lines.length) this.log(lines.join('\n'));
  }
}
