// Splits a plan into stages by its dependencies: data references, the order of steps that work
// on the screen, and steps that touch the same path. Independent steps share a stage and run at
// once unless one of them works on the screen.
import type { SkillLog } from '../types';
import type { OptimizedPlan, PlanStage, PlanStep, SkillPlan } from './plan';

const TAG = 'PlanOptimizer';

export const UI_SERIAL_PREFIXES = ['input.', 'sys.window_', 'sys.uia_', 'sys.clipboard_', 'screen.', 'ui.', 'app.open', 'script.', 'sys.kill_', 'sys.process_', 'sys.wait'];
const PATH_KEYS = ['path', 'filePath', 'source', 'destination', 'imagePath'];
const STEP_REF = /\{\{STEP_(\d+)_RESULT/g;

export const isUiSerial = (skill: string) => UI_SERIAL_PREFIXES.some((p) => skill.startsWith(p));

export interface DependencyGraph {
  deps: Set<number>[];
  data: number;
  ui: number;
  files: number;
}

function texts(step: PlanStep): string[] {
  return Object.values(step.parameters ?? {}).filter((v): v is string => typeof v === 'string');
}

export function buildDependencyGraph(steps: readonly PlanStep[]): DependencyGraph {
  const deps = steps.map(() => new Set<number>());
  let data = 0;
  let ui = 0;
  let files = 0;
  const firstUser = new Map<string, number>();
  let lastUi = -1;
  steps.forEach((s, i) => {
    const add = (n: number) => {
      if (deps[i].has(n)) return false;
      deps[i].add(n);
      return true;
    };
    for (const t of texts(s)) {
      if (i > 0 && t.includes('{{PREVIOUS_RESULT') && add(i - 1)) data++;
      for (const m of t.matchAll(STEP_REF)) {
        const n = Number(m[1]);
        if (n < i && add(n)) data++;
      }
    }
    if (isUiSerial(s.skill)) {
      if (lastUi >= 0 && add(lastUi)) ui++;
      lastUi = i;
    }
    for (const key of PATH_KEYS) {
      const v = s.parameters?.[key];
      if (typeof v !== 'string' || v === '' || v.includes('{{')) continue;
      const path = v.toLowerCase();
      const first = firstUser.get(path);
      if (first === undefined) firstUser.set(path, i);
      else if (first !== i && add(first)) files++;
    }
  });
  return { deps, data, ui, files };
}

// The level of each step: 0 without dependencies, else one above its highest dependency.
export function topologicalSort(deps: readonly Set<number>[]): number[] {
  const n = deps.length;
  const level: (number | undefined)[] = new Array(n).fill(undefined);
  for (let pass = 0; pass <= n; pass++) {
    let changed = false;
    for (let i = 0; i < n; i++) {
      if (level[i] !== undefined) continue;
      const ls = [...deps[i]].map((d) => level[d]);
      if (ls.some((l) => l === undefined)) continue;
      level[i] = ls.length ? 1 + Math.max(...(ls as number[])) : 0;
      changed = true;
    }
    if (!changed) break;
  }
  // A cycle cannot arise from references to earlier steps; a step left over goes last.
  const top = Math.max(0, ...level.map((l) => l ?? 0));
  return level.map((l) => l ?? top + 1);
}

export function buildTrivialPlan(plan: SkillPlan, note: string): OptimizedPlan {
  const steps = (plan.steps ?? []).map((s, i) => ({ ...s, originalIndex: i }));
  return { stages: [{ index: 0, steps, isParallel: false }], originalStepCount: steps.length, stageCount: 1, optimizationNotes: [note], originalPlan: plan };
}

export class PlanOptimizer {
  constructor(private readonly log: SkillLog) {}

  optimize(plan: SkillPlan): OptimizedPlan {
    const steps = plan.steps ?? [];
    if (steps.length <= 1) return buildTrivialPlan(plan, '步骤数 ≤ 1，无需优化');
    const graph = buildDependencyGraph(steps);
    const levels = topologicalSort(graph.deps);
    const byLevel = new Map<number, PlanStep[]>();
    steps.forEach((s, i) => {
      const list = byLevel.get(levels[i]) ?? [];
      list.push({ ...s, originalIndex: i });
      byLevel.set(levels[i], list);
    });
    const stages: PlanStage[] = [...byLevel.keys()]
      .sort((a, b) => a - b)
      .map((l, index) => {
        const list = byLevel.get(l)!;
        return { index, steps: list, isParallel: list.length > 1 && !list.some((s) => isUiSerial(s.skill)) };
      });
    const notes: string[] = [];
    if (graph.data > 0) notes.push(graph.data + ' 个数据依赖');
    if (graph.ui > 0) notes.push(graph.ui + ' 个 UI 串行约束');
    if (graph.files > 0) notes.push(graph.files + ' 个文件冲突约束');
    const parallel = stages.filter((s) => s.isParallel);
    const parallelSteps = parallel.reduce((n, s) => n + s.steps.length, 0);
    notes.push(parallel.length ? parallelSteps + ' 步可并行（' + parallel.length + ' 个并行阶段）' : '全串行（无可并行步骤）');
    this.log.info(TAG, '优化完成: ' + steps.length + ' 步 → ' + stages.length + ' 阶段 (' + notes.join('; ') + ')');
    return { stages, originalStepCount: steps.length, stageCount: stages.length, optimizationNotes: notes, originalPlan: plan };
  }
}
