// A node's `config` and `advancedConfig` as the editor creates them, and the action types with
// the handler family each selects.
export const ACTION_TYPES = ['semantic', 'qa', 'analysis', 'custom', 'script', 'shell', 'browser', 'local_app', 'system_skill', 'hmi'] as const;
export type ActionType = (typeof ACTION_TYPES)[number];

export const ACTION_HANDLERS: Record<ActionType, string> = {
  semantic: 'ai',
  qa: 'ai',
  analysis: 'ai',
  custom: 'ai when a prompt is present, else pass-through',
  script: 'script',
  shell: 'script',
  browser: 'browser',
  local_app: 'local application',
  system_skill: 'skill gateway',
  hmi: 'interaction broker',
};

export const advancedConfigDefaults = () => ({
  executionMode: 'ai',
  timeout: 60000,
  retryCount: 3,
  retryMode: 'exponential',
  killSwitch: false,
  ignoreError: false,
  modelType: 'online',
  selectedModel: '',
  selectedProviderId: '',
  nodeRules: '',
});

export const nodeConfigDefaults = () => ({
  actionType: 'semantic',
  prompt: '',
  preCheckLogic: 'AND' as 'AND' | 'OR',
  preCheckItems: [] as Record<string, unknown>[],
  postActionMode: 'success',
  postActionItems: [] as Record<string, unknown>[],
  advancedConfig: advancedConfigDefaults() as Record<string, unknown>,
});
