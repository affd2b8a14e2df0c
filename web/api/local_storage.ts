// Browser mode keeps the pages' local storage in the program, for a browser keeps it per origin and
// the bridge's origin changes with its port and browser. A page asked for with its token comes with
// the kept items in a JSON element ahead of the global API scripts: they go into the page's local
// storage before its own scripts run, and each change goes back in batches (one request at a time,
// the changes of a burst merged), so a restart on any port finds them. Pages without the element
// (the desktop shell, mini-apps) keep their storage as the web view does.

export const SNAPSHOT_ID = '__orbitane_storage';
// How long changes gather before they go out.
export const FLUSH_DELAY_MS = 120;
export const RETRY_DELAY_MS = 2_000;
// A request sent while the page goes away may carry only so much.
const KEEPALIVE_LIMIT = 60_000;

export interface Batch {
  clear?: boolean;
  remove?: string[];
  set?: Record<string, string>;
}

export type Send = (body: string, leaving: boolean) => Promise<boolean>;

// The changes not yet sent: the last value of each key (null: removed), and whether all was cleared.
export class PendingChanges {
  private cleared = false;
  private changes = new Map<string, string | null>();

  set(key: string, value: string): void {
    this.changes.set(key, value);
  }
  remove(key: string): void {
    this.changes.set(key, null);
  }
  clear(): void {
    this.changes.clear();
    this.cleared = true;
  }
  get empty(): boolean {
    return !this.cleared && this.changes.size === 0;
  }
  // The batch of everything pending, which is then no longer pending.
  take(): Batch {
    const batch: Batch = {};
    if (this.cleared) batch.clear = true;
    const set: Record<string, string> = {};
    const remove: string[] = [];
    for (const [k, v] of this.changes) {
      if (v === null) remove.push(k);
      else set[k] = v;
    }
    if (remove.length) batch.remove = remove;
    if (Object.keys(set).length) batch.set = set;
    this.cleared = false;
    this.changes.clear();
    return batch;
  }
  // A batch that could not be sent comes back under the changes made since.
  restore(batch: Batch): void {
    const later = this.changes;
    const laterCleared = this.cleared;
    this.changes = new Map();
    this.cleared = false;
    if (!laterCleared) {
      if (batch.clear) this.cleared = true;
      for (const k of batch.remove ?? []) this.changes.set(k, null);
      for (const [k, v] of Object.entries(batch.set ?? {})) this.changes.set(k, v);
    } else {
      this.cleared = true;
    }
    for (const [k, v] of later) this.changes.set(k, v);
  }
}

// Sends the pending changes FLUSH_DELAY_MS after the first of them, one request at a time; a
// failed send is kept and tried again with the next change or when the page goes away.
export class StorageMirror {
  readonly pending = new PendingChanges();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;

  constructor(private readonly send: Send) {}

  private failed = false;

  changed(): void {
    // After a failed send (the program is gone or busy) the next try waits longer.
    if (this.timer === null && this.inFlight === null) this.timer = setTimeout(() => void this.flush(false), this.failed ? RETRY_DELAY_MS : FLUSH_DELAY_MS);
  }

  async flush(leaving: boolean): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.inFlight) {
      if (!leaving) return;
      await this.inFlight;
    }
    if (this.pending.empty) return;
    const batch = this.pending.take();
    const run = (async () => {
      let ok = false;
      try {
        ok = await this.send(JSON.stringify(batch), leaving);
      } catch {
        ok = false;
      }
      if (!ok) this.pending.restore(batch);
      this.failed = !ok;
    })();
    this.inFlight = run;
    await run;
    this.inFlight = null;
    if (!this.pending.empty && !leaving) this.changed();
  }
}

// Puts the kept items into `storage`: they win over what this browser holds. Items only the
// browser has stay (a page of this origin that keeps no storage here, such as a test's own page,
// may have written them).
export function restoreItems(storage: Storage, items: Record<string, unknown>, original: { setItem: Storage['setItem'] }): void {
  for (const [k, v] of Object.entries(items)) {
    if (typeof v === 'string' && storage.getItem(k) !== v) {
      try {
        original.setItem.call(storage, k, v);
      } catch {
        // over the browser's quota: the page reads what fits
      }
    }
  }
}

// Installs the mirror when the page came with kept items; false otherwise.
export function installStorageMirror(base: string, token: string): boolean {
  const element = typeof document === 'undefined' ? null : document.getElementById(SNAPSHOT_ID);
  if (!element || !token) return false;
  element.remove();
  let items: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(element.textContent ?? '');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return false;
    items = parsed as Record<string, unknown>;
  } catch {
    return false;
  }
  let storage: Storage;
  try {
    storage = window.localStorage;
  } catch {
    return false; // storage is switched off in this browser
  }
  const proto = Storage.prototype;
  const original = { setItem: proto.setItem, removeItem: proto.removeItem, clear: proto.clear };
  restoreItems(storage, items, original);

  const mirror = new StorageMirror(async (body, leaving) => {
    const res = await fetch(base + '/__storage', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body,
      keepalive: leaving && body.length < KEEPALIVE_LIMIT,
    });
    if (res.status === 400) {
      console.warn('[Storage] the program did not keep a change of the local storage:', await res.text());
      return true; // it will not be kept when sent again
    }
    return res.ok;
  });
  proto.setItem = function (this: Storage, key: string, value: string) {
    original.setItem.call(this, key, value);
    if (this === storage) {
      mirror.pending.set(String(key), String(value));
      mirror.changed();
    }
  };
  proto.removeItem = function (this: Storage, key: string) {
    original.removeItem.call(this, key);
    if (this === storage) {
      mirror.pending.remove(String(key));
      mirror.changed();
    }
  };
  proto.clear = function (this: Storage) {
    original.clear.call(this);
    if (this === storage) {
      mirror.pending.clear();
      mirror.changed();
    }
  };
  const leave = () => void mirror.flush(true);
  window.addEventListener('pagehide', leave);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') leave();
  });
  return true;
}
