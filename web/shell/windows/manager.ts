// The window manager: opens, reuses, pre-creates, hides and closes the interface's windows. Every
// page can hold one; the bookkeeping that counts (pools, exclusive windows, the open proxy) is
// the main window's, and the other windows ask the main window to open task windows for them.
// Its parts: the shared context, the pools, the health check, exclusive mode, the open proxy and
// the opener; this class joins them and adds the clean-ups that span them.
import type { WindowKind } from '../../pages/catalogue';
import { EVENTS, TAG, TIMINGS, WindowContext, type ManagerDeps } from './context';
import { ExclusiveMode } from './exclusive';
import { HealthCheck } from './health';
import type { Unlisten, WindowSpec } from './host';
import { requestOpenFromMain, serveOpenRequest, type OpenKind, type ProxiedOpen } from './open_proxy';
import { Opener, type OpenOptions } from './opener';
import { isSystemLabel, minimizeAction, type WindowType } from './policy';
import { Pools } from './pools';

export { DESIGNER_INIT_PREFIX, EVENTS, PAYLOAD_KEY_PREFIX, TIMINGS, type ManagerDeps } from './context';
export type { OpenKind, OpenRequest } from './open_proxy';
export type { OpenOptions } from './opener';

export class WindowManager {
  private readonly ctx: WindowContext;
  private readonly pools: Pools;
  private readonly health: HealthCheck;
  private readonly exclusiveMode: ExclusiveMode;
  private readonly opener: Opener;
  private watcher: Promise<Unlisten[]> | null = null;

  constructor(deps: ManagerDeps) {
    this.ctx = new WindowContext(deps);
    // A closed window leaves the pools before exclusive mode looks at it: made in that order.
    this.pools = new Pools(this.ctx, (label) => this.exclusiveMode.enforce(label));
    this.exclusiveMode = new ExclusiveMode(this.ctx, (label) => this.opener.releaseLocksOf(label));
    this.health = new HealthCheck(this.ctx, this.pools);
    this.opener = new Opener(this.ctx, this.pools, this.exclusiveMode);
  }

  get label(): string {
    return this.ctx.label;
  }

  // ---- what the tests and the pages look at

  get registry(): Map<string, WindowType> {
    return this.pools.registry;
  }
  get used(): Set<string> {
    return this.pools.used;
  }
  get exclusive(): Set<string> {
    return this.exclusiveMode.exclusive;
  }
  get workbenchMap(): Map<string, string> {
    return this.opener.openedOf('workbench');
  }
  get editorMap(): Map<string, string> {
    return this.opener.openedOf('flow-editor');
  }
  isRecentlyHandled(label: string): boolean {
    return this.ctx.isRecentlyHandled(label);
  }
  isLocked(key: string): boolean {
    return this.opener.isLocked(key);
  }
  isRefilling(type: WindowType): boolean {
    return this.pools.isRefilling(type);
  }
  registeredCount(type: WindowType): number {
    return this.pools.registeredCount(type);
  }

  // ---- opening: one way, by the catalogue's row (the request's fields that row reads)

  open(kind: WindowKind, req: OpenOptions = {}): Promise<string | null> {
    return this.opener.open(kind, req);
  }

  async closeLoftChatWindow(): Promise<void> {
    await this.ctx.guarded('hiding the chat bubble', () => this.ctx.host.hide('loftchat'));
  }

  requestOpenFromMain(kind: OpenKind, args: ProxiedOpen): Promise<string | null> {
    return requestOpenFromMain(this.ctx, kind, args);
  }

  // Polls until the window is visible; false at the limit.
  async waitForWindowVisible(label: string, limit?: number): Promise<boolean> {
    const { ctx } = this;
    const end = ctx.clock.now() + (limit ?? TIMINGS.visibleLimit);
    for (;;) {
      try {
        if (await ctx.host.isVisible(label)) return true;
      } catch {
        // not there yet
      }
      if (ctx.clock.now() >= end) return false;
      await ctx.sleep(TIMINGS.visiblePoll);
    }
  }

  // ---- pre-creation and its health

  registerReady(label: string, type: WindowType): void {
    this.pools.registerReady(label, type);
  }
  refill(type: WindowType): void {
    this.pools.refill(type);
  }
  waitForWindowCreated(label: string, spec: WindowSpec): Promise<boolean> {
    return this.pools.waitForWindowCreated(label, spec);
  }
  tryActivatePreWarmed(type: WindowType, event: string, payload: unknown): Promise<string | null> {
    return this.pools.tryActivatePreWarmed(type, event, payload);
  }
  // Makes a type's pre-created windows ahead of use.
  precreate(type: WindowType): Promise<void> {
    return this.pools.precreate(type);
  }
  startPreWarmHealthCheck(): void {
    this.health.start();
  }
  stopPreWarmHealthCheck(): void {
    this.health.stop();
  }
  runHealthCheck(): Promise<void> {
    return this.health.run();
  }

  // ---- the main window and exclusive mode

  hideMainWindow(): Promise<void> {
    return this.exclusiveMode.hideMainWindow();
  }
  showMainWindow(): Promise<void> {
    return this.exclusiveMode.showMainWindow();
  }
  enforceExclusiveMode(label: string): Promise<void> {
    return this.exclusiveMode.enforce(label);
  }
  suppressMainRestoreOnce(label: string, duration?: number): void {
    this.exclusiveMode.suppressMainRestoreOnce(label, duration);
  }

  // The main window's watcher of exclusive windows and the open proxy's server; once per page.
  initGlobalExclusiveWindowWatcher(): Promise<void> {
    if (this.label !== 'main') return Promise.resolve();
    const { ctx } = this;
    ctx.watchDestructions();
    this.watcher ??= Promise.all([
      ctx.events.listen<unknown>(EVENTS.registerExclusive, (label) => void this.exclusiveMode.watch(label)),
      ctx.events.listen<unknown>(EVENTS.openRequest, (req) => void serveOpenRequest(ctx, req, (kind, r) => this.opener.openTaskLocally(kind, r))),
    ]).catch((e) => {
      ctx.log.error(TAG, 'starting the window watcher failed:', e);
      this.watcher = null;
      return [];
    });
    return this.watcher.then(() => undefined);
  }

  // ---- the main window to the tray, and the clean-ups

  async handleAppMinimize(caller: string = this.label): Promise<void> {
    const { ctx } = this;
    const labels = (await ctx.allLabels()) ?? [];
    for (const label of labels) {
      if (label === caller) continue;
      const action = minimizeAction(label, this.used.has(label));
      if (action === 'hide') await ctx.guarded(`hiding ${label}`, () => ctx.host.hide(label));
      else if (action === 'close') {
        // The main window goes to the tray: a closing exclusive window must not bring it back.
        this.exclusiveMode.forget(label);
        await ctx.safeClose(label);
      }
    }
    this.opener.clear();
  }

  private async closeChildren(silent: boolean): Promise<void> {
    this.pools.reset();
    this.exclusiveMode.reset();
    this.opener.reset();
    const labels = (await this.ctx.allLabels()) ?? [];
    for (const label of labels) {
      if (isSystemLabel(label)) continue;
      if (!silent) this.ctx.log.info(TAG, `closing ${label}`);
      await this.ctx.safeClose(label);
    }
  }

  closeAllChildWindowsOnLogout(): Promise<void> {
    return this.closeChildren(false);
  }

  closeAllChildWindowsSilently(): Promise<void> {
    return this.closeChildren(true);
  }
}
