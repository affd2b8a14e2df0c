// Programs of the shell scope, started with an argument list (no shell reads the arguments).
import type { ProgramOutput } from '../calls';
import { orbitane } from '../global';
import { install, pluginInvoke, unlistedInvoke } from '../plugin';

export interface ShellApi {
  execute(program: string, args?: string[], options?: Record<string, unknown>): Promise<ProgramOutput>;
  spawn(program: string, args: string[], onEvent: (event: unknown) => void, options?: Record<string, unknown>): Promise<number>;
  kill(pid: number): Promise<void>;
  stdinWrite(pid: number, buffer: string): Promise<void>;
}

const call = pluginInvoke('shell');
const unlisted = unlistedInvoke('shell');
install('shell', {
  execute: (program: string, args: string[] = [], options: Record<string, unknown> = {}) => call('execute', { program, args, options }),
  spawn: (program: string, args: string[], onEvent: (event: unknown) => void, options: Record<string, unknown> = {}) => {
    const channel = new (orbitane().core.Channel)(onEvent);
    return unlisted('spawn', { program, args, options, onEvent: channel }) as Promise<number>;
  },
  kill: (pid: number) => unlisted('kill', { pid }) as Promise<void>,
  stdinWrite: (pid: number, buffer: string) => unlisted('stdin_write', { pid, buffer }) as Promise<void>,
} satisfies ShellApi);
