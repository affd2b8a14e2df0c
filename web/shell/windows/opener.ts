// Opening a window of the catalogue: `open(kind)` takes the way its row gives. A pooled task
// window (workbench, flow editor) is focused when open, else handed out pre-created, else made,
// once at a time per identifier, and hides the main window; a single exclusive one (the
// assistant) likewise without a pool; the bubbles take their context; any other row is focused
// when open, else made. Windows other than the main one ask the main window for task windows.
import { CATALOGUE, windowEntry, type WindowKind } from '../../pages/catalogue';
import { windowOwners, type WindowRequest } from '../../pages/windows';
import { DESIGNER_INIT_PREFIX, EVENTS, TAG, TIMINGS, type WindowContext } from './context';
import { within, type Monitor, type TimerHandle, type WindowSpec } from './host';
import type { ExclusiveMode } from './exclusive';
import { requestOpenFromMain, type OpenKind } from './open_proxy';
import { policyOfLabel, type WindowType } from './policy';
import { kitePopupPosition, type ScreenRect } from './popup_position';
import type { Pools } from './pools';

export interface OpenOptions extends WindowRequest {
  // Designers: the data the page reads at start, kept under its task.
  initData?: string;
  // Chat bubble: the context it is sent, and whether it starts listening.
  context?: unknown;
  voice?: boolean;
  // Pointer popup: the picked element's rectangle and record.
  rect?: Partial<ScreenRect> | null;
  record?: Record<string, unknown> | null;
}

// The rows of pooled task windows.
const POOLED = CATALOGUE.filter((e) => e.precreation === 'pool');

// The events that hand a pre-created task window its payload.
const ACTIVATION: Partial<Record<WindowKind, string>> = { workbench: EVENTS.activateWorkbench, 'flow-editor': EVENTS.activateFlowEditor };

export class Opener {
  // Identifier → label of the task windows opened, per kind.
  readonly opened = new Map<WindowKind, Map<string, string>>();
  // The last task window opened without an identifier, per kind.
  private readonly lastNew = new Map<WindowKind, string>();
  // Keys being opened (null) or held for a while after (the release timer).
  private readonly locks = new Map<string, TimerHandle | null>();

  constructor(
    private readonly ctx: WindowContext,
    private readonly pools: Pools,
    private readonly exclusive: ExclusiveMode,
  ) {}

  isLocked(key: string): boolean {
    return this.locks.has(key);
  }

  openedOf(kind: WindowKind): Map<string, string> {
    let m = this.opened.get(kind);
    if (!m) this.opened.set(kind, (m = new Map()));
    return m;
  }

  async open(kind: WindowKind, req: OpenOptions = {}): Promise<string | null> {
    const entry = windowEntry(kind);
    if (entry.createdByShell || entry.labelRule === 'time') {
      this.ctx.log.error(TAG, `a ${kind} window is not opened by the window manager`);
      return null;
    }
    if (kind === 'loftchat') return this.openBubble(req.context, req.voice ?? false);
    if (kind === 'kite-popup') return this.openPopup(req.rect, req.record);
    if (entry.precreation === 'pool') {
      if (this.ctx.label !== 'main') {
        const label = await requestOpenFromMain(this.ctx, kind as OpenKind, { flowId: req.id, autoRun: req.autoRun, showHistory: req.showHistory });
        if (label) return label;
      }
      return this.openTaskLocally(kind, req);
    }
    if (entry.precreation === 'single' && policyOfLabel(entry.label)?.exclusive) return this.openExclusiveSingle(kind);
    if (req.initData !== undefined && req.id !== undefined) this.storeInitData(req.id, req.initData);
    return this.openSimple(kind, req);
  }

  // ---- locks

  private take(key: string): void {
    this.locks.set(key, null);
  }

  private release(key: string): void {
    const t = this.locks.get(key);
    if (t) this.ctx.clock.clearTimeout(t);
    this.locks.delete(key);
  }

  private releaseLater(key: string): void {
    const old = this.locks.get(key);
    if (old) this.ctx.clock.clearTimeout(old);
    if (!this.locks.has(key)) return;
    const timer: TimerHandle = this.ctx.clock.setTimeout(() => {
      if (this.locks.get(key) === timer) this.locks.delete(key);
    }, TIMINGS.lockHold);
    this.locks.set(key, timer);
  }

  // A closed window's open keys and map entries go: its identifier may be opened again at once.
  releaseLocksOf(label: string): void {
    const owners = windowOwners(this.ctx.storage);
    for (const { kind } of POOLED) {
      const map = this.openedOf(kind);
      const prefix = `${kind}-`;
      for (const [id, l] of [...map]) {
        if (l !== label) continue;
        map.delete(id);
        this.release(prefix + id);
      }
      for (const key of [...this.locks.keys()]) {
        if (!key.startsWith(prefix) || key === `${kind}-new`) continue;
        const id = key.slice(prefix.length);
        if (label === prefix + id || owners[label] === id) this.release(key);
      }
      const newPrefix = windowEntry(kind).newPrefix;
      if (newPrefix && label.startsWith(newPrefix)) this.release(`${kind}-new`);
    }
  }

  // Forgets what is being opened and what was opened (the main window went to the tray).
  clear(): void {
    for (const map of this.opened.values()) map.clear();
    for (const key of [...this.locks.keys()]) this.release(key);
  }

  reset(): void {
    this.clear();
    this.lastNew.clear();
  }

  // ---- the steps

  private armSafetyNet(label: string): void {
    const { ctx } = this;
    ctx.clock.setTimeout(async () => {
      try {
        if (!(await ctx.host.exists(label)) || (await ctx.host.isVisible(label))) return;
        ctx.log.warn(TAG, `${label} did not show itself within 10 s: showing it`);
        await ctx.host.show(label);
        await ctx.host.focus(label);
      } catch (e) {
        ctx.log.warn(TAG, `safety net of ${label} failed:`, e);
      }
    }, TIMINGS.safetyNet);
  }

  // Shows and focuses an existing window; false when that failed.
  private async focusExisting(label: string, exclusive: boolean): Promise<boolean> {
    try {
      await this.ctx.host.show(label);
      await this.ctx.host.focus(label);
      if (exclusive) await this.exclusive.enforce(label);
      return true;
    } catch (e) {
      this.ctx.log.warn(TAG, `focusing ${label} failed:`, e);
      return false;
    }
  }

  private async createCold(label: string, spec: WindowSpec): Promise<boolean> {
    const { ctx } = this;
    try {
      if ((await within(ctx.clock, ctx.host.create(label, spec), TIMINGS.createdLimit)) === 'timeout') ctx.log.warn(TAG, `${label}: no creation event within 8 s, going on`);
      return true;
    } catch (e) {
      ctx.log.error(TAG, `creating ${label} failed:`, e);
      await ctx.safeClose(label);
      return false;
    }
  }

  private storeInitData(taskId: string, data: string): void {
    try {
      this.ctx.storage.setItem(DESIGNER_INIT_PREFIX + taskId, data);
    } catch (e) {
      this.ctx.log.warn(TAG, 'storing the designer data failed:', e);
    }
  }

  // ---- pooled task windows

  // The payload a pre-created task window is handed: its identifier and the flags its page reads.
  private activationPayload(kind: WindowKind, req: OpenOptions): Record<string, unknown> {
    const entry = windowEntry(kind);
    if (!req.id || !entry.idParam) return {};
    const payload: Record<string, unknown> = { [entry.idParam]: req.id };
    if (entry.query.includes('autoRun')) payload.autoRun = req.autoRun ?? false;
    if (entry.query.includes('showHistory')) payload.showHistory = req.showHistory ?? false;
    return payload;
  }

  async openTaskLocally(kind: WindowKind, req: OpenOptions = {}): Promise<string | null> {
    const { ctx } = this;
    const entry = windowEntry(kind);
    const id = req.id;
    const map = this.openedOf(kind);
    const key = id ? `${kind}-${id}` : `${kind}-new`;
    if (this.locks.has(key)) {
      ctx.log.info(TAG, `${kind} ${id ?? '(new)'} is being opened: not again`);
      return id ? (map.get(id) ?? (await ctx.labelFor(kind, id))) : (this.lastNew.get(kind) ?? null);
    }
    if (!id && !entry.newPrefix) throw new Error(`a ${kind} window needs an identifier`);
    this.take(key);
    let releaseNow = false;
    try {
      const found = id ? await ctx.lookUp(kind, id) : null;
      if (id && found) {
        const target = map.get(id) ?? found.label;
        if (await found.isOpen(target)) {
          releaseNow = await this.focusExisting(target, true);
          return target;
        }
      }
      const type = policyOfLabel(entry.label)!.type as WindowType;
      const activated = await this.pools.tryActivatePreWarmed(type, ACTIVATION[kind]!, this.activationPayload(kind, req));
      if (activated) {
        if (id) map.set(id, activated);
        else this.lastNew.set(kind, activated);
        releaseNow = true;
        return activated;
      }
      const label = found?.label ?? `${entry.newPrefix}${ctx.clock.now()}`;
      if (id) map.set(id, label);
      if (!(await this.createCold(label, await ctx.options(kind, { id, autoRun: req.autoRun, showHistory: req.showHistory }, label)))) {
        if (id) map.delete(id);
        return null;
      }
      if (id) await ctx.noteOwner(label, id);
      else this.lastNew.set(kind, label);
      await this.exclusive.enforce(label);
      this.armSafetyNet(label);
      return label;
    } catch (e) {
      ctx.log.error(TAG, `opening the ${kind} window ${id ?? '(new)'} failed:`, e);
      return null;
    } finally {
      if (releaseNow) this.release(key);
      else this.releaseLater(key);
    }
  }

  // ---- the other rows

  private async openExclusiveSingle(kind: WindowKind): Promise<string | null> {
    const label = windowEntry(kind).label;
    if (this.locks.has(label)) return label;
    this.take(label);
    try {
      if (await this.ctx.exists(label)) {
        await this.focusExisting(label, true);
        return label;
      }
      if (!(await this.createCold(label, await this.ctx.options(kind, {}, label)))) return null;
      await this.exclusive.enforce(label);
      this.armSafetyNet(label);
      return label;
    } finally {
      this.releaseLater(label);
    }
  }

  // Opens a window of a fixed label, or of an identifier's (`req.id`): focuses it when it exists,
  // else creates it.
  private async openSimple(kind: WindowKind, req: WindowRequest): Promise<string | null> {
    const { ctx } = this;
    return ctx.guarded(`opening the ${kind} window`, async () => {
      const found = req.id !== undefined ? await ctx.lookUp(kind, req.id) : null;
      const label = found?.label ?? windowEntry(kind).label;
      if (await (found ? found.isOpen(label) : ctx.exists(label))) {
        await this.focusExisting(label, false);
        return label;
      }
      if (!(await this.createCold(label, await ctx.options(kind, req, label)))) return null;
      if (req.id !== undefined) await ctx.noteOwner(label, req.id);
      this.armSafetyNet(label);
      return label;
    });
  }

  private async sendBubble(label: string, context: unknown, voice: boolean): Promise<void> {
    const { events, clock } = this.ctx;
    if (context !== undefined && context !== null) await events.emitTo(label, EVENTS.loftchatContext, context);
    if (voice) await events.emitTo(label, EVENTS.loftchatVoice, { timestamp: clock.now() });
  }

  private async openBubble(context: unknown, voice: boolean): Promise<string | null> {
    const { ctx } = this;
    const label = windowEntry('loftchat').label;
    return ctx.guarded('opening the chat bubble', async () => {
      const wanted = (context !== undefined && context !== null) || voice;
      if (await ctx.exists(label)) {
        await ctx.host.show(label);
        await ctx.host.focus(label);
        await this.sendBubble(label, context, voice);
        return label;
      }
      const ready = wanted ? await ctx.awaitEvent<unknown>(EVENTS.loftchatReady, () => true, TIMINGS.loftchatReadyLimit) : null;
      if (!(await this.createCold(label, await ctx.options('loftchat', {}, label)))) {
        ready?.stop();
        return null;
      }
      this.armSafetyNet(label);
      if (ready) {
        if ((await ready.result) === null) ctx.log.warn(TAG, 'the chat bubble did not report ready within 5 s');
        await this.sendBubble(label, context, voice);
      }
      return label;
    });
  }

  private async openPopup(rect?: Partial<ScreenRect> | null, record?: Record<string, unknown> | null): Promise<string | null> {
    const { ctx } = this;
    const label = windowEntry('kite-popup').label;
    return ctx.guarded('opening the pointer popup', async () => {
      const [monitors, current, screen] = await Promise.all([
        ctx.host.monitors().catch((): Monitor[] => []),
        ctx.host.currentMonitor().catch(() => null),
        ctx.screen(),
      ]);
      const pos = kitePopupPosition(record?.bounding_rectangle, rect, { monitors, current, screen });
      const payload = { ...(record ?? {}), _targetX: pos.x, _targetY: pos.y };
      if (await ctx.exists(label)) {
        await ctx.events.emitTo(label, EVENTS.kitepopupContext, payload);
        return label;
      }
      const spec = await ctx.options('kite-popup', { position: { x: Math.round(pos.x), y: Math.round(pos.y) } }, label);
      if (!(await this.createCold(label, spec))) return null;
      ctx.clock.setTimeout(() => {
        void ctx.guarded('sending the popup its context', () => ctx.events.emitTo(label, EVENTS.kitepopupContext, payload));
      }, TIMINGS.kitepopupContextDelay);
      return label;
    });
  }
}
