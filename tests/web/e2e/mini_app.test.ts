// Mini-app pages against the real program: the SDK scripts it serves with its pages, loaded by a
// page under the mini-app origin.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { raw, useProgramAndBrowser } from './harness';

const env = useProgramAndBrowser();

// A page with `html` at the mini-app origin (http://asset.localhost), as a desktop serves a mini-app.
async function miniAppPage(html: string): Promise<Page> {
  const context = await env.browser.newContext();
  // The page reaches the program on loopback, as a mini-app window does.
  await context.grantPermissions(['local-network-access']);
  const page = await context.newPage();
  await page.route('http://asset.localhost/**', (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto('http://asset.localhost/app.html');
  return page;
}

describe('the mini-app SDK', () => {
  it('is served as two classic scripts that a page can load', async () => {
    for (const file of ['orbitane-app-sdk.js', 'ob-components.js']) {
      const r = await raw(env.ob.base, 'GET', '/sdk/' + file);
      expect([r.status, r.type]).toEqual([200, expect.stringMatching(/javascript/)]);
    }
    const page = await miniAppPage(`<!DOCTYPE html><html><head><script src="${env.ob.base}/sdk/orbitane-app-sdk.js"></script><script src="${env.ob.base}/sdk/ob-components.js"></script></head><body><ob-ai-chat-bar></ob-ai-chat-bar></body></html>`);
    expect(await page.evaluate(() => [typeof (window as unknown as { OrbitaneApp?: unknown }).OrbitaneApp, document.querySelector('ob-ai-chat-bar button')?.textContent])).toEqual(['function', '发送']);
    await page.context().close();
  });
});
