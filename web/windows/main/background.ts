// What the main layout runs in the background while it is mounted: the schedulers, the rounds that
// pre-create the expensive windows, and the events that other windows and the shell send it.
import { Disposables } from '../../pages/runtime/disposables';
import { sleep, type ManagerLog, type PageClock, type PageEvents, type TimerHandle, type Unlisten } from '../../shell/windows/host';

export const BACKGROUND_TIMINGS = Object.freeze({
  startDelay: 500,
  schedulerDelay: 10_000,
  precreationDelay: 15_000,
  precreationGap: 2_000,
  workbenchAfterPlan: 1_000,
  importKeyDelay: 800,
});

export interface FlowRef {
  id: string;
  name: string;
}

// A schedule or a reminder as its scheduler hands it over.
export interface TriggerEntry {
  type: string;
  time: string;
}

export interface InAppNotification {
  title: string;
  content: string;
  category: 'plan_or_reminder' | 'model' | 'workflow';
  level: 'info' | 'success' | 'error';
  // A run result's entry opens the flow's run log.
  action?: { type: 'open_log'; label: string; payload: string };
}

export type SidePanelView = 'import-flow' | 'notification' | 'settings';

export type UploadResult = { ok: true } | { ok: false; skipped?: string; message?: string };

export interface BackgroundDeps {
  clock: PageClock;
  events: PageEvents;
  log: ManagerLog;
  signedIn(): boolean;
  // Called on every change of the sign-in state.
  onSignInChange(run: (signedIn: boolean) => void): Unlisten;
  // The pre-creation functions in the order a round calls them.
  precreators: readonly (() => Promise<void>)[];
  startPreWarmHealthCheck(): void;
  startSchedulers(onPlan: (flow: FlowRef, plan: TriggerEntry) => void, onReminder: (flow: FlowRef, reminder: TriggerEntry) => void): Promise<void>;
  stopSchedulers(): void;
  toast(text: string, ms: number): void;
  reloadFlows(): Promise<void>;
  findFlow(id: string): FlowRef | null;
  startQuickRun(flow: FlowRef): Promise<void>;
  openAppletWindow(path: string, title: string): Promise<unknown>;
  openWorkbenchWindow(flowId: string, autoRun: boolean): Promise<unknown>;
  openSidePanel(view: SidePanelView): void;
  goHome(): void;
  // The tray's pointer entry: a pick as from the main window's button.
  // A re-pick keeps the popup's conversation.
  pointerPick?(repick?: boolean): Promise<void>;
  uploadFlow(flow: FlowRef): Promise<UploadResult>;
  // System notifications: the permission, asked for when not granted, and sending.
  notificationPermitted(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  sendNotification(title: string, body: string): Promise<void>;
  addInAppNotification(n: InAppNotification): Promise<void>;
}

const TAG = 'MainLayout';

const PLAN_KIND: Record<string, string> = { daily: '每日', weekly: '每周', monthly: '每月' };
const REMINDER_KIND: Record<string, string> = { daily: '每日', weekly: '每周', monthly: '每月', custom: '定时' };

export const planKind = (type: string) => PLAN_KIND[type] ?? '定时';
export const reminderKind = (type: string) => REMINDER_KIND[type] ?? '提醒';

export class MainLayoutRuntime {
  // The timers and listeners the stop undoes.
  private readonly undo = new Disposables();
  private round: TimerHandle | null = null;
  // Bumped by a sign-out: a running round stops.
  private signInEpoch = 0;
  private schedulersStarted = false;

  constructor(private readonly deps: BackgroundDeps) {}

  private get stopped(): boolean {
    return this.undo.disposed;
  }

  private later(run: () => void, ms: number): void {
    const timer = this.deps.clock.setTimeout(run, ms);
    this.undo.add(() => this.deps.clock.clearTimeout(timer));
  }

  // At the layout's mount.
  start(): void {
    this.later(() => void this.begin(), BACKGROUND_TIMINGS.startDelay);
  }

  stop(): void {
    const started = this.schedulersStarted;
    this.undo.dispose();
    this.cancelRound();
    if (started) this.deps.stopSchedulers();
  }

  private async begin(): Promise<void> {
    if (this.stopped) return;
    const d = this.deps;
    this.later(() => {
      this.schedulersStarted = true;
      d.startSchedulers(
        (flow, plan) => void this.onPlan(flow, plan),
        (flow, reminder) => void this.onReminder(flow, reminder),
      ).catch((e) => d.log.error(TAG, 'starting the schedulers failed:', e));
    }, BACKGROUND_TIMINGS.schedulerDelay);
    this.undo.add(
      d.onSignInChange((signedIn) => {
        if (signedIn) this.scheduleRound();
        else {
          this.signInEpoch++;
          this.cancelRound();
        }
      }),
    );
    if (d.signedIn()) this.scheduleRound();
    const handlers: [string, (payload: unknown) => Promise<void>][] = [
      ['auto-run-flow', (p) => this.autoRunFlow(String(p))],
      ['auto-run-applet', (p) => this.autoRunApplet(String(p))],
      ['deep-link-import-flow', (p) => this.importFlow(String(p))],
      ['deep-link-sync-flow', (p) => this.syncFlow(String(p))],
      ['tray-menu-action', (p) => this.trayAction(String(p))],
      ['trigger-kite-pointer', async (p) => d.pointerPick?.((p as { isReselect?: unknown } | null)?.isReselect === true)],
    ];
    for (const [event, run] of handlers) {
      try {
        await this.undo.addLater(d.events.listen<unknown>(event, (p) => void run(p).catch((e) => d.log.error(TAG, `${event} failed:`, e))));
      } catch (e) {
        d.log.error(TAG, `listening for ${event} failed:`, e);
      }
    }
  }

  private cancelRound(): void {
    if (this.round !== null) this.deps.clock.clearTimeout(this.round);
    this.round = null;
  }

  isRoundScheduled(): boolean {
    return this.round !== null;
  }

  private scheduleRound(): void {
    if (this.round !== null || this.stopped) return;
    this.round = this.deps.clock.setTimeout(() => {
      this.round = null;
      void this.runRound();
    }, BACKGROUND_TIMINGS.precreationDelay);
  }

  private async runRound(): Promise<void> {
    const d = this.deps;
    const epoch = this.signInEpoch;
    const going = () => !this.stopped && epoch === this.signInEpoch && d.signedIn();
    if (!going()) return;
    for (const precreate of d.precreators) {
      try {
        await precreate();
      } catch (e) {
        d.log.warn(TAG, 'pre-creating a window failed:', e);
      }
      await sleep(d.clock, BACKGROUND_TIMINGS.precreationGap);
      if (!going()) return;
    }
    d.startPreWarmHealthCheck();
  }

  async autoRunFlow(flowId: string): Promise<void> {
    const d = this.deps;
    await d.reloadFlows();
    const flow = d.findFlow(flowId);
    if (!flow) {
      d.toast(`⚠ 未找到工作流 (${flowId.slice(0, 8)}...)，可能已被删除`, 4000);
      return;
    }
    d.toast(`🚀 快捷方式启动：${flow.name}`, 3000);
    await d.startQuickRun(flow);
  }

  async autoRunApplet(path: string): Promise<void> {
    const name = path.split(/[\\/]/).filter((p) => p !== '').pop() || 'Applet';
    this.deps.toast(`🚀 启动小程序：${name}`, 3000);
    await this.deps.openAppletWindow(path, `Orbitane - ${name}`);
  }

  async importFlow(shareKey: string): Promise<void> {
    this.deps.openSidePanel('import-flow');
    this.later(() => void this.deps.events.emit('auto-import-flow-sharekey', shareKey).catch(() => {}), BACKGROUND_TIMINGS.importKeyDelay);
  }

  async syncFlow(flowId: string): Promise<void> {
    const d = this.deps;
    await d.reloadFlows();
    const flow = d.findFlow(flowId);
    if (!flow) {
      d.toast('⚠ 未找到本地工作流', 3000);
      return;
    }
    d.toast(`🔄 正在同步到云端：${flow.name}`, 3000);
    let result: UploadResult;
    try {
      result = await d.uploadFlow(flow);
    } catch (e) {
      result = { ok: false, message: e instanceof Error ? e.message : String(e) };
    }
    if (result.ok) d.toast(`✅ 同步成功：${flow.name}`, 3000);
    else if (result.skipped === 'cloud_sync_disabled') d.toast(`⚠️ 请先在工作流配置中开启云端同步：${flow.name}`, 3000);
    else d.toast(`❌ 同步失败：${result.message || '未知错误'}`, 3000);
  }

  async trayAction(action: string): Promise<void> {
    if (action === 'notifications') this.deps.openSidePanel('notification');
    else if (action === 'settings') this.deps.openSidePanel('settings');
    else if (action === 'home') this.deps.goHome();
  }

  private async notify(title: string, body: string): Promise<void> {
    const d = this.deps;
    try {
      let permitted = await d.notificationPermitted();
      d.log.info('Notification', '当前权限状态:', permitted);
      if (!permitted) {
        permitted = await d.requestNotificationPermission();
        d.log.info('Notification', '请求权限结果:', permitted);
      }
      if (permitted) {
        await d.sendNotification(title, body);
        d.log.info('Notification', '系统通知已发送');
      } else d.log.warn('Notification', '用户拒绝了通知权限');
    } catch (e) {
      d.log.warn(TAG, 'system notification failed:', e);
    }
  }

  async onPlan(flow: FlowRef, plan: TriggerEntry): Promise<void> {
    const d = this.deps;
    const kind = planKind(plan.type);
    d.toast(`⏰ ${kind}执行计划触发：${flow.name}`, 3000);
    await this.notify('Orbitane 执行计划', `${kind}计划已触发：${flow.name}（${plan.time}）`);
    await d
      .addInAppNotification({ title: flow.name, content: `执行计划触发\n计划时间: ${plan.time}`, category: 'plan_or_reminder', level: 'info' })
      .catch((e) => d.log.warn(TAG, 'in-app notification failed:', e));
    this.later(() => void d.openWorkbenchWindow(flow.id, true).catch((e) => d.log.error(TAG, 'opening the workbench failed:', e)), BACKGROUND_TIMINGS.workbenchAfterPlan);
  }

  async onReminder(flow: FlowRef, reminder: TriggerEntry): Promise<void> {
    const d = this.deps;
    const kind = reminderKind(reminder.type);
    d.toast(`🔔 ${kind}提醒：${flow.name}`, 5000);
    await this.notify(`Orbitane 提醒 - ${flow.name}`, `${kind}提醒已触发（${reminder.time}）`);
    await d
      .addInAppNotification({
        title: flow.name,
        content: `提醒触发\n提醒时间: ${reminder.time}\n(备注: 提示类通知仅发送提醒，不自动运行)`,
        category: 'plan_or_reminder',
        level: 'info',
      })
      .catch((e) => d.log.warn(TAG, 'in-app notification failed:', e));
  }
}
