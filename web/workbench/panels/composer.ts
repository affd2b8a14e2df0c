// The composer shared by the run-schedule panel and the reminder panel: one entry edited at a
// time and appended to the flow's list, the list shown with a description per entry, and the
// "off" choice that empties the list (asked first when there is something to lose).
import { reactive } from 'vue';
import { localDateText, isIsoDate, isWeekday } from '../../flow/schedules';

export interface ComposedEntry {
  id: string;
  type: string;
  time: string;
  day?: number;
  date?: string;
  emailNotification?: boolean;
}

export interface ComposerKind {
  // The composer-only choice that means "nothing automatic".
  off: string;
  // The one-off type, whose date must be a real "YYYY-MM-DD".
  oneOff: string;
  defaults: { type: string; time: string; day: number; emailNotification?: boolean };
}

export const PLAN_COMPOSER: ComposerKind = { off: 'manual', oneOff: 'specific', defaults: { type: 'daily', time: '09:00', day: 1 } };
export const REMINDER_COMPOSER: ComposerKind = { off: 'never', oneOff: 'custom', defaults: { type: 'daily', time: '12:01', day: 0, emailNotification: false } };

// What the panels read and write in the flow's store.
export interface ScheduleHost {
  list(): ComposedEntry[];
  setList(list: ComposedEntry[]): void;
  save(): Promise<void>;
  toast(message: string): void;
  // Asks before the whole list goes; true to go on.
  confirmClear(count: number): Promise<boolean>;
  uuid?(): string;
  now?(): number;
}

export function createComposer(kind: ComposerKind, host: ScheduleHost, texts: { added: string }) {
  const now = host.now ?? Date.now;
  const uuid = host.uuid ?? (() => globalThis.crypto.randomUUID());
  const draft = reactive({ ...kind.defaults, date: localDateText(new Date(now())) });

  // The weekly choice shown: none for a day kept from a monthly draft that no weekday has.
  const selectedWeekday = () => (isWeekday(draft.day) ? draft.day : -1);

  async function choose(type: string): Promise<void> {
    if (type === kind.off) {
      const count = host.list().length;
      if (count > 0 && !(await host.confirmClear(count))) return;
      draft.type = type;
      host.setList([]);
      await host.save();
      return;
    }
    draft.type = type;
    if (type === kind.oneOff && !isIsoDate(draft.date)) draft.date = localDateText(new Date(now()));
  }

  // A weekly entry needs a weekday; other types any draft.
  const canAdd = () => draft.type !== kind.off && (draft.type !== 'weekly' || isWeekday(draft.day)) && (draft.type !== kind.oneOff || isIsoDate(draft.date));

  async function add(): Promise<void> {
    if (!canAdd()) return;
    const entry: ComposedEntry = { id: uuid(), type: draft.type, time: draft.time, day: draft.day, date: draft.date };
    if (kind.defaults.emailNotification !== undefined) entry.emailNotification = draft.emailNotification === true;
    host.setList([...host.list(), entry]);
    await host.save();
    host.toast(texts.added);
  }

  async function remove(id: string): Promise<void> {
    host.setList(host.list().filter((e) => e.id !== id));
    await host.save();
  }

  function reset(): void {
    Object.assign(draft, { ...kind.defaults, date: localDateText(new Date(now())) });
  }

  return { draft, selectedWeekday, choose, canAdd, add, remove, reset };
}

export type Composer = ReturnType<typeof createComposer>;

type ListKey = 'executionPlanList' | 'reminderConfigList';

// A composer over one of the flow's lists in the workflow store.
export function storeComposer<K extends ListKey>(
  kind: ComposerKind,
  store: () => { [k in K]: ComposedEntry[] } & { saveFlowToDb(): Promise<void> },
  key: K,
  parts: { toast(message: string): void; confirmClear(count: number): Promise<boolean>; added: string },
) {
  return createComposer(
    kind,
    {
      list: () => store()[key] ?? [],
      setList: (l) => ((store() as Record<K, ComposedEntry[]>)[key] = l),
      save: () => store().saveFlowToDb(),
      toast: (m) => parts.toast(m),
      confirmClear: parts.confirmClear,
    },
    { added: parts.added },
  );
}

// A click on an empty part of a panel (not on a control) closes the resource panel.
export function closesResources(store: () => { showResourceRepo: boolean }, controls = 'input, button, textarea, select, a, label, [role="button"]') {
  return (e: MouseEvent) => {
    const t = e.target as HTMLElement | null;
    if (t?.closest(controls)) return;
    if (store().showResourceRepo) store().showResourceRepo = false;
  };
}
