// The schedule and reminder composers: what a new entry carries, the one-off's date, and the "off"
// choice that empties the list only after asking when something would be lost.
import { describe, expect, it } from 'vitest';
import { createComposer, PLAN_COMPOSER, REMINDER_COMPOSER, type ComposedEntry, type ComposerKind } from '../../../web/workbench/panels/composer';

function host(kind: ComposerKind, answer = true, list: ComposedEntry[] = []) {
  const log: string[] = [];
  let n = 0;
  const h = {
    list: () => list,
    setList: (l: ComposedEntry[]) => void (list = l),
    save: async () => void log.push(`save(${list.length})`),
    toast: (m: string) => void log.push(m),
    confirmClear: async (count: number) => (log.push(`ask(${count})`), answer),
    uuid: () => `id-${++n}`,
    now: () => new Date(2026, 11, 30, 10).getTime(),
  };
  return { c: createComposer(kind, h, { added: 'added' }), log, list: () => list };
}

describe('schedule composer', () => {
  it('adds a weekly schedule on Tuesday by default, with every value field, and again unchanged', async () => {
    const { c, log, list } = host(PLAN_COMPOSER);
    await c.choose('weekly');
    await c.add();
    await c.add();
    expect(list()).toEqual([
      { id: 'id-1', type: 'weekly', time: '09:00', day: 1, date: '2026-12-30' },
      { id: 'id-2', type: 'weekly', time: '09:00', day: 1, date: '2026-12-30' },
    ]);
    expect(log).toEqual(['save(1)', 'added', 'save(2)', 'added']);
  });

  it('a monthly day that no weekday has selects none and cannot be added as weekly', async () => {
    const { c, list } = host(PLAN_COMPOSER);
    await c.choose('monthly');
    c.draft.day = 15;
    await c.add();
    await c.choose('weekly');
    expect(c.selectedWeekday()).toBe(-1);
    expect(c.canAdd()).toBe(false);
    await c.add();
    expect(list().map((e) => [e.type, e.day])).toEqual([['monthly', 15]]);
    c.draft.day = 6;
    expect(c.canAdd()).toBe(true);
  });

  it('a one-off whose date was cleared gets today when chosen again', async () => {
    const { c } = host(PLAN_COMPOSER);
    await c.choose('specific');
    c.draft.date = '';
    await c.choose('daily');
    await c.choose('specific');
    expect(c.draft.date).toBe('2026-12-30');
  });

  it('"off" asks before emptying a list that has entries; a refusal keeps list and choice', async () => {
    const kept = host(PLAN_COMPOSER, false, [{ id: 'a', type: 'daily', time: '09:00', day: 1, date: '' }]);
    await kept.c.choose('manual');
    expect(kept.log).toEqual(['ask(1)']);
    expect(kept.list()).toHaveLength(1);
    expect(kept.c.draft.type).toBe('daily');
    const cleared = host(PLAN_COMPOSER, true, [{ id: 'a', type: 'daily', time: '09:00', day: 1, date: '' }]);
    await cleared.c.choose('manual');
    expect(cleared.log).toEqual(['ask(1)', 'save(0)']);
    expect(cleared.c.canAdd()).toBe(false);
    const empty = host(REMINDER_COMPOSER);
    await empty.c.choose('never');
    expect(empty.log).toEqual(['save(0)']);
  });

  it('reminders start daily at 12:01 on Monday and keep the mail choice; removing saves', async () => {
    const { c, list, log } = host(REMINDER_COMPOSER);
    c.draft.emailNotification = true;
    await c.add();
    expect(list()).toEqual([{ id: 'id-1', type: 'daily', time: '12:01', day: 0, date: '2026-12-30', emailNotification: true }]);
    await c.remove('id-1');
    expect(list()).toEqual([]);
    expect(log.at(-1)).toBe('save(0)');
  });
});
