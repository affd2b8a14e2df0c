// The page's way to the backend: the global API object that the shell installs in every page.
import type { EventCallback, Payload, UnlistenFn } from '../../api/bridge';
import { orbitane } from '../../api/global';

export type { EventCallback, UnlistenFn };

export function invoke<T = unknown>(cmd: string, args?: Payload): Promise<T> {
  return orbitane().core.invoke<T>(cmd, args);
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
