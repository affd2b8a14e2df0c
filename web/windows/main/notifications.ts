// The main window's notification centre: the entries announced to the user (triggered schedules
// and reminders among them), newest first, with how many are still unread.
import { computed, reactive } from 'vue';
import type { InAppNotification } from './background';

export interface CentreEntry extends InAppNotification {
  id: number;
  time: number;
  read: boolean;
}

export function createNotificationCentre(now: () => number = Date.now) {
  const entries = reactive<CentreEntry[]>([]);
  let next = 1;
  return {
    entries,
    unread: computed(() => entries.filter((e) => !e.read).length),
    add(n: InAppNotification): void {
      entries.unshift({ ...n, id: next++, time: now(), read: false });
    },
    markAllRead(): void {
      for (const e of entries) e.read = true;
    },
  };
}

export type NotificationCentre = ReturnType<typeof createNotificationCentre>;
