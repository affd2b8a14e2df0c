// Exclusive mode: while a task window or the assistant is open the main window is hidden, and it
// comes back when the last of them closes (unless a hand-over from one to the next was announced).
import { EVENTS, TAG, TIMINGS, type WindowContext } from './context';
import { isExclusiveLabel, isSystemLabel } from './policy';

export class ExclusiveMode {
  // The exclusive windows the main window watches.
  readonly exclusive = new Set<string>();
  // Label → until when its closing does not bring the main window back.
  private readonly handOver = new Map<string, number>();

  constructor(
    private readonly ctx: WindowContext,
    // Releases the open locks and maps that name a closed window.
    private readonly closed: (label: string) => void,
  ) {
    ctx.whenDestroyed(async (label) => {
      if (this.exclusive.has(label)) await this.exclusiveClosed(label);
    });
  }

  async hideMainWindow(): Promise<void> {
    await this.ctx.guarded('hiding main', () => this.ctx.host.hide('main'));
  }

  async showMainWindow(): Promise<void> {
    const { host } = this.ctx;
    await this.ctx.guarded('showing main', async () => {
      await host.unminimize('main').catch(() => {});
      await host.show('main');
      await host.focus('main');
    });
  }

  async enforce(label: string): Promise<void> {
    await this.hideMainWindow();
    if (this.exclusive.has(label)) return;
    await this.ctx.guarded('announcing an exclusive window', () => this.ctx.events.emit(EVENTS.registerExclusive, label));
  }

  suppressMainRestoreOnce(label: string, duration = TIMINGS.handOver): void {
    const deadline = this.ctx.clock.now() + duration;
    this.handOver.set(label, deadline);
    this.ctx.clock.setTimeout(() => {
      if (this.handOver.get(label) === deadline) this.handOver.delete(label);
    }, duration + 100);
  }

  // An exclusive window announced itself: watched until it closes (given up when it never appears).
  async watch(label: unknown): Promise<void> {
    if (typeof label !== 'string' || !isExclusiveLabel(label) || this.exclusive.has(label)) return;
    this.exclusive.add(label);
    this.ctx.watchDestructions();
    for (let i = 0; i < TIMINGS.lookupAttempts; i++) {
      if (await this.ctx.exists(label)) return;
      await this.ctx.sleep(TIMINGS.lookupGap);
    }
    this.ctx.log.warn(TAG, `exclusive window ${label} not found`);
    this.exclusive.delete(label);
  }

  // Forgets a window without bringing the main window back (it goes to the tray).
  forget(label: string): void {
    this.exclusive.delete(label);
  }

  reset(): void {
    this.exclusive.clear();
    this.handOver.clear();
  }

  private async exclusiveClosed(label: string): Promise<void> {
    this.exclusive.delete(label);
    this.closed(label);
    const deadline = this.handOver.get(label);
    if (deadline !== undefined) {
      this.handOver.delete(label);
      if (deadline >= this.ctx.clock.now()) return;
    }
    if (await this.otherExclusiveVisible(label)) return;
    await this.showMainWindow();
  }

  private async otherExclusiveVisible(closed: string): Promise<boolean> {
    for (const l of (await this.ctx.allLabels()) ?? []) {
      if (l === closed || isSystemLabel(l) || !isExclusiveLabel(l)) continue;
      try {
        if (await this.ctx.host.isVisible(l)) return true;
      } catch {
        // gone meanwhile
      }
    }
    return false;
  }
}
