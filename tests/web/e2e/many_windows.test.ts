// Every window of the page catalogue open at once on the desk page, with pre-created pool windows
// besides, all made together: each page gets ready and its calls are answered at once (a browser
// gives one host only a few HTTP connections, which long-held streams would take up).
import { describe, expect, it } from 'vitest';
import type { Frame } from 'playwright-core';
import { PAGES } from '../../../web/pages/catalogue';
import { useProgramAndBrowser } from './harness';

const env = useProgramAndBrowser();

describe('all windows at once', () => {
  it('the thirteen pages and the pools get ready together and every page is answered promptly', { timeout: 180_000 }, async () => {
    const ctx = await env.browser.newContext({ viewport: { width: 1800, height: 1000 } });
    const desk = await ctx.newPage();
    await desk.goto(`${env.ob.base}/?token=${env.ob.token}`);
    const frameOf = (label: string): Frame | undefined => desk.frames().find((f) => f !== desk.mainFrame() && new URL(f.url()).searchParams.get('window') === label);
    await expect.poll(() => frameOf('main') !== undefined, { timeout: 15_000 }).toBe(true);
    const main = frameOf('main')!;
    await main.waitForFunction(() => !!window.__ORBITANE__, null, { timeout: 15_000 });

    // The main page's start opens onboarding itself (and waits hidden for it: its own ready mark
    // comes with the sign-in, first_start.test.ts).
    const made = PAGES.filter((p) => !['main', 'tray', 'onboarding'].includes(p.label)).map((p) => ({
      label: p.labelRule === 'fixed' ? p.label : `${p.label}e2e00001`,
      url: p.file.slice(1),
      title: p.title,
      width: p.width,
      height: p.height,
    }));
    const stamp = Date.now();
    for (const [kind, n] of [
      ['workbench', 3],
      ['flow-editor', 2],
    ] as const) {
      for (let i = 0; i < n; i++) made.push({ label: `${kind}-prewarm-${stamp}-e2e${i}`, url: `${kind}.html?preWarm=1`, title: kind, width: 1280, height: 800 });
    }
    // All made in one go, as a start-up does.
    await main.evaluate(
      (all) => Promise.all(all.map((options) => window.__ORBITANE__!.core.invoke('plugin:webview|create_webview_window', { options: { ...options, visible: false } }))),
      made,
    );
    const labels = ['main', 'tray', 'onboarding', ...made.map((m) => m.label)];
    expect(labels.length).toBe(PAGES.length + 5);
    await expect.poll(() => labels.filter((l) => !frameOf(l)), { timeout: 30_000 }).toEqual([]);
    const frames = labels.map((l) => frameOf(l)!);
    await Promise.all(frames.slice(1).map((f) => f.locator('#app[data-app-ready="true"]').waitFor({ state: 'attached', timeout: 60_000 })));

    // Every page calls at once, a few times each; each call is answered well within the time a
    // stuck page waited for nothing.
    const answers = await Promise.all(
      frames.map((f) =>
        f.evaluate(async () => {
          const took: number[] = [];
          let all: string[] = [];
          for (let i = 0; i < 5; i++) {
            const t0 = performance.now();
            all = await Promise.race([
              window.__ORBITANE__!.core.invoke<string[]>('plugin:window|get_all_windows'),
              new Promise<never>((_, reject) => setTimeout(() => reject(new Error('no answer in 5 s')), 5000)),
            ]);
            took.push(performance.now() - t0);
          }
          return { all, took };
        }),
      ),
    );
    for (const [i, a] of answers.entries()) {
      expect(a.all, labels[i]).toEqual(expect.arrayContaining(labels));
      expect(Math.max(...a.took), labels[i]).toBeLessThan(5000);
    }
    // No page holds a long HTTP request: each talks over its one socket.
    for (const f of frames) {
      const streams = await f.evaluate(() => performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/events').length);
      expect(streams, f.url()).toBe(0);
    }
    await ctx.close();
  });
});
