// The skill record and what every call of a skill answers.
import type { SkillName } from './catalogue';

export const SkillCategory = {
  SYSTEM_CONTROL: 'system_control',
  FILE_OPERATION: 'file_operation',
  FILE_PARSING: 'file_parsing',
  SCREEN_VISION: 'screen_vision',
  INPUT_SIMULATION: 'input_simulation',
  WEB_FETCH: 'web_fetch',
  AI_CAPABILITY: 'ai_capability',
  DOC_GENERATION: 'doc_generation',
  RESOURCE: 'resource',
  SYSTEM_INTEGRATION: 'system_integration',
  APP_LAUNCH: 'app_launch',
  UTILITY: 'utility',
} as const;
export type SkillCategory = (typeof SkillCategory)[keyof typeof SkillCategory];

export type SafetyLevel = 'safe' | 'careful' | 'dangerous';

export interface ParameterSchema {
  type: string;
  description?: string;
  enum?: unknown[];
  items?: unknown;
  [key: string]: unknown;
}

export interface SkillParameters {
  type: 'object';
  properties: Record<string, ParameterSchema>;
  required?: string[];
}

export type SkillPayload = Record<string, unknown>;
export type SkillContext = Record<string, unknown>;

// What the gateway hands a running handler besides its payload and context: the signal that
// fires when its time is up (it should stop then, and pass the rest of its time to the backend
// commands it waits on).
export interface SkillRun {
  signal: AbortSignal;
  timeoutMs: number;
}

export type SkillHandler = (payload: SkillPayload, context: SkillContext, run: SkillRun) => unknown;

export interface SkillDefinition {
  name: string;
  description: string;
  category: SkillCategory;
  safetyLevel: SafetyLevel;
  priority?: number;
  tags?: string[];
  examples?: { userSays: string; params: SkillPayload }[];
  parameters: SkillParameters;
  handler: SkillHandler;
  _timeoutMs?: number;
  trick?: string[];
  // False while the program the skill needs is missing here: the planner is not offered it then.
  offered?: () => boolean;
}

// A skill this program ships: its name is one of the catalogue's.
export interface BuiltinSkill extends SkillDefinition {
  name: SkillName;
}

export interface SkillInvocation {
  actionId: string;
  payload: SkillPayload;
  context?: SkillContext;
  timeoutMs?: number;
}

export type SkillErrorCode =
  | 'CONCURRENCY_LIMIT'
  | 'INVALID_PAYLOAD'
  | 'USER_ACTION_REQUIRED'
  | 'TIMEOUT'
  | 'EXECUTION_ERROR'
  | 'USER_REJECTED'
  | 'RESUME_ERROR'
  | 'SKILL_NOT_FOUND'
  | 'UNATTENDED_REFUSED';

export interface SkillResult {
  status: 'success' | 'failed' | 'suspended';
  data?: unknown;
  error?: { code: SkillErrorCode; message: string; aiHint?: string };
  elapsedMs: number;
  suspendToken?: string;
}

// Context keys a run sets: an unattended run (schedule, remote, quick run) and the flow's local
// permission for dangerous skills in such runs.
export const UNATTENDED = '_unattended';
export const DANGEROUS_ALLOWED = '_dangerousAllowed';

// The log every part of the skills layer writes to (the page's Logger).
export interface SkillLog {
  debug(tag: string, ...values: unknown[]): void;
  info(tag: string, ...values: unknown[]): void;
  warn(tag: string, ...values: unknown[]): void;
  error(tag: string, ...values: unknown[]): void;
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}
