export * from './plan';
export { PlanSuspendedError, SkillExecutor, PROGRESS_MESSAGES, type SkillExecutorDeps } from './executor';
export { PlanOptimizer, UI_SERIAL_PREFIXES, buildDependencyGraph, buildTrivialPlan, topologicalSort } from './optimizer';
export { accessProperty, resolveParams, resolvePreviousResult, resolveResourceReference } from './references';
export { extractFiles, formatStepOutput } from './step_output';
