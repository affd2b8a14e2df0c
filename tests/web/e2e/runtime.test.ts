// The page runtime in Chromium: themes followed across windows, stored values that are not valid,
// the logger's way to the program's log, and icons. The probe page is the program's own page
// shell (with its global API scripts) running the runtime alone (probe/probe.ts).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { routeCalls, useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';

const env = useProgramAndBrowser();
const probe = useProbe(env);

const LOG = 'plugin:log|log';

// The program's log files under a home folder.
function logFiles(dir: string): string[] {
  const out: string[] = [];
  for (const n of readdirSync(dir)) {
    const p = join(dir, n);
    const st = statSync(p, { throwIfNoEntry: false });
    if (st?.isDirectory()) out.push(...logFiles(p));
    else if (st?.isFile() && n.endsWith('.log')) out.push(p);
  }
  return out;
}

const withProbe = (context: BrowserContext) => probe.serve(context);

async function openProbe(context: BrowserContext, label = 'workbench-e2eprobe'): Promise<Page> {
  const page = await context.newPage();
  await page.goto(env.ob.page('probe.html', label));
  await page.waitForFunction(() => '__probe' in window);
  return page;
}

// Stands in for the program's log plug-in with `answer`, and keeps the log calls the pages make
// once `recording` is set: {level, message, location}.
async function logCalls(context: BrowserContext, answer: () => { result?: unknown; error?: string }) {
  const log = { recording: false, calls: [] as { level: number; message: string; location: string }[] };
  await routeCalls(context, (cmd, args) => {
    if (cmd !== LOG) return undefined;
    if (log.recording) log.calls.push(args as (typeof log.calls)[number]);
    return answer();
  });
  return log;
}

const cssVar = (page: Page, name: string) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);

describe('themes', () => {
  it('a theme change in one window switches another through one storage event', async () => {
    const context = await env.browser.newContext();
    await withProbe(context);
    const settings = await openProbe(context);
    const other = await context.newPage();
    await other.addInitScript(() => {
      (window as unknown as { storageEvents: number }).storageEvents = 0;
      window.addEventListener('storage', () => (window as unknown as { storageEvents: number }).storageEvents++);
    });
    await other.goto(env.ob.page('script-designer.html', 'main'));
    await other.locator('[data-bridge="ok"]').waitFor();
    expect(await other.getAttribute('html', 'data-theme')).toBe('light');

    await settings.evaluate(() => window.__probe.setTheme('dark'));
    await other.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(await other.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    expect(await cssVar(other, '--theme-primary')).toBe('#C084FC');
    expect(await other.evaluate(() => (window as unknown as { storageEvents: number }).storageEvents)).toBe(1);

    await settings.evaluate(() => window.__probe.setAccent('翡翠绿'));
    await other.waitForFunction(() => document.documentElement.style.getPropertyValue('--theme-primary') === '#34D399');
    expect(await cssVar(other, '--theme-light')).toBe('#34D39933');
    expect(await other.evaluate(() => (window as unknown as { storageEvents: number }).storageEvents)).toBe(2);
    await context.close();
  });

  it('an unknown accent name and an opacity that is not a number keep the defaults', async () => {
    const context = await env.browser.newContext();
    await context.addInitScript(() => {
      if (location.protocol !== 'http:') return; // the blank first document has no storage
      localStorage.setItem('orbitane-accent-color', 'no such colour');
      localStorage.setItem('orbitane-opacity', 'abc');
      localStorage.setItem('orbitane-theme', 'neon');
    });
    await withProbe(context);
    const faults: string[] = [];
    context.on('weberror', (e) => faults.push(e.error().message));
    const probe = await openProbe(context);
    expect(await probe.evaluate(() => window.__probe.theme())).toEqual({ theme: 'light', accentColor: '灵动紫', windowOpacity: 0.95 });
    expect(await cssVar(probe, '--theme-primary')).toBe('#A049FD');
    const page = await context.newPage();
    await page.goto(env.ob.page('script-designer.html', 'main'));
    await page.locator('[data-bridge="ok"]').waitFor();
    expect(await cssVar(page, '--theme-primary')).toBe('#A049FD');
    expect(faults).toEqual([]);
    await context.close();
  });
});

describe('logger', () => {
  it('sends each line with its level and tag, a 5,000-character text cut at 4,000, no secret', async () => {
    const context = await env.browser.newContext();
    await withProbe(context);
    // Every line accepted.
    const log = await logCalls(context, () => ({ result: null }));
    const probe = await openProbe(context);
    log.recording = true;
    const calls = log.calls;
    await probe.evaluate(() => {
      window.__probe.log('info', 'E2E', 'y'.repeat(5000));
      window.__probe.log('error', 'Settings', 'saved', { proxyApiKey: 'ob-sk-abcdefghijklmnopqrstuvwx', user: 'u1' });
      window.__probe.log('debug', 'E2E', 'below the minimum level');
    });
    await expect.poll(() => calls.length).toBe(2);
    await probe.waitForTimeout(200);
    expect(calls).toHaveLength(2);
    expect(calls[0].level).toBe(3);
    expect(calls[0].location).toBe('E2E');
    expect(calls[0].message).toMatch(/^\[\d\d:\d\d:\d\d\.\d{3}\] \[E2E\] y{4000}\.\.\. \[truncated\]$/);
    expect(calls[1]).toMatchObject({ level: 5, location: 'Settings' });
    expect(calls[1].message).toContain('{"proxyApiKey":"[redacted]","user":"u1"}');
    expect(calls[1].message).not.toContain('abcdefghijklmnopqrstuvwx');
    await context.close();
  });

  it('after a failed send the page stops sending, and the console goes on', async () => {
    const context = await env.browser.newContext();
    await withProbe(context);
    let served = 0;
    const log = await logCalls(context, () => (served++ === 0 ? { error: 'log unavailable' } : { result: null }));
    const probe = await openProbe(context);
    log.recording = true;
    const calls = log.calls;
    const lines: string[] = [];
    probe.on('console', (m) => lines.push(m.text()));
    await probe.evaluate(() => window.__probe.log('warn', 'E2E', 'first'));
    await expect.poll(() => served).toBe(1);
    await probe.waitForTimeout(100);
    await probe.evaluate(() => {
      for (const n of ['second', 'third', 'fourth']) window.__probe.log('warn', 'E2E', n);
    });
    await probe.waitForTimeout(300);
    expect(calls.map((c) => c.message.split(' ').pop())).toEqual(['first']);
    expect(lines.filter((l) => /\[E2E\] (first|second|third|fourth)$/.test(l))).toHaveLength(4);
    await context.close();
  });

  it('a 5,000-character line reaches the program log file as its first 4,000 characters and "... [truncated]"', async () => {
    const context = await env.browser.newContext();
    await withProbe(context);
    const probe = await openProbe(context);
    const marker = `line${Date.now()}`;
    await probe.evaluate((m) => window.__probe.log('info', 'E2E', m + 'z'.repeat(5000 - m.length)), marker);
    const logged = () => logFiles(env.ob.home).flatMap((f) => readFileSync(f, 'utf8').split('\n')).find((l) => l.includes(marker));
    await expect.poll(logged, { timeout: 10_000 }).toBeTruthy();
    const line = logged()!;
    expect(line).toMatch(new RegExp(`\\[webview:E2E\\] \\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[E2E\\] ${marker}z{${4000 - marker.length}}\\.\\.\\. \\[truncated\\]$`));
    await context.close();
  });
});

describe('icons', () => {
  it('an unknown icon renders nothing and warns; a name the sources do not use still renders', async () => {
    const context = await env.browser.newContext();
    await withProbe(context);
    const probe = await openProbe(context);
    const warnings: string[] = [];
    probe.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    const loaded: string[] = [];
    probe.on('request', (r) => loaded.push(new URL(r.url()).pathname));
    await probe.locator('#probe svg[data-icon="ph:star-fill"]').waitFor();
    await probe.evaluate(() => window.__probe.icon('ph:no-such-icon'));
    await expect.poll(() => warnings.some((w) => w.endsWith('[Icon] 未找到图标: ph:no-such-icon'))).toBe(true);
    expect(await probe.locator('#probe').innerHTML()).not.toMatch(/<svg|<span/);
    expect(loaded.some((p) => /\/assets\/icon-names-[^/]+\.js$/.test(p))).toBe(true);
    await probe.evaluate(() => window.__probe.icon('ph:rocket-launch-bold'));
    await probe.locator('#probe svg[data-icon="ph:rocket-launch-bold"]').waitFor();
    expect(loaded).toContain('/__probe/assets/icons/PhRocketLaunch.js');
    await context.close();
  });
});

describe('context menu', () => {
  it('opened near each edge of the window it stays whole on the page', async () => {
    const context = await env.browser.newContext({ viewport: { width: 480, height: 360 } });
    await withProbe(context);
    const probe = await openProbe(context);
    for (const [x, y, count] of [
      [470, 10, 3],
      [10, 350, 5],
      [475, 355, 5],
      [-5, -5, 2],
      [200, 150, 12],
    ]) {
      await probe.evaluate(([a, b, c]) => window.__probe.menu(a, b, c), [x, y, count]);
      const box = (await probe.locator('.context-menu').boundingBox())!;
      const at = `${x},${y} x${count}`;
      expect(box.x, at).toBeGreaterThanOrEqual(8);
      expect(box.y, at).toBeGreaterThanOrEqual(8);
      expect(box.x + box.width, at).toBeLessThanOrEqual(480);
      if (count * 36 + 12 <= 360 - 16) expect(box.y + box.height, at).toBeLessThanOrEqual(352);
      expect(box.width, at).toBeGreaterThanOrEqual(160);
      await probe.waitForTimeout(20);
      await probe.mouse.wheel(0, 10);
      await probe.locator('.context-menu').waitFor({ state: 'detached' });
    }
    await context.close();
  });
});

declare global {
  interface Window {
    __probe: {
      log(level: 'debug' | 'info' | 'warn' | 'error', tag: string, ...values: unknown[]): void;
      icon(name: string): void;
      setTheme(theme: 'light' | 'dark'): void;
      setAccent(name: string): void;
      theme(): { theme: string; accentColor: string; windowOpacity: number };
      menu(x: number, y: number, count: number): void;
      modal(): void;
      toast(message: string): void;
    };
  }
}
