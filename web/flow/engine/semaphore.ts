// A gate of a fixed number of slots; waiters get a freed slot in the order they came.
export class Semaphore {
  private count = 0;
  private readonly waiters: (() => void)[] = [];

  constructor(readonly bound: number) {}

  acquire(): Promise<void> {
    if (this.count < this.bound) {
      this.count++;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // The slot goes straight to the first waiter, so the count stays.
  release(): void {
    const next = this.waiters.shift();
    if (next) next();
    else this.count = Math.max(0, this.count - 1);
  }

  get inUse(): number {
    return this.count;
  }
}

// The stored `maxConcurrency` as a bound of 1 to 10 (none or 0: 3).
export function concurrencyBound(value: unknown): number {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return 3;
  return Math.min(10, Math.max(1, Math.trunc(n)));
}
