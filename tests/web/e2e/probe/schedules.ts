// The main window's background work as the main page runs it (its flow list over the user
// database, both schedulers, the toast, the notification centre and the window manager), with
// what fired recorded at the page's time.
import { createPinia, setActivePinia } from 'pinia';
import { mainBackground } from '../../../../web/entries/main_background';
import { flowStores, pageSettings, pageWindowManager } from '../../../../web/entries/services';
import { useDBStore } from '../../../../web/storage/db';
import { createNotificationCentre } from '../../../../web/windows/main/notifications';

setActivePinia(createPinia());
const settings = pageSettings();
const { useFlowStore } = flowStores(settings);
const wm = pageWindowManager();
const notifications = createNotificationCentre();
const toasts: { text: string; at: number }[] = [];
const workbenches: { flowId: string; autoRun: boolean; at: number }[] = [];
const background = mainBackground(
  { wm, flows: () => useFlowStore(), notifications, signedIn: () => false, settings },
  {
    toast: (text) => void toasts.push({ text, at: Date.now() }),
    openWorkbenchWindow: async (flowId, autoRun) => {
      workbenches.push({ flowId, autoRun, at: Date.now() });
      return wm.open('workbench', { id: flowId, autoRun });
    },
  },
);
const api = { db: useDBStore(), flows: useFlowStore(), notifications, toasts, workbenches, background };
(window as unknown as { __sched: typeof api }).__sched = api;
