// An in-memory desktop for the window manager's tests: windows by label, events between the
// pages of those windows, simulated pages that report ready or show themselves, and a page clock
// that the test moves forward.
import type { KeyValueStore, ManagerLog, Monitor, PageClock, PageEvents, TimerHandle, Unlisten, WindowHost, WindowSpec } from '../../../../web/shell/windows/host';

interface Timer {
  id: number;
  due: number;
  run: () => void;
  every: number | null;
}

// Timers run in order of their due time; between two, every pending promise settles.
export class ManualClock implements PageClock {
  private t = 1_700_000_000_000;
  private nextId = 1;
  private timers = new Map<number, Timer>();

  now(): number {
    return this.t;
  }
  setTimeout(run: () => void, ms: number): TimerHandle {
    const id = this.nextId++;
    this.timers.set(id, { id, due: this.t + Math.max(0, ms), run, every: null });
    return id;
  }
  clearTimeout(handle: TimerHandle): void {
    this.timers.delete(handle as number);
  }
  setInterval(run: () => void, ms: number): TimerHandle {
    const id = this.nextId++;
    this.timers.set(id, { id, due: this.t + ms, run, every: ms });
    return id;
  }
  clearInterval(handle: TimerHandle): void {
    this.timers.delete(handle as number);
  }
  pending(): number {
    return this.timers.size;
  }

  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    await settle();
    for (;;) {
      let next: Timer | null = null;
      for (const timer of this.timers.values()) if (timer.due <= end && (!next || timer.due < next.due || (timer.due === next.due && timer.id < next.id))) next = timer;
      if (!next) break;
      this.t = next.due;
      if (next.every !== null) next.due += next.every;
      else this.timers.delete(next.id);
      next.run();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setImmediate(r));
}

// What a simulated page does once its window is created; times in ms after creation.
export interface PageScript {
  readyAfter?: number | null; // a pre-created page's `orbitane:prewarm-ready` (null: never)
  showAfter?: number | null; // a page that shows its own window (null: never)
}

export interface MemoryWindow {
  label: string;
  spec: WindowSpec;
  visible: boolean;
  focused: boolean;
  skipTaskbar: boolean;
  createdAt: number;
}

type Listener = { owner: string; event: string; handler: (payload: unknown) => void };

export class MemoryDesktop {
  readonly windows = new Map<string, MemoryWindow>();
  readonly created: string[] = [];
  readonly closed: string[] = [];
  readonly sent: { from: string; to: string | '*'; event: string; payload: unknown }[] = [];
  readonly storage = new Map<string, string>();
  monitors: Monitor[] = [{ name: 'A', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }];
  // The page script by label; the default reports ready after 300 ms and shows itself after 200.
  page: (label: string, spec: WindowSpec) => PageScript = () => ({ readyAfter: 300, showAfter: 200 });
  createDelay = 20;
  failCreate = new Set<string>();
  private listeners: Listener[] = [];
  private destroyHandlers: { owner: string; run: (label: string) => void }[] = [];

  constructor(readonly clock: ManualClock) {
    this.windows.set('main', this.bare('main', true));
    this.windows.set('tray', this.bare('tray', false));
  }

  private bare(label: string, visible: boolean): MemoryWindow {
    return { label, spec: {
        url: '/', title: label, width: 1, height: 1, center: false, visible, decorations: false, transparent: false,
        shadow: false, alwaysOnTop: false, skipTaskbar: false, resizable: false, maximized: false,
      }, visible, focused: visible, skipTaskbar: false, createdAt: 0 };
  }

  visible(label: string): boolean {
    return this.windows.get(label)?.visible ?? false;
  }

  labels(): string[] {
    return [...this.windows.keys()];
  }

  deliver(from: string, to: string | '*', event: string, payload: unknown): void {
    this.sent.push({ from, to, event, payload });
    const copy = structuredClone(payload);
    for (const l of [...this.listeners]) {
      if (l.event !== event || (to !== '*' && l.owner !== to)) continue;
      queueMicrotask(() => l.handler(copy));
    }
  }

  // Closes a window as its user or its own page would.
  destroy(label: string): void {
    if (!this.windows.delete(label)) return;
    this.closed.push(label);
    this.listeners = this.listeners.filter((l) => l.owner !== label);
    this.destroyHandlers = this.destroyHandlers.filter((h) => h.owner !== label);
    for (const h of [...this.destroyHandlers]) queueMicrotask(() => h.run(label));
  }

  private startPage(label: string, spec: WindowSpec): void {
    const script = this.page(label, spec);
    const prewarm = spec.url.includes('preWarm=1');
    if (prewarm && script.readyAfter != null) {
      this.clock.setTimeout(() => {
        if (this.windows.has(label)) this.deliver(label, '*', 'orbitane:prewarm-ready', { label, type: null, timestamp: this.clock.now() });
      }, script.readyAfter);
    }
    if (!prewarm && script.showAfter != null) {
      this.clock.setTimeout(() => {
        const w = this.windows.get(label);
        if (w) w.visible = true;
      }, script.showAfter);
    }
  }

  // The shell and event bus as the page of window `owner` sees them.
  hostFor(owner: string): WindowHost {
    const win = (label: string) => {
      const w = this.windows.get(label);
      if (!w) throw new Error(`window not found: ${label}`);
      return w;
    };
    const now = async <T>(f: () => T) => f();
    return {
      create: (label, spec) =>
        new Promise<void>((resolve, reject) => {
          this.clock.setTimeout(() => {
            if (this.failCreate.has(label)) return reject(new Error(`creating ${label} refused`));
            if (this.windows.has(label)) return reject(new Error(`a window labelled ${label} already exists`));
            this.windows.set(label, { label, spec, visible: spec.visible ?? true, focused: false, skipTaskbar: spec.skipTaskbar ?? false, createdAt: this.clock.now() });
            this.created.push(label);
            this.startPage(label, spec);
            resolve();
          }, this.createDelay);
        }),
      labels: () => now(() => this.labels()),
      exists: (label) => now(() => this.windows.has(label)),
      isVisible: (label) => now(() => win(label).visible),
      show: (label) => now(() => void (win(label).visible = true)),
      hide: (label) => now(() => void (win(label).visible = false)),
      focus: (label) => now(() => {
        for (const w of this.windows.values()) w.focused = false;
        win(label).focused = true;
      }),
      unminimize: (label) => now(() => void win(label)),
      close: (label) => now(() => {
        win(label);
        this.destroy(label);
      }),
      setSkipTaskbar: (label, skip) => now(() => void (win(label).skipTaskbar = skip)),
      monitors: () => now(() => this.monitors),
      primaryMonitor: () => now(() => this.monitors[0] ?? null),
      currentMonitor: () => now(() => this.monitors[0] ?? null),
      onDestroyed: (handler) =>
        now((): Unlisten => {
          const h = { owner, run: handler };
          this.destroyHandlers.push(h);
          return () => (this.destroyHandlers = this.destroyHandlers.filter((x) => x !== h));
        }),
    };
  }

  eventsFor(owner: string): PageEvents {
    return {
      listen: async <T>(event: string, handler: (payload: T) => void) => {
        const l: Listener = { owner, event, handler: handler as (p: unknown) => void };
        this.listeners.push(l);
        return () => (this.listeners = this.listeners.filter((x) => x !== l));
      },
      emit: async (event, payload) => this.deliver(owner, '*', event, payload),
      emitTo: async (target, event, payload) => this.deliver(owner, target, event, payload),
    };
  }

  storageFor(): KeyValueStore {
    return { getItem: (k) => this.storage.get(k) ?? null, setItem: (k, v) => void this.storage.set(k, v) };
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }
}

export class RecordingLog implements ManagerLog {
  readonly lines: { level: string; text: string }[] = [];
  private add(level: string, tag: string, values: unknown[]) {
    this.lines.push({ level, text: `[${tag}] ${values.map((v) => (v instanceof Error ? v.message : String(v))).join(' ')}` });
  }
  debug(tag: string, ...values: unknown[]) {
    this.add('debug', tag, values);
  }
  info(tag: string, ...values: unknown[]) {
    this.add('info', tag, values);
  }
  warn(tag: string, ...values: unknown[]) {
    this.add('warn', tag, values);
  }
  error(tag: string, ...values: unknown[]) {
    this.add('error', tag, values);
  }
  has(level: string, part: string): boolean {
    return this.lines.some((l) => l.level === level && l.text.includes(part));
  }
}
