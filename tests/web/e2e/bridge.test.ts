// The page bridge from a real page and from a hostile client: many calls pending at once, their
// channels, the token on calls and streams, asset paths.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { raw, useProgramAndBrowser, windowAddresses } from './harness';

const env = useProgramAndBrowser();

describe('calls from a page', () => {
  it('30 calls pending from one page all answer, each with its progress channel', async () => {
    // A model file server that holds every download for a second and counts how many it holds.
    let holding = 0;
    let most = 0;
    const server: Server = createServer((_req, res) => {
      holding++;
      most = Math.max(most, holding);
      setTimeout(() => {
        holding--;
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '4' }).end('GGUF');
      }, 1000);
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/model.gguf`;
    const page = await env.browser.newPage();
    await page.goto(env.ob.page('script-designer.html', 'main'));
    await page.locator('[data-bridge="ok"]').waitFor();
    const result = await page.evaluate(
      async ({ url, root }) => {
        const { core } = window.__ORBITANE__!;
        const progress: string[][] = [];
        const answers = await Promise.all(
          Array.from({ length: 30 }, (_, i) => {
            progress[i] = [];
            const onProgress = new core.Channel<string>((m) => progress[i].push(m));
            return core.invoke('download_model', { modelId: `m${i}`, downloadUrl: url, filename: 'm.gguf', dataRoot: root, onProgress });
          }),
        );
        return { answers, progress };
      },
      { url, root: `${env.ob.home}/data` },
    );
    server.close();
    await page.close();
    expect(result.answers).toEqual(Array(30).fill('下载完成'));
    for (const p of result.progress) expect(p.at(-1)).toBe('completed');
    // All thirty were in flight at once: none waited for another's connection.
    expect(most).toBe(30);
  });

  // Opens a page that records the events it hears by name.
  async function listening(url: string, events: string[]): Promise<Page> {
    const page = await env.browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => !!window.__ORBITANE__);
    await page.evaluate(async (names) => {
      const heard: Record<string, unknown[]> = {};
      (window as unknown as { heard: typeof heard }).heard = heard;
      for (const name of names) {
        heard[name] = [];
        await window.__ORBITANE__!.event.listen(name, (e) => heard[name].push(e.payload));
      }
    }, events);
    return page;
  }
  const heard = (page: Page) => page.evaluate(() => (window as unknown as { heard: Record<string, unknown[]> }).heard);

  it('emitTo("tray") reaches only the tray window\'s page; emit reaches every page', async () => {
    const { tray } = await windowAddresses(env.ob, ['tray']);
    const events = ['only-tray', 'everyone'];
    const main = await listening(env.ob.page('index.html', 'main'), events);
    const trayPage = await listening(tray, events);
    const big = 'x'.repeat(1 << 20);
    await main.evaluate(async (big) => {
      await window.__ORBITANE__!.event.emitTo('tray', 'only-tray', { big });
      await window.__ORBITANE__!.event.emit('everyone', 1);
    }, big);
    await trayPage.waitForFunction(() => (window as unknown as { heard: Record<string, unknown[]> }).heard.everyone.length === 1);
    await main.waitForFunction(() => (window as unknown as { heard: Record<string, unknown[]> }).heard.everyone.length === 1);
    expect(await heard(trayPage)).toEqual({ 'only-tray': [{ big }], everyone: [1] });
    expect(await heard(main)).toEqual({ 'only-tray': [], everyone: [1] });
    await Promise.all([main.close(), trayPage.close()]);
  });

  it("a page's token names its window, whatever label the page claims", async () => {
    const { tray } = await windowAddresses(env.ob, ['tray']);
    const token = new URL(tray).searchParams.get('token')!;
    const events = ['to-main', 'to-tray'];
    const main = await listening(env.ob.page('index.html', 'main'), events);
    // The tray's token in a page that says it is main.
    const impostor = await listening(`${env.ob.base}/index.html?token=${token}&window=main`, events);
    expect(await impostor.evaluate(() => window.__ORBITANE__!.window.label)).toBe('main');
    await main.evaluate(async () => {
      await window.__ORBITANE__!.event.emitTo('main', 'to-main', 'm');
      await window.__ORBITANE__!.event.emitTo('tray', 'to-tray', 't');
    });
    await impostor.waitForFunction(() => (window as unknown as { heard: Record<string, unknown[]> }).heard['to-tray'].length === 1);
    await main.waitForFunction(() => (window as unknown as { heard: Record<string, unknown[]> }).heard['to-main'].length === 1);
    expect(await heard(impostor)).toEqual({ 'to-main': [], 'to-tray': ['t'] });
    expect(await heard(main)).toEqual({ 'to-main': ['m'], 'to-tray': [] });
    // Nor does a token work from another page's origin.
    const refused = await raw(env.ob.base, 'POST', '/ipc/greet', { Authorization: `Bearer ${token}`, Origin: 'http://evil.example', 'Content-Type': 'application/json' }, '{"name":"x"}');
    expect(refused.status).toBe(403);
    await Promise.all([main.close(), impostor.close()]);
  });
});

describe('bad input', () => {
  it('a wrong or missing token is refused with 401 on calls and on the event stream', async () => {
    for (const auth of [{} as Record<string, string>, { Authorization: 'Bearer nope' }, { Authorization: `Bearer ${env.ob.token}x` }, { Authorization: env.ob.token }]) {
      const call = await raw(env.ob.base, 'POST', '/ipc/greet', { 'Content-Type': 'application/json', ...auth }, '{"name":"x"}');
      expect(call.status, JSON.stringify(auth)).toBe(401);
      expect((await raw(env.ob.base, 'GET', '/events', auth)).status, JSON.stringify(auth)).toBe(401);
    }
    const ok = await raw(env.ob.base, 'POST', '/ipc/greet', { 'Content-Type': 'application/json', Authorization: `Bearer ${env.ob.token}` }, '{"name":"x"}');
    expect(ok.status).toBe(200);
    expect(JSON.parse(ok.body)).toContain('Hello, x!');
    expect((await raw(env.ob.base, 'GET', '/events', { Authorization: `Bearer ${env.ob.token}` })).status).toBe(200);
  });

  it('paths that leave the store or name nothing in it are 404', async () => {
    for (const path of ['/../index.html', '/%2e%2e/index.html', '/assets/../../etc/passwd', '/assets/nothing-here.js', '/nothing.html', '/index.html/', '/INDEX.HTML', '/__api/']) {
      expect((await raw(env.ob.base, 'GET', path)).status, path).toBe(404);
    }
    expect((await raw(env.ob.base, 'GET', '/index.html%00.js')).status).toBe(400);
    for (const [path, type] of [
      ['/', 'text/html; charset=utf-8'],
      ['/index.html?x=1', 'text/html; charset=utf-8'],
      ['/orbitane.svg', 'image/svg+xml'],
      ['/__api/core.js', 'text/javascript; charset=utf-8'],
    ]) {
      const res = await raw(env.ob.base, 'GET', path);
      expect([res.status, res.type], path).toEqual([200, type]);
    }
  });
});
