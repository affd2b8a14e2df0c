// The cloud notification toast at the bottom of the main window: which notice it shows, for how
// long, and what its buttons do. The view renders `current` and `remaining`.
import type { ManagerLog, PageClock, TimerHandle, Unlisten } from '../../shell/windows/host';

export interface CloudNoticeAction {
  type: string;
  label?: string;
  payload?: string;
}

export interface CloudNotice {
  id: string;
  title: string;
  message: string;
  level: string;
  isRead: boolean;
  action?: CloudNoticeAction;
  bgImage?: string;
  bgColor?: string;
  bgOpacity?: number;
}

export interface CloudToastDeps {
  clock: PageClock;
  log: ManagerLog;
  // Signed in with an access token.
  active(): boolean;
  loadCloudNotifications(): Promise<CloudNotice[]>;
  markAsRead(id: string): Promise<void>;
  lightBell(): void;
  openUrl(url: string): Promise<void>;
  openRunHistory(flowId: string): Promise<unknown>;
  onFocus(run: () => void): Unlisten;
  changed?(): void;
}

// A notice comes from the network: only web addresses go to the system browser.
function isWebAddress(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

export const TOAST_TIMINGS = Object.freeze({ poll: 15_000, shownFor: 15, actionDelay: 300, nextDelay: 500 });

export class CloudToast {
  current: CloudNotice | null = null;
  remaining = 0;
  private shown = new Set<string>();
  private list: CloudNotice[] = [];
  private poller: TimerHandle | null = null;
  private ticker: TimerHandle | null = null;
  private unfocus: Unlisten | null = null;

  constructor(private readonly deps: CloudToastDeps) {}

  // At the layout's mount and at each sign-in.
  start(): void {
    if (this.poller !== null) return;
    void this.poll();
    this.poller = this.deps.clock.setInterval(() => void this.poll(), TOAST_TIMINGS.poll);
    this.unfocus = this.deps.onFocus(() => void this.poll());
  }

  // At a sign-out and the layout's unmount.
  stop(): void {
    if (this.poller !== null) this.deps.clock.clearInterval(this.poller);
    this.poller = null;
    this.unfocus?.();
    this.unfocus = null;
    this.hide();
  }

  async poll(): Promise<void> {
    if (!this.deps.active()) {
      this.hide();
      return;
    }
    try {
      this.list = await this.deps.loadCloudNotifications();
    } catch (e) {
      this.deps.log.warn('MainLayout', 'cloud notifications failed:', e);
      return;
    }
    this.showNext();
  }

  private showNext(): void {
    if (this.current || !this.deps.active()) return;
    const next = this.list.find((n) => !n.isRead && n.level !== 'info' && !this.shown.has(n.id));
    if (!next) return;
    this.shown.add(next.id);
    this.current = next;
    this.remaining = TOAST_TIMINGS.shownFor;
    this.ticker = this.deps.clock.setInterval(() => {
      this.remaining--;
      if (this.remaining <= 0) this.closeAndGoOn();
      else this.deps.changed?.();
    }, 1000);
    this.deps.changed?.();
  }

  private hide(): void {
    if (this.ticker !== null) this.deps.clock.clearInterval(this.ticker);
    this.ticker = null;
    if (!this.current) return;
    this.current = null;
    this.remaining = 0;
    this.deps.changed?.();
  }

  private closeAndGoOn(): void {
    this.hide();
    this.deps.clock.setTimeout(() => this.showNext(), TOAST_TIMINGS.nextDelay);
  }

  // "关闭".
  dismiss(): void {
    if (!this.current) return;
    this.deps.lightBell();
    this.closeAndGoOn();
  }

  // The action button: marks the notice read, then performs its action.
  async act(): Promise<void> {
    const n = this.current;
    if (!n) return;
    this.closeAndGoOn();
    try {
      await this.deps.markAsRead(n.id);
    } catch (e) {
      this.deps.log.warn('MainLayout', 'marking the notice read failed:', e);
    }
    const action = n.action;
    if (!action?.payload) return;
    this.deps.clock.setTimeout(() => {
      const run = action.type === 'open_url' ? (isWebAddress(action.payload!) ? this.deps.openUrl(action.payload!) : null) : action.type === 'open_log' ? this.deps.openRunHistory(action.payload!) : null;
      run?.catch((e) => this.deps.log.warn('MainLayout', 'the notice action failed:', e));
    }, TOAST_TIMINGS.actionDelay);
  }
}
