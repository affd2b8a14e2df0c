// What the main window's background work runs on: the flows of the open user (the user data space
// reads them as it opens the user's database and empties them as it closes it), the two
// schedulers over them, the toast, the system notification, the notification centre, the window
// manager and the mini-app windows. Cloud uploads stand in and say so in the log.
import { watch } from 'vue';
import { orbitane } from '../api/global';
import { Logger } from '../pages/runtime/logger';
import { useSleekToast } from '../pages/widgets/toast';
import { realClock, shellPageEvents, type WindowManager } from '../shell/windows';
import { useExecutionScheduler, useReminderScheduler, type Scheduler } from '../flow/scheduler';
import type { FlowEntry } from '../flow/record';
import { entryTime } from '../flow/schedules';
import type { FlowListStore } from '../flow/list_store';
import { pageAppletOpener } from './services';
import type { Settings } from '../storage/settings/settings';
import { MainLayoutRuntime, type BackgroundDeps, type FlowRef, type TriggerEntry } from '../windows/main/background';
import type { NotificationCentre } from '../windows/main/notifications';
import type { MainServices } from '../windows/main/context';

// The windows a round pre-creates, in its order.
const PRECREATED = ['aichat', 'flow-editor', 'workbench', 'loftchat', 'kitepopup', 'hmi-popup'] as const;

function notAvailable(what: string): () => Promise<never> {
  return async () => {
    throw new Error(`${what}: not available in this build`);
  };
}

const refOf = (f: FlowEntry): FlowRef => ({ id: f.id, name: f.name });
const entryOf = (e: { type?: unknown; time?: unknown }): TriggerEntry => ({ type: String(e.type ?? ''), time: entryTime(e.time) });

export interface MainBackgroundParts {
  wm: WindowManager;
  flows(): FlowListStore;
  notifications: NotificationCentre;
  signedIn(): boolean;
  settings: Settings;
  // The main window's own (absent in a page that only runs the background).
  services?: MainServices;
}

export function mainBackground(parts: MainBackgroundParts, over: Partial<BackgroundDeps> = {}): MainLayoutRuntime {
  const { wm, flows, notifications } = parts;
  const toast = useSleekToast();
  const applets = pageAppletOpener(parts.settings, () => parts.signedIn());
  let schedulers: Scheduler[] = [];
  const deps: BackgroundDeps = {
    clock: realClock,
    events: shellPageEvents(),
    log: Logger,
    signedIn: parts.signedIn,
    onSignInChange: (run) => watch(parts.signedIn, (v) => run(v)),
    precreators: PRECREATED.map((type) => () => wm.precreate(type)),
    startPreWarmHealthCheck: () => wm.startPreWarmHealthCheck(),
    async startSchedulers(onPlan, onReminder) {
      const sched = { clock: realClock, flows: () => flows().flows, log: Logger };
      schedulers = [useExecutionScheduler<FlowEntry>((f, p) => onPlan(refOf(f), entryOf(p)), sched), useReminderScheduler<FlowEntry>((f, r) => onReminder(refOf(f), entryOf(r)), sched)];
      for (const s of schedulers) s.start();
    },
    stopSchedulers() {
      for (const s of schedulers) s.stop();
      schedulers = [];
    },
    toast: (text, ms) => toast.success(text, ms),
    reloadFlows: () => flows().loadFlows(),
    findFlow: (id) => {
      const f = flows().flows.find((x) => x.id === id);
      return f ? refOf(f) : null;
    },
    startQuickRun: parts.services ? async (flow) => void (await parts.services!.runs.startQuickRun(flow)) : notAvailable('quick run'),
    openAppletWindow: (path, title) => applets.openAppletWindow(path, title),
    openWorkbenchWindow: (flowId, autoRun) => wm.open('workbench', { id: flowId, autoRun }),
    openSidePanel: (view) => parts.services?.panel.setView(view),
    goHome: () => parts.services?.panel.home(),
    pointerPick: async (repick) => parts.services?.pointerPick(repick === true),
    uploadFlow: notAvailable('cloud upload'),
    notificationPermitted: async () => (await orbitane().notification?.isPermissionGranted()) === true,
    requestNotificationPermission: async () => (await orbitane().notification?.requestPermission()) === 'granted',
    async sendNotification(title, body) {
      const n = orbitane().notification;
      if (!n) throw new Error('the notification plug-in is not installed in this page');
      await n.sendNotification({ title, body });
    },
    addInAppNotification: async (n) => notifications.add(n),
    ...over,
  };
  return new MainLayoutRuntime(deps);
}
