// What every part of the window manager shares: the page's label, the shell's windows, the clock,
// the log and local storage, with the guarded calls, the event waits and the label and option
// rules of the catalogue built on them.
import { windowEntry, type WindowKind } from '../../pages/catalogue';
import { labelForId, recordOwner, windowOptions, windowOwners, type Screen, type WindowRequest } from '../../pages/windows';
import { sleep, type KeyValueStore, type ManagerLog, type PageClock, type PageEvents, type TimerHandle, type Unlisten, type WindowHost, type WindowSpec } from './host';

export const TAG = 'WindowManager';

export const EVENTS = {
  prewarmReady: 'orbitane:prewarm-ready',
  openRequest: 'orbitane:managed-window-open-request',
  openResponse: 'orbitane:managed-window-open-response:',
  registerExclusive: 'orbitane:register-exclusive-window',
  activateWorkbench: 'activate-workbench',
  activateFlowEditor: 'activate-flow-editor',
  loftchatContext: 'loftchat-set-context',
  loftchatVoice: 'loftchat-trigger-voice',
  loftchatReady: 'loftchat-app-ready',
  kitepopupContext: 'kitepopup-set-context',
} as const;

export const PAYLOAD_KEY_PREFIX = 'orbitane_prewarm_payload_';
export const DESIGNER_INIT_PREFIX = 'designer-init-';

// Every wait of the manager, in ms.
export const TIMINGS = {
  readyLimit: 15_000,
  createdLimit: 8_000,
  recentlyHandled: 5_000,
  refillDelay: 500,
  lockHold: 10_000,
  activationShowDelay: 150,
  healthInterval: 5 * 60_000,
  proxyLimit: 10_000,
  safetyNet: 10_000,
  handOver: 8_000,
  lookupAttempts: 20,
  lookupGap: 50,
  visiblePoll: 50,
  visibleLimit: 5_000,
  loftchatReadyLimit: 5_000,
  kitepopupContextDelay: 1_500,
};

export interface ManagerDeps {
  label: string; // the label of the page's own window
  host: WindowHost;
  events: PageEvents;
  clock: PageClock;
  storage: KeyValueStore;
  log: ManagerLog;
  random?: () => number;
}

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Resolves with an event's payload, or null at the limit; `stop` gives the wait up.
export interface EventWait<T> {
  result: Promise<T | null>;
  stop: () => void;
}

export class WindowContext {
  private readonly recent = new Map<string, TimerHandle>();
  private watching: Promise<Unlisten> | null = null;
  private readonly destroyedHandlers: ((label: string) => Promise<void>)[] = [];
  private readonly random: () => number;

  constructor(readonly deps: ManagerDeps) {
    this.random = deps.random ?? Math.random;
  }

  get label(): string {
    return this.deps.label;
  }
  get host(): WindowHost {
    return this.deps.host;
  }
  get clock(): PageClock {
    return this.deps.clock;
  }
  get log(): ManagerLog {
    return this.deps.log;
  }
  get events(): PageEvents {
    return this.deps.events;
  }
  get storage(): KeyValueStore {
    return this.deps.storage;
  }

  randomBase36(n: number): string {
    let s = '';
    for (let i = 0; i < n; i++) s += Math.floor(this.random() * 36).toString(36);
    return s;
  }

  sleep(ms: number): Promise<void> {
    return sleep(this.clock, ms);
  }

  // Runs at each destroyed window, in the order registered, once watching started.
  whenDestroyed(handler: (label: string) => Promise<void>): void {
    this.destroyedHandlers.push(handler);
  }

  // Watching destructions starts with the first pre-creation or the main window's watcher.
  watchDestructions(): void {
    this.watching ??= this.host
      .onDestroyed((label) => {
        void (async () => {
          for (const h of this.destroyedHandlers) await h(label);
        })();
      })
      .catch((e) => {
        this.log.error(TAG, 'listening for closed windows failed:', e);
        this.watching = null;
        return () => {};
      });
  }

  markRecent(label: string): void {
    const old = this.recent.get(label);
    if (old !== undefined) this.clock.clearTimeout(old);
    this.recent.set(
      label,
      this.clock.setTimeout(() => this.recent.delete(label), TIMINGS.recentlyHandled),
    );
  }

  isRecentlyHandled(label: string): boolean {
    return this.recent.has(label);
  }

  async guarded<T>(what: string, run: () => Promise<T>): Promise<T | null> {
    try {
      return await run();
    } catch (e) {
      this.log.error(TAG, `${what} failed:`, e);
      return null;
    }
  }

  async exists(label: string): Promise<boolean> {
    try {
      return await this.host.exists(label);
    } catch (e) {
      this.log.warn(TAG, `looking up ${label} failed:`, e);
      return false;
    }
  }

  // Every window's label; null (logged) when the shell cannot list them.
  async allLabels(): Promise<string[] | null> {
    try {
      return await this.host.labels();
    } catch (e) {
      this.log.warn(TAG, 'listing the windows failed:', e);
      return null;
    }
  }

  async safeClose(label: string): Promise<void> {
    this.markRecent(label);
    try {
      await this.host.close(label);
    } catch (e) {
      this.log.warn(TAG, `closing ${label} failed:`, e);
    }
  }

  // Listens before it resolves: an event sent right after cannot be missed.
  async awaitEvent<T>(event: string, accept: (payload: T) => boolean, ms: number): Promise<EventWait<T>> {
    let settle!: (v: T | null) => void;
    const result = new Promise<T | null>((r) => (settle = r));
    const unlisten = await this.events.listen<T>(event, (p) => {
      if (accept(p)) settle(p);
    });
    const timer = this.clock.setTimeout(() => settle(null), ms);
    const stop = () => {
      this.clock.clearTimeout(timer);
      unlisten();
    };
    void result.then(stop);
    return { result, stop };
  }

  // ---- labels and creation options, from the catalogue

  // The label of the window of `kind` for `id`: the short one unless a window of another
  // identifier holds it, then the whole identifier.
  async labelFor(kind: WindowKind, id: string): Promise<string> {
    return (await this.lookUp(kind, id)).label;
  }

  // The label for `id` and whether a window of a label is open, from one listing of the windows.
  async lookUp(kind: WindowKind, id: string): Promise<{ label: string; isOpen: (label: string) => Promise<boolean> }> {
    const open = await this.allLabels();
    const label = labelForId(windowEntry(kind).label, id, open ?? [], windowOwners(this.storage));
    return { label, isOpen: async (l) => (open ? open.includes(l) : this.exists(l)) };
  }

  // Notes that `id` holds the window just made for it.
  async noteOwner(label: string, id: string): Promise<void> {
    const open = (await this.allLabels()) ?? [];
    recordOwner(label, id, open.includes(label) ? open : [...open, label], this.storage);
  }

  async options(kind: WindowKind, req: WindowRequest, label: string): Promise<WindowSpec> {
    const screen = windowEntry(kind).placement === 'bottom-center' ? await this.screen() : { x: 0, y: 0, width: 0, height: 0 };
    const { label: _, ...spec } = windowOptions(kind, req, label, screen);
    return spec;
  }

  // The primary monitor in logical pixels.
  async screen(): Promise<Screen> {
    const m = await this.host.primaryMonitor().catch(() => null);
    if (!m) return { x: 0, y: 0, width: 1920, height: 1080 };
    const s = m.scaleFactor > 0 ? m.scaleFactor : 1;
    return { x: m.position.x / s, y: m.position.y / s, width: m.size.width / s, height: m.size.height / s };
  }
}
