// Programs of the shell scope, started with an argument list (no shell reads the arguments).
import { orbitane } from '../global';
import { install, pluginInvoke } from '../plugin';

interface Output {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}
const call = pluginInvoke('shell');
install('shell', {
  execute: (program: string, args: string[] = [], options: Record<string, unknown> = {}) =>
    call<Output>('execute', { program, args, options }),
  spawn: (program: string, args: string[], onEvent: (event: unknown) => void, options: Record<string, unknown> = {}) => {
    const channel = new (orbitane().core.Channel)(onEvent);
    return call<number>('spawn', { program, args, options, onEvent: channel });
  },
  kill: (pid: number) => call<void>('kill', { pid }),
  stdinWrite: (pid: number, buffer: string) => call<void>('stdin_write', { pid, buffer }),
});
