// The global API object every page finds before its own scripts run: `window.__ORBITANE__`.
// The core script installs `core`, `event` and `window`; each plug-in script adds its part.
import type { Channel, EventCallback, InvokeOptions, Payload, UnlistenFn } from './bridge';

export interface CoreApi {
  invoke<T = unknown>(cmd: string, args?: Payload, options?: InvokeOptions): Promise<T>;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => Channel<T>;
}

export interface EventApi {
  listen<T = unknown>(event: string, handler: EventCallback<T>, options?: { target?: string }): Promise<UnlistenFn>;
  once<T = unknown>(event: string, handler: EventCallback<T>, options?: { target?: string }): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}

export interface WindowApi {
  // This window's label, from the page's address.
  label: string;
}

export interface OrbitaneGlobal {
  core: CoreApi;
  event: EventApi;
  window: WindowApi;
  [plugin: string]: unknown;
}

declare global {
  interface Window {
    __ORBITANE__?: OrbitaneGlobal;
  }
}

// The installed global object; throws when the page runs outside the shell.
export function orbitane(): OrbitaneGlobal {
  const g = globalThis.window?.__ORBITANE__;
  if (!g) throw new Error('the Orbitane global API is not installed in this page');
  return g;
}
