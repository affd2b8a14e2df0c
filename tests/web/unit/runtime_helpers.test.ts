// The debounce and the disposables every module shares.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { debounce } from '../../../web/pages/runtime/debounce';
import { Disposables } from '../../../web/pages/runtime/disposables';

describe('debounce', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs once with the last arguments after the quiet time, each call restarting it', () => {
    const seen: number[] = [];
    let delay = 100;
    const d = debounce((n: number) => seen.push(n), () => delay);
    d.call(1);
    vi.advanceTimersByTime(90);
    d.call(2);
    vi.advanceTimersByTime(90);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(10);
    expect([seen, d.pending()]).toEqual([[2], false]);
    // The delay is read at the call.
    delay = 500;
    d.call(3);
    vi.advanceTimersByTime(499);
    expect(seen).toEqual([2]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([2, 3]);
  });

  it('drops a waiting call on cancel and runs it at once on flush', () => {
    const seen: string[] = [];
    const d = debounce((s: string) => seen.push(s), 100);
    d.call('dropped');
    d.cancel();
    d.flush();
    vi.advanceTimersByTime(200);
    expect(seen).toEqual([]);
    d.call('now');
    d.flush();
    vi.advanceTimersByTime(200);
    expect(seen).toEqual(['now']);
  });
});

describe('disposables', () => {
  it('undoes everything once, the last first, past a failing undo', () => {
    const order: string[] = [];
    const d = new Disposables();
    d.add(() => order.push('a'));
    d.add(() => {
      throw new Error('gone');
    });
    d.add(() => order.push('c'));
    d.dispose();
    d.dispose();
    expect([order, d.disposed]).toEqual([['c', 'a'], true]);
  });

  it('undoes at once what arrives after the stop, a late listener too', async () => {
    const order: string[] = [];
    const d = new Disposables();
    let arrive!: (u: () => void) => void;
    const late = d.addLater(new Promise((r) => (arrive = r)));
    d.dispose();
    arrive(() => order.push('late'));
    await late;
    d.add(() => order.push('after'));
    expect(order).toEqual(['late', 'after']);
  });
});
