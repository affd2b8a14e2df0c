// The question asked before a whole list of schedules or reminders is emptied.
import { computed, ref } from 'vue';

export function useClearQuestion(title: string, text: (count: number) => string) {
  const pending = ref<{ count: number; resolve(ok: boolean): void } | null>(null);
  return {
    title,
    open: computed(() => pending.value !== null),
    text: computed(() => (pending.value ? text(pending.value.count) : '')),
    ask: (count: number) => new Promise<boolean>((resolve) => (pending.value = { count, resolve })),
    answer(ok: boolean) {
      const p = pending.value;
      pending.value = null;
      p?.resolve(ok);
    },
  };
}
