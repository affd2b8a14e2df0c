// The flow settings (`flow_config`) with the value a missing key takes on load, and the
// enumerations of their values, as the flow record lays them down.
export const EXECUTION_ORDERS = ['sequential', 'parallel'] as const;
export const RUN_MODES = ['visible', 'silent'] as const;
export const RETRY_STRATEGIES = ['none', 'linear-1', 'exponential-3'] as const;
export const PRE_APP_FREQUENCIES = ['always', 'once'] as const;
export const PLAN_TYPES = ['daily', 'weekly', 'monthly', 'specific'] as const;
export const REMINDER_TYPES = ['daily', 'weekly', 'monthly', 'custom'] as const;

export interface PreApp {
  id: string;
  name?: string;
  icon?: string;
  color?: string;
  [key: string]: unknown;
}

export interface ExecutionPlan {
  id: string;
  type: (typeof PLAN_TYPES)[number];
  time: string;
  day?: number;
  date?: string;
}

export interface ReminderConfig {
  id: string;
  type: (typeof REMINDER_TYPES)[number];
  time: string;
  day?: number;
  date?: string;
  emailNotification?: boolean;
}

export interface FlowSettings {
  shortId: string;
  rules: string;
  isCloudSync: boolean;
  preApps: PreApp[];
  preAppExecutionFrequency: string;
  executionPlanList: ExecutionPlan[];
  reminderConfigList: ReminderConfig[];
  executionOrder: string;
  runMode: string;
  maxConcurrency: number;
  retryStrategy: string;
  globalTimeout: number;
  workflowVars: Record<string, unknown>;
  globalModelType: string;
  globalSelectedModel: string;
  globalTemperature: number;
  globalRagEnabled: boolean;
  themeColor: string;
}

// Stored settings may hold keys of other writers: they are kept.
export type FlowConfig = FlowSettings & { [key: string]: unknown };

// `shortId` is "generated" when missing: the loader makes one (see record.ts).
export const flowConfigDefaults = (): FlowConfig => ({
  shortId: '',
  rules: '',
  isCloudSync: false,
  preApps: [],
  preAppExecutionFrequency: 'always',
  executionPlanList: [],
  reminderConfigList: [],
  executionOrder: 'sequential',
  runMode: 'visible',
  maxConcurrency: 3,
  retryStrategy: 'none',
  globalTimeout: 600,
  workflowVars: {},
  globalModelType: 'local',
  globalSelectedModel: '',
  globalTemperature: 0.7,
  globalRagEnabled: false,
  themeColor: '',
});

export const FLOW_CONFIG_KEYS = Object.keys(flowConfigDefaults()) as (keyof FlowSettings)[];

// Editor defaults of a new schedule and a new reminder.
export const PLAN_DEFAULTS = { time: '09:00', day: 1 } as const;
export const REMINDER_DEFAULTS = { time: '12:01', day: 0, emailNotification: false } as const;
