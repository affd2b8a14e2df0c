// Script and shell nodes: a script runs in the isolated sandbox, a shell command through the
// shell plug-in's programs.
import type { PageClock } from '../../shell/windows/host';
import type { Invoke } from '../interop/backend';
import type { SkillLog } from '../types';
import { DEFAULT_SCRIPT_TIMEOUT_MS, runInSandbox, type SandboxEnv } from './sandbox';

const TAG = 'ScriptHandler';

export interface ScriptNodeInput {
  actionType?: string;
  script?: string;
  prompt?: string;
  command?: string;
  args?: string[];
  config?: { advancedConfig?: { scriptTimeoutMs?: unknown; [key: string]: unknown }; [key: string]: unknown };
  [key: string]: unknown;
}

export interface ScriptHandlerDeps {
  invoke: Invoke;
  log: SkillLog;
  clock: PageClock;
  sandbox: Omit<SandboxEnv, 'clock'>;
}

const named = (e: unknown) => (e instanceof Error ? e : new Error(String(e)));

export function scriptTimeoutOf(input: ScriptNodeInput): number {
  const t = input.config?.advancedConfig?.scriptTimeoutMs;
  return typeof t === 'number' && Number.isFinite(t) && t > 0 ? t : DEFAULT_SCRIPT_TIMEOUT_MS;
}

export class ScriptHandler {
  constructor(private readonly deps: ScriptHandlerDeps) {}

  async execute(input: ScriptNodeInput, scriptText?: string): Promise<unknown> {
    const text = [scriptText, input.script, input.prompt, input.command].find((t) => typeof t === 'string' && t.trim() !== '');
    if (!text) throw new Error('未指定任何脚本内容，请检查节点配置。');
    return input.actionType === 'shell' ? this.shell(input, text) : this.script(input, text);
  }

  // "cmd" is the system's POSIX shell here (`sh -c`, the node's arguments after it as $1...);
  // anything else is PowerShell with -Command.
  private async shell(input: ScriptNodeInput, text: string): Promise<string> {
    const extra = Array.isArray(input.args) ? input.args.map(String) : [];
    const isCmd = typeof input.command === 'string' && input.command.toLowerCase() === 'cmd';
    const program = isCmd ? 'cmd' : 'powershell';
    const args = isCmd ? ['-c', text, ...(extra.length ? ['sh', ...extra] : [])] : ['-Command', text, ...extra];
    this.deps.log.info(TAG, '[ScriptHandler] 执行 Shell 命令: ' + program, args);
    try {
      const out = await this.deps.invoke('plugin:shell|execute', { program, args, options: {} });
      if (out.code !== 0) throw new Error(out.stderr || 'Exit code: ' + out.code);
      return out.stdout;
    } catch (e) {
      const err = named(e);
      throw new Error('Shell 命令执行失败：\n[' + err.name + '] ' + err.message + '\n\n请确保目标命令在系统的 PATH 环境变量中，或已被加入安全白名单。');
    }
  }

  private async script(input: ScriptNodeInput, text: string): Promise<unknown> {
    try {
      let copy: unknown;
      try {
        copy = JSON.parse(JSON.stringify(input) ?? 'null');
      } catch (e) {
        throw new Error('脚本输入无法序列化: ' + named(e).message);
      }
      let result = await runInSandbox(text, copy, scriptTimeoutOf(input), { ...this.deps.sandbox, clock: this.deps.clock });
      if (result === undefined) {
        this.deps.log.warn(TAG, '[ScriptHandler] 脚本执行完成，但未返回数据，已按 null 写入输出数据容器。');
        result = null;
      }
      try {
        JSON.stringify(result);
      } catch (e) {
        throw new Error('脚本返回值无法持久化，请返回可序列化的 JSON 数据: ' + named(e).message);
      }
      return result;
    } catch (e) {
      const err = named(e);
      throw new Error('JavaScript 脚本执行失败：\n[' + err.name + '] ' + err.message + '\n\n请检查您的脚本语法是否正确，并确保正确处理了 input 变量。');
    }
  }
}
