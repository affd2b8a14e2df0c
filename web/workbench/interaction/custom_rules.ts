// Custom form rules run in the script sandbox of the flows (a worker that reaches nothing), with
// `value` bound to the field's raw value; they never run in the page.
import { runInSandbox, type SandboxEnv } from '../../skills/handlers/sandbox';
import type { CustomRuleEvaluator } from './form_rules';

export const CUSTOM_RULE_TIMEOUT_MS = 3000;

export function sandboxedRules(env: SandboxEnv, timeoutMs = CUSTOM_RULE_TIMEOUT_MS): CustomRuleEvaluator {
  return (expression, value) => runInSandbox(`const value = input;\nreturn (${expression}\n);`, value, timeoutMs, env);
}
