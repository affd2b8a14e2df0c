// Local-time helpers. The dates are built in local time, so the texts do not depend on the
// machine's zone; zone offsets are set per case.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

let T: typeof import('../../../web/pages/runtime/time');

beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  T = await import('../../../web/pages/runtime/time');
});
afterEach(() => vi.restoreAllMocks());

const zoneOffset = (minutes: (d: Date) => number) =>
  vi.spyOn(Date.prototype, 'getTimezoneOffset').mockImplementation(function (this: Date) {
    return minutes(this);
  });

describe('time zone record', () => {
  it.each([
    ['Asia/Shanghai', -480, 8, 'UTC+8', '+08:00'],
    ['Asia/Kolkata', -330, 5.5, 'UTC+5:30', '+05:30'],
    ['America/St_Johns', 210, -3.5, 'UTC-3:30', '-03:30'],
    ['America/New_York', 300, -5, 'UTC-5', '-05:00'],
    ['UTC', 0, 0, 'UTC+0', '+00:00'],
  ])('%s', (tz, offset, hours, label, iso) => {
    zoneOffset(() => offset);
    const z = T.timeZoneInfo(new Date(2025, 0, 15, 12), tz);
    expect(z).toEqual({ offset, offsetHours: hours, name: tz, label, isoOffsetStr: iso });
  });

  it('names the machine zone', () => {
    expect(T.TIME_ZONE.name).toBe(Intl.DateTimeFormat().resolvedOptions().timeZone);
  });
});

describe('formatting', () => {
  it('pads numbers, except in the Chinese date', () => {
    zoneOffset(() => -480);
    const d = new Date(2025, 2, 5, 7, 8, 9, 10);
    expect(T.localDate(d)).toBe('2025-03-05');
    expect(T.formatDate(d)).toBe('2025-03-05');
    expect(T.localTime(d)).toBe('07:08');
    expect(T.localTimeFull(d)).toBe('07:08:09');
    expect(T.localISO(d)).toBe('2025-03-05T07:08:09+08:00');
    expect(T.formatDateTime(d)).toBe('2025-03-05 07:08:09');
    expect(T.formatDateCN(d)).toBe('2025年3月5日');
    expect(T.formatShort(d)).toBe('03月05日 07:08');
    expect(T.nowTimestamp(d)).toBe('0305_070809');
    expect(T.artifactsDirName(d)).toBe('artifacts_0305_070809');
    expect(T.localDate(new Date(987, 11, 31))).toBe('0987-12-31');
  });

  it('writes the offset in force on the date, not the one at load', () => {
    zoneOffset((d) => (d.getMonth() >= 3 && d.getMonth() <= 9 ? -120 : -60));
    expect(T.localISO(new Date(2025, 6, 1, 12, 0, 0))).toBe('2025-07-01T12:00:00+02:00');
    expect(T.localISO(new Date(2025, 0, 1, 12, 0, 0))).toBe('2025-01-01T12:00:00+01:00');
  });
});

describe('parsing', () => {
  it('midnight of a date text and minutes of a time text', () => {
    expect(T.dateToMidnight('2025-03-09')).toBe(new Date(2025, 2, 9).getTime());
    expect(T.dateToMidnight('2025-3-9')).toBe(new Date(2025, 2, 9).getTime());
    for (const bad of ['', '2025-02-30', '2025-13-01', '03/09/2025', '2025-03-09T00:00', 'x'])
      expect(T.dateToMidnight(bad), bad).toBeNaN();
    expect(T.timeToMinutes('00:00')).toBe(0);
    expect(T.timeToMinutes('9:05')).toBe(545);
    expect(T.timeToMinutes('23:59:30')).toBe(1439);
    for (const bad of ['24:00', '12:60', '12', '', 'ab:cd']) expect(T.timeToMinutes(bad), bad).toBeNaN();
    const now = new Date(2025, 10, 2, 13, 45, 10);
    expect(T.todayMidnight(now)).toBe(new Date(2025, 10, 2).getTime());
    expect(T.nowMinutes(now)).toBe(825);
  });
});

// The same instants written in the machine's own zone: CTest runs this file under two zones
// (TZ=Asia/Shanghai and TZ=America/New_York); a zone not in the table skips.
describe('in the machine zone', () => {
  const winter = Date.UTC(2025, 0, 31, 23, 30, 5); // 31 Jan 23:30:05 UTC
  const summer = Date.UTC(2025, 6, 4, 3, 4, 5); // 4 Jul 03:04:05 UTC
  const zones: Record<string, { label: string; iso: [string, string]; cn: string; short: string; stamp: string; midnight: number }> = {
    'Asia/Shanghai': {
      label: 'UTC+8',
      iso: ['2025-02-01T07:30:05+08:00', '2025-07-04T11:04:05+08:00'],
      cn: '2025年2月1日',
      short: '02月01日 07:30',
      stamp: '0201_073005',
      midnight: Date.UTC(2025, 0, 31, 16),
    },
    'America/New_York': {
      label: 'UTC-5',
      iso: ['2025-01-31T18:30:05-05:00', '2025-07-03T23:04:05-04:00'],
      cn: '2025年1月31日',
      short: '01月31日 18:30',
      stamp: '0131_183005',
      midnight: Date.UTC(2025, 1, 1, 5),
    },
    UTC: {
      label: 'UTC+0',
      iso: ['2025-01-31T23:30:05+00:00', '2025-07-04T03:04:05+00:00'],
      cn: '2025年1月31日',
      short: '01月31日 23:30',
      stamp: '0131_233005',
      midnight: Date.UTC(2025, 1, 1),
    },
  };
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const want = zones[zone === 'Etc/UTC' ? 'UTC' : zone];
  it.skipIf(!want)(`writes dates and times as seen in ${zone}`, () => {
    expect(T.timeZoneInfo(new Date(winter)).label).toBe(want.label);
    expect([T.localISO(new Date(winter)), T.localISO(new Date(summer))]).toEqual(want.iso);
    expect(T.formatDateCN(new Date(winter))).toBe(want.cn);
    expect(T.formatShort(new Date(winter))).toBe(want.short);
    expect(T.nowTimestamp(new Date(winter))).toBe(want.stamp);
    expect(T.dateToMidnight('2025-02-01')).toBe(want.midnight);
    // A local time written out reads back as the same instant.
    expect(Date.parse(T.localISO(new Date(summer)))).toBe(summer);
  });
});
