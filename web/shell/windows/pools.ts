// The pre-created windows: made hidden ahead of use (one under its own label, or a pool under a
// prefix), registered once their page reports ready, handed out by an activation and refilled.
import { CATALOGUE, windowTypeOf, type WindowKind } from '../../pages/catalogue';
import { EVENTS, PAYLOAD_KEY_PREFIX, TAG, TIMINGS, isObject, type EventWait, type WindowContext } from './context';
import { within, type TimerHandle, type WindowSpec } from './host';
import { policyOf, poolSize, type WindowType } from './policy';

// The catalogue row a pre-created window of a type is made from.
export function precreatedKind(type: WindowType): WindowKind {
  return CATALOGUE.find((e) => e.precreation !== 'none' && windowTypeOf(e.label) === type)!.kind;
}

export class Pools {
  // Pre-created windows that reported ready, by label.
  readonly registry = new Map<string, WindowType>();
  // Pre-created windows handed out by an activation.
  readonly used = new Set<string>();
  private readonly refilling = new Set<WindowType>();
  private readonly refillTimers = new Set<TimerHandle>();
  // Bumped by the clean-ups: pre-creations begun before one are given up.
  private generation = 0;

  constructor(
    private readonly ctx: WindowContext,
    // Hides the main window for a handed-out task window.
    private readonly enforceExclusive: (label: string) => Promise<void>,
  ) {
    ctx.whenDestroyed(async (label) => {
      const type = this.registry.get(label);
      this.registry.delete(label);
      this.used.delete(label);
      if (type && !ctx.isRecentlyHandled(label)) {
        ctx.markRecent(label);
        this.refill(type);
      }
    });
  }

  isRefilling(type: WindowType): boolean {
    return this.refilling.has(type);
  }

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
    const labels = await this.ctx.allLabels();
    if (!labels) return;
    const pooled = labels.filter((l) => l.startsWith(p.prefix) && this.registry.has(l) && !this.used.has(l)).sort();
    for (const surplus of pooled.slice(p.size)) {
      this.registry.delete(surplus);
      this.ctx.log.info(TAG, `closing the surplus pre-created window ${surplus}`);
      await this.ctx.safeClose(surplus);
    }
  }

  refill(type: WindowType): void {
    if (this.registeredOf(type).length >= poolSize(type)) return;
    if (this.refilling.has(type)) return;
    this.refilling.add(type);
    const generation = this.generation;
    const timer = this.ctx.clock.setTimeout(() => {
      this.refillTimers.delete(timer);
      if (generation !== this.generation) return;
      this.precreate(type)
        .catch((e) => this.ctx.log.warn(TAG, `refilling ${type} failed:`, e))
        .finally(() => {
          if (generation === this.generation) this.refilling.delete(type);
        });
    }, TIMINGS.refillDelay);
    this.refillTimers.add(timer);
  }

  // Makes the type's pre-created windows: the pool up to its size, or the single one.
  async precreate(type: WindowType): Promise<void> {
    this.ctx.watchDestructions();
    const p = policyOf(type).precreation;
    const kind = precreatedKind(type);
    const generation = this.generation;
    if (p.kind === 'pool') {
      while (generation === this.generation && this.unusedPooled(type).length < p.size) {
        const label = `${p.prefix}${this.ctx.clock.now()}-${this.ctx.randomBase36(4)}`;
        if (!(await this.waitForWindowCreated(label, await this.ctx.options(kind, { preWarm: true }, label)))) break;
        this.registerReady(label, type);
      }
    } else if (!(await this.ctx.exists(p.label))) {
      if (await this.waitForWindowCreated(p.label, await this.ctx.options(kind, { preWarm: true }, p.label))) this.registerReady(p.label, type);
    }
  }

  // Creates a pre-created window hidden and waits until its page reports ready. False (and the
  // window closed) when it could not be created or never reported ready.
  async waitForWindowCreated(label: string, spec: WindowSpec): Promise<boolean> {
    const { ctx } = this;
    const generation = this.generation;
    let ready: EventWait<{ label?: unknown }>;
    try {
      ready = await ctx.awaitEvent<{ label?: unknown }>(EVENTS.prewarmReady, (p) => isObject(p) && p.label === label, TIMINGS.readyLimit);
    } catch (e) {
      ctx.log.error(TAG, `listening for ${label} failed:`, e);
      return false;
    }
    try {
      const created = await within(ctx.clock, ctx.host.create(label, { ...spec, visible: false }), TIMINGS.createdLimit);
      if (created === 'timeout') ctx.log.warn(TAG, `${label}: no creation event within 8 s, going on`);
    } catch (e) {
      ctx.log.error(TAG, `creating ${label} failed:`, e);
      ready.stop();
      await ctx.safeClose(label);
      return false;
    }
    try {
      await ctx.host.hide(label);
    } catch (e) {
      ctx.log.warn(TAG, `hiding ${label} failed:`, e);
    }
    const answer = await ready.result;
    if (answer === null) ctx.log.warn(TAG, `${label} did not report ready within 15 s`);
    if (answer === null || generation !== this.generation) {
      await ctx.safeClose(label);
      return false;
    }
    return true;
  }

  // Hands out a pooled pre-created window: sends it its payload and shows it. Null when none is
  // ready or handing it out failed.
  async tryActivatePreWarmed(type: WindowType, event: string, payload: unknown): Promise<string | null> {
    const { ctx } = this;
    const label = this.unusedPooled(type)[0];
    if (!label) return null;
    this.used.add(label);
    this.registry.delete(label);
    this.refill(type);
    try {
      const body = isObject(payload) ? { ...payload, targetLabel: label } : { value: payload, targetLabel: label };
      ctx.storage.setItem(PAYLOAD_KEY_PREFIX + label, JSON.stringify(body));
      await ctx.events.emitTo(label, event, body);
      const taskWindow = policyOf(type).precreation.kind === 'pool';
      // While its page takes the payload, the still hidden window goes back into the taskbar.
      await Promise.all([ctx.sleep(TIMINGS.activationShowDelay), taskWindow ? ctx.host.setSkipTaskbar(label, false) : undefined]);
      await ctx.host.show(label);
      await ctx.host.focus(label);
      if (taskWindow) await this.enforceExclusive(label);
      ctx.clock.setTimeout(() => this.refill(type), TIMINGS.refillDelay);
      return label;
    } catch (e) {
      ctx.log.error(TAG, `activating ${label} failed:`, e);
      this.used.delete(label);
      return null;
    }
  }

  // Gives up every pre-creation under way and forgets every pre-created window.
  reset(): void {
    this.generation++;
    for (const t of this.refillTimers) this.ctx.clock.clearTimeout(t);
    this.refillTimers.clear();
    this.refilling.clear();
    this.registry.clear();
    this.used.clear();
  }
}
