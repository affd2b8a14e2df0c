// Every five minutes: pre-created windows that are gone leave the registry and are made again, and
// a type without any is refilled.
import { TAG, TIMINGS, type WindowContext } from './context';
import type { TimerHandle } from './host';
import { POLICIES } from './policy';
import type { Pools } from './pools';

export class HealthCheck {
  private timer: TimerHandle | null = null;

  constructor(
    private readonly ctx: WindowContext,
    private readonly pools: Pools,
  ) {}

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.ctx.clock.setInterval(() => void this.run(), TIMINGS.healthInterval);
  }

  stop(): void {
    if (this.timer === null) return;
    this.ctx.clock.clearInterval(this.timer);
    this.timer = null;
  }

  async run(): Promise<void> {
    const listed = await this.ctx.allLabels();
    if (!listed) return;
    const labels = new Set(listed);
    const { registry } = this.pools;
    for (const [label, type] of [...registry]) {
      if (labels.has(label)) continue;
      this.ctx.log.warn(TAG, `health check: pre-created window ${label} is gone`);
      registry.delete(label);
      this.pools.refill(type);
    }
    for (const p of POLICIES) {
      if (this.pools.registeredCount(p.type) > 0) continue;
      if (p.precreation.kind === 'single' && labels.has(p.precreation.label)) continue;
      this.pools.refill(p.type);
    }
  }
}
