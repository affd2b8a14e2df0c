// The flow notifications of a page that runs flows: the main window's list reached by an event
// from any window, the desktop through the notification plug-in, the day's run log appended
// through the file plug-in and the webhooks through the shell's HTTP plug-in, with the channel
// settings of the settings store.
import { shellFetch } from '../ai/service/deps';
import { orbitane } from '../api/global';
import { createFlowNotifier, FLOW_NOTIFICATION_EVENT, type FlowNotifier, type InAppEntry } from '../cloud/notices/flow_notifier';
import { emit } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import type { Settings } from '../storage/settings/settings';
import { shellFs } from './services';

function plugin() {
  const n = orbitane().notification;
  if (!n) throw new Error('the notification plug-in is not installed in this page');
  return n;
}

export function pageFlowNotifier(settings: Settings): FlowNotifier {
  return createFlowNotifier({
    settings: () => settings.useSettingsStore(),
    inApp: (entry: InAppEntry) => emit(FLOW_NOTIFICATION_EVENT, entry),
    desktop: {
      permitted: async () => (await plugin().isPermissionGranted()) === true,
      request: async () => (await plugin().requestPermission()) === 'granted',
      send: (title, body) => plugin().sendNotification({ title, body }),
    },
    files: {
      mkdir: (p) => shellFs().mkdir(p, { recursive: true }),
      append: (p, text) => shellFs().writeTextFile(p, text, { append: true, create: true }),
    },
    post: async (url, json) => {
      const r = await shellFetch()(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: json });
      return { ok: r.ok, status: r.status };
    },
    log: Logger,
    later: (run, ms) => void setTimeout(run, ms),
    now: () => new Date(),
  });
}
