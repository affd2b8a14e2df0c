// Browser mode's mirror of the local storage: changes merged into batches, one request at a time,
// failed batches kept under the changes made since, and the kept items put into a page's storage.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FLUSH_DELAY_MS, PendingChanges, RETRY_DELAY_MS, StorageMirror, restoreItems, type Batch } from '../../../web/api/local_storage';

afterEach(() => vi.useRealTimers());

describe('pending changes', () => {
  it('keep the last change of each key, and a clear drops what came before it', () => {
    const p = new PendingChanges();
    p.set('a', '1');
    p.set('a', '2');
    p.remove('b');
    expect(p.take()).toEqual({ set: { a: '2' }, remove: ['b'] });
    expect(p.empty).toBe(true);
    p.set('x', '1');
    p.clear();
    p.set('y', '2');
    expect(p.take()).toEqual({ clear: true, set: { y: '2' } });
  });

  it('a batch that failed comes back under later changes', () => {
    const p = new PendingChanges();
    const failed: Batch = { set: { a: 'old', b: 'kept' }, remove: ['c'] };
    p.set('a', 'new');
    p.restore(failed);
    expect(p.take()).toEqual({ set: { a: 'new', b: 'kept' }, remove: ['c'] });
    // A clear made since supersedes the failed batch whole.
    p.clear();
    p.set('d', '1');
    p.restore({ set: { a: 'x' } });
    expect(p.take()).toEqual({ clear: true, set: { d: '1' } });
  });
});

describe('the mirror', () => {
  it('sends a burst as one request, and one request at a time', async () => {
    vi.useFakeTimers();
    const bodies: Batch[] = [];
    let release: (ok: boolean) => void = () => {};
    const m = new StorageMirror((body) => {
      bodies.push(JSON.parse(body));
      return new Promise((r) => (release = r));
    });
    for (let i = 0; i < 500; i++) {
      m.pending.set('k', String(i));
      m.changed();
    }
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS);
    expect(bodies).toEqual([{ set: { k: '499' } }]);
    // More changes while it is out wait for its answer.
    m.pending.set('later', '1');
    m.changed();
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS * 5);
    expect(bodies).toHaveLength(1);
    release(true);
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS);
    expect(bodies[1]).toEqual({ set: { later: '1' } });
    release(true);
  });

  it('keeps a failed batch and tries again later, also when the page goes away', async () => {
    vi.useFakeTimers();
    const sent: { body: Batch; leaving: boolean }[] = [];
    let ok = false;
    const m = new StorageMirror(async (body, leaving) => {
      sent.push({ body: JSON.parse(body), leaving });
      if (!ok) throw new Error('connection refused');
      return true;
    });
    m.pending.set('a', '1');
    m.changed();
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS);
    expect(sent).toHaveLength(1); // no retry storm: the next try waits longer
    await vi.advanceTimersByTimeAsync(RETRY_DELAY_MS);
    expect(sent).toHaveLength(2);
    ok = true;
    m.pending.set('b', '2');
    await m.flush(true);
    expect(sent.at(-1)).toEqual({ body: { set: { a: '1', b: '2' } }, leaving: true });
    expect(m.pending.empty).toBe(true);
  });
});

describe('restoring', () => {
  it('puts the kept items over what the browser holds', () => {
    const data = new Map<string, string>([
      ['only-here', 'x'],
      ['same', 'v'],
      ['theme', 'light'],
    ]);
    const calls: string[] = [];
    const storage = { getItem: (k: string) => data.get(k) ?? null } as unknown as Storage;
    restoreItems(storage, { same: 'v', theme: 'dark', fresh: '1', notText: 5 }, {
      setItem: (k: string, v: string) => (calls.push('set ' + k), void data.set(k, v)),
    });
    expect(Object.fromEntries(data)).toEqual({ 'only-here': 'x', same: 'v', theme: 'dark', fresh: '1' });
    expect(calls).toEqual(['set theme', 'set fresh']);
  });
});
