// The window manager: opens, reuses, pre-creates, hides and closes the interface's windows. Every
// page can hold one; the bookkeeping that counts (pools, exclusive windows, the open proxy) is
// the main window's, and the other windows ask the main window to open task windows for them.
import { windowEntry, type WindowKind } from '../../pages/catalogue';
import { labelForId, recordOwner, windowOptions, windowOwners, type Screen, type WindowRequest } from '../../pages/windows';
import { sleep, within, type KeyValueStore, type ManagerLog, type Monitor, type PageClock, type PageEvents, type TimerHandle, type Unlisten, type WindowHost, type WindowSpec } from './host';
import { POLICIES, isExclusiveLabel, isSystemLabel, minimizeAction, policyOf, poolSize, type WindowType } from './policy';
import { kitePopupPosition, type ScreenRect } from './popup_position';

const TAG = 'WindowManager';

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

export type OpenKind = 'workbench' | 'flow-editor';

export interface OpenRequest {
  kind: OpenKind | string;
  flowId?: string | null;
  autoRun?: boolean;
  showHistory?: boolean;
  requestId: string;
  requesterLabel: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export class WindowManager {
  // Pre-created windows that reported ready, by label.
  readonly registry = new Map<string, WindowType>();
  // Pre-created windows handed out by an activation.
  readonly used = new Set<string>();
  readonly workbenchMap = new Map<string, string>();
  readonly editorMap = new Map<string, string>();
  readonly exclusive = new Set<string>();
  private readonly recent = new Map<string, TimerHandle>();
  private readonly refilling = new Set<WindowType>();
  private readonly locks = new Map<string, TimerHandle | null>();
  private readonly handOver = new Map<string, number>();
  private readonly refillTimers = new Set<TimerHandle>();
  private health: TimerHandle | null = null;
  private watching: Promise<Unlisten> | null = null;
  private watcher: Promise<Unlisten[]> | null = null;
  // Bumped by the clean-ups: pre-creations begun before one are given up.
  private generation = 0;
  private lastNewEditor: string | null = null;
  private readonly random: () => number;

  constructor(private readonly deps: ManagerDeps) {
    this.random = deps.random ?? Math.random;
  }

  get label(): string {
    return this.deps.label;
  }

  private get host() {
    return this.deps.host;
  }
  private get clock() {
    return this.deps.clock;
  }
  private get log() {
    return this.deps.log;
  }

  private randomBase36(n: number): string {
    let s = '';
    for (let i = 0; i < n; i++) s += Math.floor(this.random() * 36).toString(36);
    return s;
  }

  // Watching destructions starts with the first pre-creation or the main window's watcher.
  private watchDestructions(): void {
    this.watching ??= this.host.onDestroyed((label) => void this.handleDestroyed(label)).catch((e) => {
      this.log.error(TAG, 'listening for closed windows failed:', e);
      this.watching = null;
      return () => {};
    });
  }

  private markRecent(label: string): void {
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

  isLocked(key: string): boolean {
    return this.locks.has(key);
  }

  isRefilling(type: WindowType): boolean {
    return this.refilling.has(type);
  }

  private async guarded<T>(what: string, run: () => Promise<T>): Promise<T | null> {
    try {
      return await run();
    } catch (e) {
      this.log.error(TAG, `${what} failed:`, e);
      return null;
    }
  }

  private async exists(label: string): Promise<boolean> {
    try {
      return await this.host.exists(label);
    } catch (e) {
      this.log.warn(TAG, `looking up ${label} failed:`, e);
      return false;
    }
  }

  // Every window's label; null (logged) when the shell cannot list them.
  private async allLabels(): Promise<string[] | null> {
    try {
      return await this.host.labels();
    } catch (e) {
      this.log.warn(TAG, 'listing the windows failed:', e);
      return null;
    }
  }

  private async safeClose(label: string): Promise<void> {
    this.markRecent(label);
    try {
      await this.host.close(label);
    } catch (e) {
      this.log.warn(TAG, `closing ${label} failed:`, e);
    }
  }

  // ---- labels and creation options, from the catalogue

  // The label of the window of `kind` for `id`: the short one unless a window of another
  // identifier holds it, then the whole identifier.
  private async labelFor(kind: WindowKind, id: string): Promise<string> {
    return (await this.lookUp(kind, id)).label;
  }

  // The label for `id` and whether a window of a label is open, from one listing of the windows.
  private async lookUp(kind: WindowKind, id: string): Promise<{ label: string; isOpen: (label: string) => Promise<boolean> }> {
    const open = await this.allLabels();
    const label = labelForId(windowEntry(kind).label, id, open ?? [], windowOwners(this.deps.storage));
    return { label, isOpen: async (l) => (open ? open.includes(l) : this.exists(l)) };
  }

  // Notes that `id` holds the window just made for it.
  private async noteOwner(label: string, id: string): Promise<void> {
    const open = (await this.allLabels()) ?? [];
    recordOwner(label, id, open.includes(label) ? open : [...open, label], this.deps.storage);
  }

  private async options(kind: WindowKind, req: WindowRequest, label: string): Promise<WindowSpec> {
    const screen = windowEntry(kind).placement === 'bottom-center' ? await this.screen() : { x: 0, y: 0, width: 0, height: 0 };
    const { label: _, ...spec } = windowOptions(kind, req, label, screen);
    return spec;
  }

  // ---- pool bookkeeping

  private registeredOf(type: WindowType): string[] {
    return [...this.registry].filter(([, t]) => t === type).map(([l]) => l);
  }

  registeredCount(type: WindowType): number {
    return this.registeredOf(type).length;
  }

  private unusedPooled(type: WindowType): string[] {
    const p = policyOf(type).precreation;
    if (p.kind !== 'pool') return [];
    return this.registeredOf(type)
      .filter((l) => l.startsWith(p.prefix) && !this.used.has(l))
      .sort();
  }

  registerReady(label: string, type: WindowType): void {
    this.registry.set(label, type);
    void this.trimPool(type);
  }

  private async trimPool(type: WindowType): Promise<void> {
    const p = policyOf(type).precreation;
    if (p.kind !== 'pool') return;
    const labels = await this.allLabels();
    if (!labels) return;
    const pooled = labels.filter((l) => l.startsWith(p.prefix) && this.registry.has(l) && !this.used.has(l)).sort();
    for (const surplus of pooled.slice(p.size)) {
      this.registry.delete(surplus);
      this.log.info(TAG, `closing the surplus pre-created window ${surplus}`);
      await this.safeClose(surplus);
    }
  }

  private async handleDestroyed(label: string): Promise<void> {
    const type = this.registry.get(label);
    this.registry.delete(label);
    this.used.delete(label);
    if (type && !this.recent.has(label)) {
      this.markRecent(label);
      this.refill(type);
    }
    if (this.exclusive.has(label)) await this.exclusiveClosed(label);
  }

  refill(type: WindowType): void {
    if (this.registeredOf(type).length >= poolSize(type)) return;
    if (this.refilling.has(type)) return;
    this.refilling.add(type);
    const generation = this.generation;
    const timer = this.clock.setTimeout(() => {
      this.refillTimers.delete(timer);
      if (generation !== this.generation) return;
      this.precreate(type)
        .catch((e) => this.log.warn(TAG, `refilling ${type} failed:`, e))
        .finally(() => {
          if (generation === this.generation) this.refilling.delete(type);
        });
    }, TIMINGS.refillDelay);
    this.refillTimers.add(timer);
  }

  private precreate(type: WindowType): Promise<void> {
    switch (type) {
      case 'aichat':
        return this.preWarmAiChatWindow();
      case 'flow-editor':
        return this.preWarmFlowEditorWindow();
      case 'workbench':
        return this.preWarmWorkbenchWindow();
      case 'loftchat':
        return this.preWarmLoftChatWindow();
      case 'kitepopup':
        return this.preWarmKitePopupWindow();
      case 'hmi-popup':
        return this.preWarmHmiPopupWindow();
    }
  }

  // Resolves with the event's payload, or null after `ms`; listens before `start` runs.
  private async awaitEvent<T>(event: string, accept: (payload: T) => boolean, ms: number): Promise<{ result: Promise<T | null>; stop: () => void }> {
    let settle!: (v: T | null) => void;
    const result = new Promise<T | null>((r) => (settle = r));
    const unlisten = await this.deps.events.listen<T>(event, (p) => {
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

  // Creates a pre-created window hidden and waits until its page reports ready. False (and the
  // window closed) when it could not be created or never reported ready.
  async waitForWindowCreated(label: string, spec: WindowSpec): Promise<boolean> {
    const generation = this.generation;
    let ready: Awaited<ReturnType<WindowManager['awaitEvent']>>;
    try {
      ready = await this.awaitEvent<{ label?: unknown }>(EVENTS.prewarmReady, (p) => isObject(p) && p.label === label, TIMINGS.readyLimit);
    } catch (e) {
      this.log.error(TAG, `listening for ${label} failed:`, e);
      return false;
    }
    try {
      const created = await within(this.clock, this.host.create(label, { ...spec, visible: false }), TIMINGS.createdLimit);
      if (created === 'timeout') this.log.warn(TAG, `${label}: no creation event within 8 s, going on`);
    } catch (e) {
      this.log.error(TAG, `creating ${label} failed:`, e);
      ready.stop();
      await this.safeClose(label);
      return false;
    }
    try {
      await this.host.hide(label);
    } catch (e) {
      this.log.warn(TAG, `hiding ${label} failed:`, e);
    }
    const answer = await ready.result;
    if (answer === null) this.log.warn(TAG, `${label} did not report ready within 15 s`);
    if (answer === null || generation !== this.generation) {
      await this.safeClose(label);
      return false;
    }
    return true;
  }

  private async fillPool(type: 'workbench' | 'flow-editor', kind: 'workbench' | 'flow-editor'): Promise<void> {
    this.watchDestructions();
    const p = policyOf(type).precreation;
    if (p.kind !== 'pool') return;
    const generation = this.generation;
    while (generation === this.generation && this.unusedPooled(type).length < p.size) {
      const label = `${p.prefix}${this.clock.now()}-${this.randomBase36(4)}`;
      if (!(await this.waitForWindowCreated(label, await this.options(kind, { preWarm: true }, label)))) break;
      this.registerReady(label, type);
    }
  }

  private async precreateSingle(type: WindowType, kind: WindowKind): Promise<void> {
    this.watchDestructions();
    const p = policyOf(type).precreation;
    if (p.kind !== 'single' || (await this.exists(p.label))) return;
    if (await this.waitForWindowCreated(p.label, await this.options(kind, { preWarm: true }, p.label))) this.registerReady(p.label, type);
  }

  preWarmWorkbenchWindow(): Promise<void> {
    return this.fillPool('workbench', 'workbench');
  }

  preWarmFlowEditorWindow(): Promise<void> {
    return this.fillPool('flow-editor', 'flow-editor');
  }

  preWarmAiChatWindow(): Promise<void> {
    return this.precreateSingle('aichat', 'aichat');
  }

  preWarmLoftChatWindow(): Promise<void> {
    return this.precreateSingle('loftchat', 'loftchat');
  }

  preWarmKitePopupWindow(): Promise<void> {
    return this.precreateSingle('kitepopup', 'kite-popup');
  }

  preWarmHmiPopupWindow(): Promise<void> {
    return this.precreateSingle('hmi-popup', 'hmi-popup');
  }

  // Hands out a pooled pre-created window: sends it its payload and shows it. Null when none is
  // ready or handing it out failed.
  async tryActivatePreWarmed(type: WindowType, event: string, payload: unknown): Promise<string | null> {
    const label = this.unusedPooled(type)[0];
    if (!label) return null;
    this.used.add(label);
    this.registry.delete(label);
    this.refill(type);
    try {
      const body = isObject(payload) ? { ...payload, targetLabel: label } : { value: payload, targetLabel: label };
      this.deps.storage.setItem(PAYLOAD_KEY_PREFIX + label, JSON.stringify(body));
      await this.deps.events.emitTo(label, event, body);
      const taskWindow = type === 'workbench' || type === 'flow-editor';
      // While its page takes the payload, the still hidden window goes back into the taskbar.
      await Promise.all([sleep(this.clock, TIMINGS.activationShowDelay), taskWindow ? this.host.setSkipTaskbar(label, false) : undefined]);
      await this.host.show(label);
      await this.host.focus(label);
      if (taskWindow) await this.enforceExclusiveMode(label);
      this.clock.setTimeout(() => this.refill(type), TIMINGS.refillDelay);
      return label;
    } catch (e) {
      this.log.error(TAG, `activating ${label} failed:`, e);
      this.used.delete(label);
      return null;
    }
  }

  // ---- health check

  startPreWarmHealthCheck(): void {
    if (this.health !== null) return;
    this.health = this.clock.setInterval(() => void this.runHealthCheck(), TIMINGS.healthInterval);
  }

  stopPreWarmHealthCheck(): void {
    if (this.health === null) return;
    this.clock.clearInterval(this.health);
    this.health = null;
  }

  async runHealthCheck(): Promise<void> {
    const listed = await this.allLabels();
    if (!listed) return;
    const labels = new Set(listed);
    for (const [label, type] of [...this.registry]) {
      if (labels.has(label)) continue;
      this.log.warn(TAG, `health check: pre-created window ${label} is gone`);
      this.registry.delete(label);
      this.refill(type);
    }
    for (const p of POLICIES) {
      if (this.registeredOf(p.type).length > 0) continue;
      if (p.precreation.kind === 'single' && labels.has(p.precreation.label)) continue;
      this.refill(p.type);
    }
  }

  // ---- the main window and exclusive mode

  async hideMainWindow(): Promise<void> {
    await this.guarded('hiding main', () => this.host.hide('main'));
  }

  async showMainWindow(): Promise<void> {
    await this.guarded('showing main', async () => {
      await this.host.unminimize('main').catch(() => {});
      await this.host.show('main');
      await this.host.focus('main');
    });
  }

  async enforceExclusiveMode(label: string): Promise<void> {
    await this.hideMainWindow();
    if (this.exclusive.has(label)) return;
    await this.guarded('announcing an exclusive window', () => this.deps.events.emit(EVENTS.registerExclusive, label));
  }

  suppressMainRestoreOnce(label: string, duration = TIMINGS.handOver): void {
    const deadline = this.clock.now() + duration;
    this.handOver.set(label, deadline);
    this.clock.setTimeout(() => {
      if (this.handOver.get(label) === deadline) this.handOver.delete(label);
    }, duration + 100);
  }

  private async watchExclusive(label: string): Promise<void> {
    if (this.exclusive.has(label)) return;
    this.exclusive.add(label);
    this.watchDestructions();
    for (let i = 0; i < TIMINGS.lookupAttempts; i++) {
      if (await this.exists(label)) return;
      await sleep(this.clock, TIMINGS.lookupGap);
    }
    this.log.warn(TAG, `exclusive window ${label} not found`);
    this.exclusive.delete(label);
  }

  private releaseLocksOf(label: string): void {
    const owners = windowOwners(this.deps.storage);
    for (const [map, prefix] of [
      [this.workbenchMap, 'workbench-'],
      [this.editorMap, 'flow-editor-'],
    ] as const) {
      for (const [flow, l] of [...map]) {
        if (l !== label) continue;
        map.delete(flow);
        this.release(prefix + flow);
      }
      for (const key of [...this.locks.keys()]) {
        if (!key.startsWith(prefix) || key === 'flow-editor-new') continue;
        const flow = key.slice(prefix.length);
        if (label === prefix + flow || owners[label] === flow) this.release(key);
      }
    }
    if (label.startsWith('flow-editor-new-')) this.release('flow-editor-new');
  }

  private async exclusiveClosed(label: string): Promise<void> {
    this.exclusive.delete(label);
    this.releaseLocksOf(label);
    const deadline = this.handOver.get(label);
    if (deadline !== undefined) {
      this.handOver.delete(label);
      if (deadline >= this.clock.now()) return;
    }
    if (await this.otherExclusiveVisible(label)) return;
    await this.showMainWindow();
  }

  private async otherExclusiveVisible(closed: string): Promise<boolean> {
    for (const l of (await this.allLabels()) ?? []) {
      if (l === closed || isSystemLabel(l) || !isExclusiveLabel(l)) continue;
      try {
        if (await this.host.isVisible(l)) return true;
      } catch {
        // gone meanwhile
      }
    }
    return false;
  }

  // The main window's watcher of exclusive windows and the open proxy's server; once per page.
  initGlobalExclusiveWindowWatcher(): Promise<void> {
    if (this.label !== 'main') return Promise.resolve();
    this.watchDestructions();
    this.watcher ??= Promise.all([
      this.deps.events.listen<unknown>(EVENTS.registerExclusive, (label) => {
        if (typeof label === 'string' && isExclusiveLabel(label)) void this.watchExclusive(label);
      }),
      this.deps.events.listen<unknown>(EVENTS.openRequest, (req) => void this.serveOpenRequest(req)),
    ]).catch((e) => {
      this.log.error(TAG, 'starting the window watcher failed:', e);
      this.watcher = null;
      return [];
    });
    return this.watcher.then(() => undefined);
  }

  private async serveOpenRequest(req: unknown): Promise<void> {
    if (!isObject(req) || typeof req.requestId !== 'string' || typeof req.requesterLabel !== 'string') return;
    const requestId = req.requestId;
    let reply: Record<string, unknown>;
    try {
      const flowId = typeof req.flowId === 'string' && req.flowId !== '' ? req.flowId : undefined;
      let label: string | null;
      if (req.kind === 'workbench' && flowId) label = await this.openWorkbenchLocally(flowId, req.autoRun === true, req.showHistory === true);
      else if (req.kind === 'flow-editor') label = await this.openFlowEditorLocally(flowId);
      else throw new Error(`不支持的窗口打开请求: ${String(req.kind)}`);
      reply = { requestId, label };
    } catch (e) {
      reply = { requestId, error: e instanceof Error ? e.message : String(e) };
    }
    await this.guarded('answering an open request', () => this.deps.events.emitTo(req.requesterLabel as string, EVENTS.openResponse + requestId, reply));
  }

  // Asks the main window to open a window; null when it fails, answers an error or is silent.
  async requestOpenFromMain(kind: OpenKind, args: { flowId?: string; autoRun?: boolean; showHistory?: boolean }): Promise<string | null> {
    const requestId = `${kind}-${this.clock.now()}-${this.randomBase36(6)}`;
    let waiting: Awaited<ReturnType<WindowManager['awaitEvent']>> | null = null;
    try {
      waiting = await this.awaitEvent<unknown>(EVENTS.openResponse + requestId, (p) => isObject(p) && p.requestId === requestId, TIMINGS.proxyLimit);
      const request: OpenRequest = {
        kind,
        flowId: args.flowId ?? null,
        autoRun: args.autoRun ?? false,
        showHistory: args.showHistory ?? false,
        requestId,
        requesterLabel: this.label,
      };
      await this.deps.events.emitTo('main', EVENTS.openRequest, request);
      const answer = (await waiting.result) as Record<string, unknown> | null;
      if (answer === null) {
        this.log.warn(TAG, `main did not answer the ${kind} request within 10 s: opening it here`);
        return null;
      }
      if (answer.error !== undefined) {
        this.log.warn(TAG, `main refused the ${kind} request: ${String(answer.error)}; opening it here`);
        return null;
      }
      return typeof answer.label === 'string' ? answer.label : null;
    } catch (e) {
      this.log.warn(TAG, `asking main to open the ${kind} failed: opening it here`, e);
      waiting?.stop();
      return null;
    }
  }

  // ---- opening

  private take(key: string): void {
    this.locks.set(key, null);
  }

  private release(key: string): void {
    const t = this.locks.get(key);
    if (t) this.clock.clearTimeout(t);
    this.locks.delete(key);
  }

  private releaseLater(key: string): void {
    const old = this.locks.get(key);
    if (old) this.clock.clearTimeout(old);
    if (!this.locks.has(key)) return;
    const timer: TimerHandle = this.clock.setTimeout(() => {
      if (this.locks.get(key) === timer) this.locks.delete(key);
    }, TIMINGS.lockHold);
    this.locks.set(key, timer);
  }

  private armSafetyNet(label: string): void {
    this.clock.setTimeout(async () => {
      try {
        if (!(await this.host.exists(label)) || (await this.host.isVisible(label))) return;
        this.log.warn(TAG, `${label} did not show itself within 10 s: showing it`);
        await this.host.show(label);
        await this.host.focus(label);
      } catch (e) {
        this.log.warn(TAG, `safety net of ${label} failed:`, e);
      }
    }, TIMINGS.safetyNet);
  }

  // Shows and focuses an existing window; false when that failed.
  private async focusExisting(label: string, exclusive: boolean): Promise<boolean> {
    try {
      await this.host.show(label);
      await this.host.focus(label);
      if (exclusive) await this.enforceExclusiveMode(label);
      return true;
    } catch (e) {
      this.log.warn(TAG, `focusing ${label} failed:`, e);
      return false;
    }
  }

  private async createCold(label: string, spec: WindowSpec): Promise<boolean> {
    try {
      if ((await within(this.clock, this.host.create(label, spec), TIMINGS.createdLimit)) === 'timeout') this.log.warn(TAG, `${label}: no creation event within 8 s, going on`);
      return true;
    } catch (e) {
      this.log.error(TAG, `creating ${label} failed:`, e);
      await this.safeClose(label);
      return false;
    }
  }

  async openWorkbenchWindow(flowId: string, autoRun = false, showHistory = false): Promise<string | null> {
    if (this.label !== 'main') {
      const label = await this.requestOpenFromMain('workbench', { flowId, autoRun, showHistory });
      if (label) return label;
    }
    return this.openWorkbenchLocally(flowId, autoRun, showHistory);
  }

  async openWorkbenchLocally(flowId: string, autoRun = false, showHistory = false): Promise<string | null> {
    const key = `workbench-${flowId}`;
    if (this.locks.has(key)) {
      this.log.info(TAG, `workbench of ${flowId} is being opened: not again`);
      return this.workbenchMap.get(flowId) ?? (await this.labelFor('workbench', flowId));
    }
    this.take(key);
    let releaseNow = false;
    try {
      const { label: fallback, isOpen } = await this.lookUp('workbench', flowId);
      const target = this.workbenchMap.get(flowId) ?? fallback;
      if (await isOpen(target)) {
        releaseNow = await this.focusExisting(target, true);
        return target;
      }
      const activated = await this.tryActivatePreWarmed('workbench', EVENTS.activateWorkbench, { flowId, autoRun, showHistory });
      if (activated) {
        this.workbenchMap.set(flowId, activated);
        releaseNow = true;
        return activated;
      }
      this.workbenchMap.set(flowId, fallback);
      if (!(await this.createCold(fallback, await this.options('workbench', { id: flowId, autoRun, showHistory }, fallback)))) {
        this.workbenchMap.delete(flowId);
        return null;
      }
      await this.noteOwner(fallback, flowId);
      await this.enforceExclusiveMode(fallback);
      this.armSafetyNet(fallback);
      return fallback;
    } catch (e) {
      this.log.error(TAG, `opening the workbench of ${flowId} failed:`, e);
      return null;
    } finally {
      if (releaseNow) this.release(key);
      else this.releaseLater(key);
    }
  }

  async openFlowEditorWindow(flowId?: string): Promise<string | null> {
    if (this.label !== 'main') {
      const label = await this.requestOpenFromMain('flow-editor', { flowId });
      if (label) return label;
    }
    return this.openFlowEditorLocally(flowId);
  }

  async openFlowEditorLocally(flowId?: string): Promise<string | null> {
    const key = flowId ? `flow-editor-${flowId}` : 'flow-editor-new';
    if (this.locks.has(key)) {
      this.log.info(TAG, `flow editor ${flowId ?? '(new)'} is being opened: not again`);
      return flowId ? (this.editorMap.get(flowId) ?? (await this.labelFor('flow-editor', flowId))) : this.lastNewEditor;
    }
    this.take(key);
    let releaseNow = false;
    try {
      const found = flowId ? await this.lookUp('flow-editor', flowId) : null;
      const fallback = found?.label ?? null;
      if (flowId && found) {
        const target = this.editorMap.get(flowId) ?? found.label;
        if (await found.isOpen(target)) {
          releaseNow = await this.focusExisting(target, true);
          return target;
        }
      }
      const activated = await this.tryActivatePreWarmed('flow-editor', EVENTS.activateFlowEditor, flowId ? { flowId } : {});
      if (activated) {
        if (flowId) this.editorMap.set(flowId, activated);
        else this.lastNewEditor = activated;
        releaseNow = true;
        return activated;
      }
      const label = fallback ?? `${windowEntry('flow-editor').newPrefix}${this.clock.now()}`;
      if (flowId) this.editorMap.set(flowId, label);
      if (!(await this.createCold(label, await this.options('flow-editor', { id: flowId }, label)))) {
        if (flowId) this.editorMap.delete(flowId);
        return null;
      }
      if (flowId) await this.noteOwner(label, flowId);
      else this.lastNewEditor = label;
      await this.enforceExclusiveMode(label);
      this.armSafetyNet(label);
      return label;
    } catch (e) {
      this.log.error(TAG, 'opening the flow editor failed:', e);
      return null;
    } finally {
      if (releaseNow) this.release(key);
      else this.releaseLater(key);
    }
  }

  async openAiChatWindow(): Promise<string | null> {
    if (this.locks.has('aichat')) return 'aichat';
    this.take('aichat');
    try {
      if (await this.exists('aichat')) {
        await this.focusExisting('aichat', true);
        return 'aichat';
      }
      if (!(await this.createCold('aichat', await this.options('aichat', {}, 'aichat')))) return null;
      await this.enforceExclusiveMode('aichat');
      this.armSafetyNet('aichat');
      return 'aichat';
    } finally {
      this.releaseLater('aichat');
    }
  }

  // Opens a window of a fixed label, or of an identifier's (`req.id`): focuses it when it exists,
  // else creates it.
  private async openSimple(kind: WindowKind, req: WindowRequest = {}): Promise<string | null> {
    return this.guarded(`opening the ${kind} window`, async () => {
      const found = req.id !== undefined ? await this.lookUp(kind, req.id) : null;
      const label = found?.label ?? windowEntry(kind).label;
      if (await (found ? found.isOpen(label) : this.exists(label))) {
        await this.focusExisting(label, false);
        return label;
      }
      if (!(await this.createCold(label, await this.options(kind, req, label)))) return null;
      if (req.id !== undefined) await this.noteOwner(label, req.id);
      this.armSafetyNet(label);
      return label;
    });
  }

  openLoginWindow(): Promise<string | null> {
    return this.openSimple('login');
  }

  openOnboardingWindow(): Promise<string | null> {
    return this.openSimple('onboarding');
  }

  openHmiPopupWindow(): Promise<string | null> {
    return this.openSimple('hmi-popup');
  }

  private storeDesignerInit(taskId: string, data: string | undefined): void {
    if (data === undefined) return;
    try {
      this.deps.storage.setItem(DESIGNER_INIT_PREFIX + taskId, data);
    } catch (e) {
      this.log.warn(TAG, 'storing the designer data failed:', e);
    }
  }

  openHmiDesignerWindow(taskId: string, initData?: string): Promise<string | null> {
    this.storeDesignerInit(taskId, initData);
    return this.openSimple('hmi-designer', { id: taskId });
  }

  openScriptDesignerWindow(taskId: string, initData?: string): Promise<string | null> {
    this.storeDesignerInit(taskId, initData);
    return this.openSimple('script-designer', { id: taskId });
  }

  openKnowledgeGraphWindow(projectId: string, isProject = true): Promise<string | null> {
    return this.openSimple('knowledge-graph', { id: projectId, isProject });
  }

  // The primary monitor in logical pixels.
  private async screen(): Promise<Screen> {
    const m = await this.host.primaryMonitor().catch(() => null);
    if (!m) return { x: 0, y: 0, width: 1920, height: 1080 };
    const s = m.scaleFactor > 0 ? m.scaleFactor : 1;
    return { x: m.position.x / s, y: m.position.y / s, width: m.size.width / s, height: m.size.height / s };
  }

  private async sendLoftChat(context: unknown, voice: boolean): Promise<void> {
    if (context !== undefined && context !== null) await this.deps.events.emitTo('loftchat', EVENTS.loftchatContext, context);
    if (voice) await this.deps.events.emitTo('loftchat', EVENTS.loftchatVoice, { timestamp: this.clock.now() });
  }

  async openLoftChatWindow(context?: unknown, voice = false): Promise<string | null> {
    return this.guarded('opening the chat bubble', async () => {
      const wanted = (context !== undefined && context !== null) || voice;
      if (await this.exists('loftchat')) {
        await this.host.show('loftchat');
        await this.host.focus('loftchat');
        await this.sendLoftChat(context, voice);
        return 'loftchat';
      }
      const ready = wanted ? await this.awaitEvent<unknown>(EVENTS.loftchatReady, () => true, TIMINGS.loftchatReadyLimit) : null;
      if (!(await this.createCold('loftchat', await this.options('loftchat', {}, 'loftchat')))) {
        ready?.stop();
        return null;
      }
      this.armSafetyNet('loftchat');
      if (ready) {
        if ((await ready.result) === null) this.log.warn(TAG, 'the chat bubble did not report ready within 5 s');
        await this.sendLoftChat(context, voice);
      }
      return 'loftchat';
    });
  }

  async closeLoftChatWindow(): Promise<void> {
    await this.guarded('hiding the chat bubble', () => this.host.hide('loftchat'));
  }

  async openKitePopupWindow(rect?: Partial<ScreenRect> | null, record?: Record<string, unknown> | null): Promise<string | null> {
    return this.guarded('opening the pointer popup', async () => {
      const [monitors, current, screen] = await Promise.all([
        this.host.monitors().catch((): Monitor[] => []),
        this.host.currentMonitor().catch(() => null),
        this.screen(),
      ]);
      const pos = kitePopupPosition(record?.bounding_rectangle, rect, { monitors, current, screen });
      const payload = { ...(record ?? {}), _targetX: pos.x, _targetY: pos.y };
      if (await this.exists('kitepopup')) {
        await this.deps.events.emitTo('kitepopup', EVENTS.kitepopupContext, payload);
        return 'kitepopup';
      }
      const spec = await this.options('kite-popup', { position: { x: Math.round(pos.x), y: Math.round(pos.y) } }, 'kitepopup');
      if (!(await this.createCold('kitepopup', spec))) return null;
      this.clock.setTimeout(() => {
        void this.guarded('sending the popup its context', () => this.deps.events.emitTo('kitepopup', EVENTS.kitepopupContext, payload));
      }, TIMINGS.kitepopupContextDelay);
      return 'kitepopup';
    });
  }

  // Polls until the window is visible; false at the limit.
  async waitForWindowVisible(label: string, limit = TIMINGS.visibleLimit): Promise<boolean> {
    const end = this.clock.now() + limit;
    for (;;) {
      try {
        if (await this.host.isVisible(label)) return true;
      } catch {
        // not there yet
      }
      if (this.clock.now() >= end) return false;
      await sleep(this.clock, TIMINGS.visiblePoll);
    }
  }

  // ---- the main window to the tray, and the clean-ups

  private clearOpenBookkeeping(): void {
    this.workbenchMap.clear();
    this.editorMap.clear();
    for (const key of [...this.locks.keys()]) this.release(key);
  }

  async handleAppMinimize(caller: string = this.label): Promise<void> {
    const labels = (await this.allLabels()) ?? [];
    for (const label of labels) {
      if (label === caller) continue;
      const action = minimizeAction(label, this.used.has(label));
      if (action === 'hide') await this.guarded(`hiding ${label}`, () => this.host.hide(label));
      else if (action === 'close') {
        // The main window goes to the tray: a closing exclusive window must not bring it back.
        this.exclusive.delete(label);
        await this.safeClose(label);
      }
    }
    this.clearOpenBookkeeping();
  }

  private async closeChildren(silent: boolean): Promise<void> {
    this.generation++;
    for (const t of this.refillTimers) this.clock.clearTimeout(t);
    this.refillTimers.clear();
    this.refilling.clear();
    this.registry.clear();
    this.used.clear();
    this.exclusive.clear();
    this.handOver.clear();
    this.clearOpenBookkeeping();
    this.lastNewEditor = null;
    const labels = (await this.allLabels()) ?? [];
    for (const label of labels) {
      if (isSystemLabel(label)) continue;
      if (!silent) this.log.info(TAG, `closing ${label}`);
      await this.safeClose(label);
    }
  }

  closeAllChildWindowsOnLogout(): Promise<void> {
    return this.closeChildren(false);
  }

  closeAllChildWindowsSilently(): Promise<void> {
    return this.closeChildren(true);
  }
}
