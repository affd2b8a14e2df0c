// Every page of a browser context notes when its first screen is ready (`data-app-ready`), in the
// browser's clock (ms since the epoch, as `performance.timeOrigin + performance.now()`).
import type { BrowserContext, ConsoleMessage, Page } from 'playwright-core';
import type { WindowPages } from '../../tests/web/e2e/harness';

const READY_LINE = 'orbitane:app-ready';

export function markAppReady(context: BrowserContext): Promise<void> {
  return context.addInitScript((READY_LINE: string) => {
    const look = () => {
      const app = document.getElementById('app');
      if (!app) return;
      const mark = () => {
        if (app.getAttribute('data-app-ready') !== 'true' || '__readyAt' in window) return;
        const at = performance.timeOrigin + performance.now();
        (window as unknown as { __readyAt: number }).__readyAt = at;
        console.debug(READY_LINE, at);
      };
      new MutationObserver(mark).observe(app, { attributes: true });
      mark();
    };
    document.addEventListener('DOMContentLoaded', look);
  }, READY_LINE);
}

// When `page` marked itself ready, learnt from its console line: waiting by polling would run the
// harness's own scripts in the page while it starts. Call before the page loads.
export function readyLine(page: Page, timeoutMs = 30_000): Promise<number> {
  return page
    .waitForEvent('console', { predicate: (m: ConsoleMessage) => m.text().startsWith(READY_LINE), timeout: timeoutMs })
    .then((m) => Number(m.text().slice(READY_LINE.length + 1)));
}

// When the page of window `label` was ready.
export async function readyAt(windows: WindowPages, label: string): Promise<number> {
  const page = await windows.page(label, 20_000);
  await page.waitForFunction(() => '__readyAt' in window, null, { timeout: 20_000 });
  return page.evaluate(() => (window as unknown as { __readyAt: number }).__readyAt);
}

export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The median time of `runs` calls of `fn`, in milliseconds.
export function time(runs: number, fn: () => unknown): number {
  const out: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    fn();
    out.push(performance.now() - t);
  }
  return median(out);
}

// The medians of `rounds` timed runs of `a` and of `b`, taken in turns after one warm-up run of each.
export async function timedPair(a: () => Promise<number>, b: () => Promise<number>, rounds = 7): Promise<[number, number]> {
  await a();
  await b();
  const as: number[] = [];
  const bs: number[] = [];
  for (let i = 0; i < rounds; i++) {
    as.push(await a());
    bs.push(await b());
  }
  return [median(as), median(bs)];
}
