// What the window manager needs of the shell, the page's event bus, its timers and local storage:
// narrow interfaces so that the manager's rules run the same over the program's windows and over
// the in-memory desktop of the tests.
import { emit, emitTo, invoke, listen } from '../../pages/runtime/bridge';
import type { Monitor } from '../../api/calls';
import type { WindowOptions } from '../../pages/windows';

export type Unlisten = () => void;

export type { Monitor } from '../../api/calls';

// How a window is created: the catalogue's options of its kind, less the label it is made under.
export type WindowSpec = Omit<WindowOptions, 'label'>;

export interface WindowHost {
  // Resolves once a window of that label exists; rejects with the shell's error (label taken,
  // options refused). It may also never settle: callers bound the wait themselves.
  create(label: string, spec: WindowSpec): Promise<void>;
  // Labels of every window that exists now.
  labels(): Promise<string[]>;
  exists(label: string): Promise<boolean>;
  // Rejects when no window has that label.
  isVisible(label: string): Promise<boolean>;
  show(label: string): Promise<void>;
  hide(label: string): Promise<void>;
  focus(label: string): Promise<void>;
  unminimize(label: string): Promise<void>;
  close(label: string): Promise<void>;
  setSkipTaskbar(label: string, skip: boolean): Promise<void>;
  monitors(): Promise<Monitor[]>;
  primaryMonitor(): Promise<Monitor | null>;
  // The monitor of the calling page's window.
  currentMonitor(): Promise<Monitor | null>;
  // Called with the label of every window that is destroyed, from whichever page it was made.
  onDestroyed(handler: (label: string) => void): Promise<Unlisten>;
}

// The page's side of window-to-window events: `emit` reaches every window (this one too),
// `emitTo` the pages of one window.
export interface PageEvents {
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}

export type TimerHandle = unknown;

// The page's clock: the tests hand in one they move forward themselves.
export interface PageClock {
  now(): number;
  setTimeout(run: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(run: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface ManagerLog {
  info(tag: string, ...values: unknown[]): void;
  warn(tag: string, ...values: unknown[]): void;
  error(tag: string, ...values: unknown[]): void;
}

export const realClock: PageClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export function sleep(clock: PageClock, ms: number): Promise<void> {
  return new Promise((resolve) => clock.setTimeout(resolve, ms));
}

// The promise's value, or 'timeout' when it has not settled after `ms`.
export function within<T>(clock: PageClock, promise: Promise<T>, ms: number): Promise<T | 'timeout'> {
  return new Promise<T | 'timeout'>((resolve, reject) => {
    const timer = clock.setTimeout(() => resolve('timeout'), ms);
    promise.then(
      (v) => {
        clock.clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clock.clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// The program's windows through the window and webview plug-ins.
export function shellWindowHost(): WindowHost {
  const act = (cmd: 'show' | 'hide' | 'set_focus' | 'unminimize' | 'destroy') => (label: string) => invoke(`plugin:window|${cmd}`, { label }).then(() => undefined);
  return {
    create: async (label, spec) => {
      await invoke('plugin:webview|create_webview_window', { options: { label, ...spec } });
    },
    labels: () => invoke('plugin:window|get_all_windows'),
    exists: async (label) => (await invoke('plugin:window|get_all_windows')).includes(label),
    isVisible: (label) => invoke('plugin:window|is_visible', { label }),
    show: act('show'),
    hide: act('hide'),
    focus: act('set_focus'),
    unminimize: act('unminimize'),
    // For real: a page that listens to its close requests would be asked instead.
    close: act('destroy'),
    setSkipTaskbar: (label, skip) => invoke('plugin:window|set_skip_taskbar', { label, value: skip }).then(() => undefined),
    monitors: () => invoke('plugin:window|available_monitors'),
    primaryMonitor: () => invoke('plugin:window|primary_monitor'),
    currentMonitor: () => invoke('plugin:window|current_monitor'),
    onDestroyed: (handler) => listen<{ label: string }>('orbitane://destroyed', (e) => handler(e.payload.label)),
  };
}

export function shellPageEvents(): PageEvents {
  return {
    listen: (event, handler) => listen(event, (e) => handler(e.payload as never)),
    emit: (event, payload) => emit(event, payload),
    emitTo: (target, event, payload) => emitTo(target, event, payload),
  };
}
