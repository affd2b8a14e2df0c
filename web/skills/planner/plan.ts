// A plan of skill steps and what running it answers. The flow engine's AI node reads the same
// shapes, so they are its types with the executor's extra fields.
import type { SkillName } from '../catalogue';
import type {
  OutputFile,
  PlanExecutionResult,
  PlanStep as NodePlanStep,
  SkillPlan as NodeSkillPlan,
  StepResult,
} from '../../flow/ai_node/types';

export type { OutputFile, PlanExecutionResult, StepResult };

export interface PlanStep extends NodePlanStep {
  parameters: Record<string, unknown>;
  rationale: string;
  skillType?: 'custom_script';
  // The step's position in the plan as given.
  originalIndex?: number;
}

export interface SkillPlan extends NodeSkillPlan {
  steps: PlanStep[];
  originalPrompt: string;
  isDirectResponse: boolean;
  skipAiSummary?: boolean;
}

export interface PlanStage {
  index: number;
  steps: PlanStep[];
  isParallel: boolean;
}

export interface OptimizedPlan {
  stages: PlanStage[];
  originalStepCount: number;
  stageCount: number;
  optimizationNotes: string[];
  originalPlan: SkillPlan;
}

// What the caller hands the executor; during a run it also carries the results so far.
export interface ExecutorContext {
  assets?: unknown[];
  [key: string]: unknown;
}

export interface RunContext extends ExecutorContext {
  lastResult: unknown;
  stepResults: Record<number, unknown>;
  history: { step: PlanStep; result: unknown }[];
}

export interface ProgressEvent {
  type: string;
  message: string;
  data?: unknown;
}

export type OnProgress = (event: ProgressEvent) => void;

export function planOf(steps: PlanStep[], originalPrompt: string, isDirectResponse = false): SkillPlan {
  return { steps, originalPrompt, isDirectResponse };
}

// A step the program writes itself names a skill of the catalogue.
export function step(skill: SkillName, parameters: Record<string, unknown>, rationale: string): PlanStep {
  return stepOf(skill, parameters, rationale);
}

// A step whose skill comes from outside: a model's answer, the registry, a playbook.
export function stepOf(skill: string, parameters: Record<string, unknown>, rationale: string): PlanStep {
  return { skill, parameters, rationale };
}
