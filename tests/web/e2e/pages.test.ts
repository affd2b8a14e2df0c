// Every page from the embedded store in Chromium: no console error, its first screen (the name
// and a bridge answer for a page still to be built), the dark splash on the first frame, the
// splash gone at 8 s when the page's script fails. The main page's start is first_start.test.ts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, ConsoleMessage, Page, Request } from 'playwright-core';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { hostname } from 'node:os';
import { PAGES } from '../../../web/pages/catalogue';
import { firstPixel, raw, useProgramAndBrowser, watchCalls } from './harness';

const env = useProgramAndBrowser();

const labelOf = (label: string) => (label.endsWith('-') ? `${label}e2e00001` : label);

// Console errors and uncaught exceptions of a page.
function faultsOf(page: Page): string[] {
  const faults: string[] = [];
  page.on('console', (m: ConsoleMessage) => {
    if (m.type() === 'error') faults.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => faults.push(`pageerror: ${e.message}`));
  return faults;
}

describe('each page', () => {
  let context: BrowserContext;
  beforeAll(async () => {
    context = await env.browser.newContext();
  });
  afterAll(() => context?.close());

  // One test per page, each with its own time limit.
  it.each(PAGES.filter((e) => e.page !== 'index').map((e) => [e.page, e] as const))('%s loads with no console error and shows its first screen', async (_, entry) => {
    const page = await context.newPage();
    const faults = faultsOf(page);
    const label = labelOf(entry.label);
    await page.goto(env.ob.page(entry.file.slice(1), label));
    if (entry.page === 'hmi-popup') {
      // The interaction popup: only its host, listening for questions, nothing open.
      await page.locator('[data-listening]').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-panel]').count()).toBe(0);
    } else if (entry.page === 'tray') {
      // The tray menu: the version from the backend and its eight entries.
      await page.locator('[data-version]', { hasText: '1.1.4' }).waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-entry]').count()).toBe(8);
    } else if (entry.page === 'login') {
      await page.locator('[data-login]', { hasText: '前往网页端授权' }).waitFor({ timeout: 10_000 });
      expect(await page.getByText('在未来的不确定性中 · 寻找确定性').count()).toBe(1);
    } else if (entry.page === 'onboarding') {
      // The check ran against this machine: the button is free again.
      await page.locator('[data-start]:not([disabled])').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-component]').count()).toBe(3);
      expect(await page.getByText('欢迎使用').count()).toBe(1);
    } else if (entry.page === 'workbench') {
      // Opened without a flow: the empty workbench.
      await page.locator('[data-workbench]').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-action=run]').textContent()).toBe('开始执行');
    } else if (entry.page === 'flow-editor') {
      // Opened without a flow: a new one.
      await page.locator('[data-flow-header]', { hasText: '新的工作流' }).waitFor({ timeout: 10_000 });
    } else if (entry.page === 'aichat') {
      // No chat yet: the empty state and the composer.
      await page.locator('[data-aichat] [data-empty]').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-send]').isDisabled()).toBe(true);
    } else if (entry.page === 'kite-popup') {
      // Opened without a pick: the ball with its mini chat, nothing referenced yet.
      await page.locator('[data-ball]').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-target-name]').count()).toBe(0);
    } else {
      await page.locator('[data-bridge="ok"]').waitFor({ timeout: 10_000 });
      expect(await page.locator('[data-page-name]').textContent()).toBe(entry.page);
      expect(await page.locator('[data-bridge]').textContent()).toContain(`Hello, ${entry.page}!`);
      // The icon's own module comes from the store when the page first shows it.
      await page.locator('svg[data-icon="ph:app-window"]').waitFor({ timeout: 5000 });
    }
    expect(await page.title()).toBe(entry.title);
    expect(await page.getAttribute('#app', 'data-app-ready')).toBe('true');
    await page.locator('#splash').waitFor({ state: 'detached', timeout: 2000 });
    expect(await page.evaluate(() => window.__ORBITANE__?.window.label)).toBe(label);
    // Let the start-up calls that answer later (showing the window, the log) come back.
    await page.waitForTimeout(200);
    expect(faults, entry.file).toEqual([]);
    await page.close();
  });
});

describe('pages', () => {
  it('every page carries its script policy: markup put into a page runs no script', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    // The policy comes with the answer: no page needs to load for it.
    for (const entry of PAGES) {
      const res = await page.goto(env.ob.page(entry.file.slice(1), labelOf(entry.label)), { waitUntil: 'commit' });
      const policy = res?.headers()['content-security-policy'] ?? '';
      expect(policy, entry.file).toMatch(
        /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; font-src 'self' data:; connect-src 'self' asset: data: blob: http:\/\/127\.0\.0\.1:9507 http:\/\/localhost:9507; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'$/,
      );
    }
    await page.goto(env.ob.page('hmi-popup.html', 'hmi-popup'));
    await page.locator('#app[data-app-ready="true"]').waitFor({ state: 'attached', timeout: 10_000 });
    const outcome = await page.evaluate(async () => {
      const w = window as unknown as { __ran?: string[] };
      w.__ran = [];
      const refused: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__ran.push("inline")';
      document.body.append(s);
      const div = document.createElement('div');
      div.innerHTML = '<img src="x:" onerror="window.__ran.push(\'onerror\')"><a id="j" href="javascript:window.__ran.push(\'url\')">j</a>';
      document.body.append(div);
      (document.getElementById('j') as HTMLAnchorElement).click();
      await new Promise((r) => setTimeout(r, 300));
      return { ran: w.__ran, refused: refused.length > 0 };
    });
    expect(outcome).toEqual({ ran: [], refused: true });
    await context.close();
  });

  // What a model's answer may name: loopback in several spellings, this machine's name, a name that
  // resolves to loopback, the cloud metadata address. Nothing a page holds reaches any of them.
  it('no page and not the desk reaches an address that is not the program\'s own', { timeout: 60_000 }, async () => {
    let hits: string[] = [];
    const listener = createServer((req, res) => {
      hits.push(String(req.url));
      res.end();
    });
    await new Promise<void>((r) => listener.listen(0, '127.0.0.1', () => r()));
    const port = (listener.address() as AddressInfo).port;
    const targets = [`http://127.0.0.1:${port}`, `http://[::ffff:127.0.0.1]:${port}`, `http://localhost:${port}`, `http://${hostname()}:${port}`, 'http://169.254.169.254'];
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const left: string[] = [];
    // A request the policy stopped never left the page; every other one did, answered or not.
    const leaves = (r: Request) => {
      if (!r.url().startsWith(env.ob.base) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) left.push(r.url());
    };
    page.on('requestfinished', leaves);
    page.on('requestfailed', (r) => r.failure()?.errorText !== 'csp' && leaves(r));
    const desk = await page.goto(`${env.ob.base}/?token=${env.ob.token}`, { waitUntil: 'commit' });
    expect(desk?.headers()['content-security-policy']).toMatch(/^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/=]+'; .*img-src 'self' data: blob:; connect-src 'self'; frame-src 'self'; /);
    for (const entry of [{ file: '/', label: 'desk' }, ...PAGES]) {
      hits = [];
      const address = entry.file === '/' ? `${env.ob.base}/?token=${env.ob.token}` : env.ob.page(entry.file.slice(1), labelOf(entry.label));
      await page.goto(address, { waitUntil: 'domcontentloaded' });
      const refused = await page.evaluate(async (targets) => {
        const seen: string[] = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const div = document.createElement('div');
        div.innerHTML = targets
          .map((t) => `<img src="${t}/i.png"><video src="${t}/v.mp4"></video><audio src="${t}/a.mp3"></audio><div style="background:url(${t}/c.png)">c</div>`)
          .join('');
        document.body.append(div);
        const style = document.createElement('style');
        style.textContent = targets.map((t, i) => `@font-face{font-family:f${i};src:url(${t}/f.woff)} .f${i}{font-family:f${i}}`).join('');
        document.head.append(style);
        for (const t of targets) await fetch(t + '/x').catch(() => {});
        await new Promise((r) => setTimeout(r, 300));
        return [...new Set(seen)].sort();
      }, targets);
      expect(refused, entry.file).toEqual(expect.arrayContaining(['connect-src', 'img-src', 'media-src']));
      expect(hits, entry.file).toEqual([]);
    }
    expect(left).toEqual([]);
    await context.close();
    listener.close();
  });

  it('the global API scripts come first, before the page theme script', async () => {
    const res = await raw(env.ob.base, 'GET', '/workbench.html');
    expect(res.type).toBe('text/html; charset=utf-8');
    const api = res.body.indexOf('__ORBITANE__');
    expect(api).toBeGreaterThan(0);
    expect(api).toBeLessThan(res.body.indexOf('orbitane-theme'));
    expect(res.body.indexOf('<script')).toBeLessThan(api);
  });

  describe('with a dark system scheme and no stored theme the first frame is the dark splash colour', () => {
    let dark: BrowserContext;
    beforeAll(async () => {
      dark = await env.browser.newContext({ colorScheme: 'dark' });
      // The module scripts are held back: what shows is what the inline scripts painted.
      await dark.route('**/assets/*.js', () => {});
    });
    afterAll(() => dark?.close());

    it.each(PAGES.map((e) => [e.page, e] as const))('%s', async (_, entry) => {
      const page = await dark.newPage();
      await page.goto(env.ob.page(entry.file.slice(1), labelOf(entry.label)), { waitUntil: 'commit' });
      await page.locator('#splash').waitFor({ state: 'attached' });
      const shot = await page.screenshot({ clip: { x: 1, y: 1, width: 2, height: 2 }, omitBackground: true });
      const px = firstPixel(shot);
      if (entry.transparent) {
        expect(px.a, entry.file).toBe(0);
        expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
      } else {
        expect([px.r, px.g, px.b, px.a], entry.file).toEqual([0x0f, 0x11, 0x17, 255]);
      }
      expect(await page.locator('#app').getAttribute('data-app-ready')).toBeNull();
      await page.close();
    });
  });

  it('a page whose script fails still drops its splash after 8 seconds', async () => {
    const context = await env.browser.newContext();
    await context.route(/\/assets\/(index|workbench)-[^/]*\.js$/, (route) =>
      route.fulfill({ contentType: 'text/javascript', body: 'throw new Error("entry failed");' }),
    );
    const started = Date.now();
    const pages = await Promise.all(
      ['index.html', 'workbench.html'].map(async (file) => {
        const page = await context.newPage();
        const errors: string[] = [];
        page.on('pageerror', (e) => errors.push(e.message));
        await page.goto(env.ob.page(file, file === 'index.html' ? 'main' : 'workbench-e2e00001'));
        return { page, errors };
      }),
    );
    await new Promise((r) => setTimeout(r, Math.max(0, 6000 - (Date.now() - started))));
    for (const { page } of pages) expect(await page.locator('#splash').count()).toBe(1);
    for (const { page, errors } of pages) {
      // Gone by ten seconds of the page's own time, which a busy machine may start well after the test's.
      const own = await page.evaluate(() => performance.now());
      await page.locator('#splash').waitFor({ state: 'detached', timeout: Math.max(1, 10_000 - own) });
      expect(errors).toEqual(['entry failed']);
    }
    expect(Date.now() - started).toBeGreaterThanOrEqual(7900);
    await context.close();
  });

  it('a pre-created page announces itself and stays hidden; any other page shows its window', async () => {
    const context = await env.browser.newContext();
    type Seen = { cmd: string; args: unknown }[];
    // The page's calls once `until` holds, and what came with them (a show, an announcement).
    const calls = async (file: string, label: string, query: Record<string, string>, ready: string, until: (seen: Seen) => boolean) => {
      const page = await context.newPage();
      const seen: Seen = [];
      watchCalls(page, (cmd, args) => seen.push({ cmd, args }));
      await page.goto(env.ob.page(file, label, query));
      await page.locator(ready).waitFor({ state: 'attached' });
      await expect.poll(() => until(seen), { timeout: 10_000 }).toBe(true);
      await page.waitForTimeout(300);
      await page.close();
      return seen;
    };
    const announced = (seen: Seen) => seen.some((c) => c.cmd === 'plugin:event|emit');
    const prewarm = await calls('flow-editor.html', 'flow-editor-prewarm-1700000000000-ab12', { preWarm: '1' }, '#app[data-app-ready="true"]', announced);
    const ready = prewarm.find((c) => c.cmd === 'plugin:event|emit');
    expect(ready?.args).toMatchObject({
      event: 'orbitane:prewarm-ready',
      payload: { label: 'flow-editor-prewarm-1700000000000-ab12', type: 'flow-editor', timestamp: expect.any(Number) },
    });
    expect(prewarm.some((c) => c.cmd.startsWith('plugin:window|show'))).toBe(false);
    const shown = await calls('aichat.html', 'aichat', {}, '[data-aichat]', (seen) => ['plugin:window|show', 'plugin:window|set_focus'].every((c) => seen.some((s) => s.cmd === c)));
    expect(shown.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => c.cmd)).toEqual(
      expect.arrayContaining(['plugin:window|show', 'plugin:window|set_focus']),
    );
    expect(shown.some((c) => c.cmd === 'plugin:event|emit')).toBe(false);
    await context.close();
  });

  it('a tray menu entry hides the tray window, then shows main with its action', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const seen: { cmd: string; args: Record<string, unknown> }[] = [];
    watchCalls(page, (cmd, args) => seen.push({ cmd, args }));
    await page.goto(env.ob.page('tray.html', 'tray'));
    await page.locator('[data-version]', { hasText: '1.1.4' }).waitFor();
    expect(seen.some((c) => c.cmd === 'plugin:window|show')).toBe(false);
    expect(seen.find((c) => c.cmd === 'plugin:window|set_size')?.args).toMatchObject({ label: 'tray', value: { Logical: { width: 260 } } });
    seen.length = 0;
    await page.locator('[data-entry="settings"]').click();
    await page.waitForFunction(() => true);
    await expect.poll(() => seen.filter((c) => c.cmd === 'plugin:window|set_focus').length).toBe(1);
    expect(seen[0]).toEqual({ cmd: 'plugin:window|hide', args: { label: 'tray' } });
    expect(seen.find((c) => c.cmd === 'plugin:event|emit')?.args).toEqual({ event: 'tray-menu-action', payload: 'settings' });
    const steps = seen.filter((c) => ['unminimize', 'show', 'set_focus'].some((s) => c.cmd === `plugin:window|${s}`));
    expect(steps.map((c) => [c.cmd, c.args.label])).toEqual([
      ['plugin:window|unminimize', 'main'], ['plugin:window|show', 'main'], ['plugin:window|set_focus', 'main'],
    ]);
    await context.close();
  });

  it('the main page mounts nothing under another path', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const index = (await raw(env.ob.base, 'GET', '/index.html')).body;
    await page.route('**/elsewhere.html*', (route) => route.fulfill({ contentType: 'text/html', body: index }));
    const warnings: string[] = [];
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    await page.goto(env.ob.page('elsewhere.html', 'main'));
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(300);
    expect(await page.locator('[data-page-name]').count()).toBe(0);
    expect(warnings.join('\n')).toContain('/index.html loaded under /elsewhere.html: nothing mounted');
    await context.close();
  });
});
