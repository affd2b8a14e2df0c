// The page's way to the backend: the global API object that the shell installs in every page.
// Calls are typed by the command table: the name must be a command of the program and the
// arguments the keys its row reads.
import type { EventCallback, UnlistenFn } from '../../api/bridge';
import type { Answer, CallArgs, CommandName } from '../../api/calls';
import { orbitane } from '../../api/global';

export type { EventCallback, UnlistenFn };

export function invoke<C extends CommandName>(cmd: C, ...args: CallArgs<C>): Promise<Answer<C>> {
  return orbitane().core.invoke<Answer<C>>(cmd, args[0]);
}

export function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return orbitane().event.listen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return orbitane().event.emit(event, payload);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return orbitane().event.emitTo(target, event, payload);
}

// This window's label.
export function currentLabel(): string {
  return orbitane().window.label;
}

export function hasShell(): boolean {
  return typeof window !== 'undefined' && window.__ORBITANE__ !== undefined;
}
