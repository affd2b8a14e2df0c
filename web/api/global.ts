// The global API object every page finds before its own scripts run: `window.__ORBITANE__`.
// The core script installs `core`, `event` and `window`; each plug-in script adds its part.
import type { Channel, EventCallback, InvokeOptions, Payload, UnlistenFn } from './bridge';
import type { AutostartApi } from './plugins/autostart';
import type { DeepLinkApi } from './plugins/deep-link';
import type { DialogApi } from './plugins/dialog';
import type { FsApi } from './plugins/fs';
import type { GlobalShortcutApi } from './plugins/global-shortcut';
import type { HttpApi } from './plugins/http';
import type { LogApi } from './plugins/log';
import type { NotificationApi } from './plugins/notification';
import type { OpenerApi } from './plugins/opener';
import type { ShellApi } from './plugins/shell';
import type { SqlApi } from './plugins/sql';

export interface CoreApi {
  invoke<T = unknown>(cmd: string, args?: Payload, options?: InvokeOptions): Promise<T>;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => Channel<T>;
  // The address a page loads a local file by (the asset protocol).
  convertFileSrc(path: string): string;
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

// Each plug-in's part is there once its script ran (every page of the program runs them all).
export interface OrbitaneGlobal {
  core: CoreApi;
  event: EventApi;
  window: WindowApi;
  autostart?: AutostartApi;
  'deep-link'?: DeepLinkApi;
  dialog?: DialogApi;
  fs?: FsApi;
  'global-shortcut'?: GlobalShortcutApi;
  http?: HttpApi;
  log?: LogApi;
  notification?: NotificationApi;
  opener?: OpenerApi;
  shell?: ShellApi;
  sql?: SqlApi;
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
