// The account client in two windows of the program at once: both get a 401 for an expired token
// and exactly one refresh reaches the account service (the web view's named lock across the
// windows, the re-check under it); the rotated pair lands in the keyring for both.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { startAccountEnv, type AccountEnv } from './account_env';
import { launchChromium, startOrbitane, type Orbitane } from './harness';
import { useProbe } from './probe/serve';

let acct: AccountEnv;
let ob: Orbitane;
let browser: Browser;
const env = {} as { ob: Orbitane };

beforeAll(async () => {
  acct = await startAccountEnv();
  ob = await startOrbitane(acct.args, acct.home, acct.env);
  env.ob = ob;
  browser = await launchChromium();
}, 60_000);
const probe = useProbe(env, 'account.ts', false);
afterAll(async () => {
  await browser?.close();
  await ob?.stop();
  await acct?.stop();
});

type Acct = { activate(id: string): void; request(path: string): Promise<unknown>; tokens(): Promise<{ access: string | null; refresh: string | null }> };

describe('two windows', () => {
  it('getting 401 at once send one refresh', { timeout: 60_000 }, async () => {
    const context = await browser.newContext();
    await probe.serve(context);
    const pages: Page[] = [];
    for (let i = 0; i < 2; i++) {
      const p = await context.newPage();
      await p.goto(ob.page('probe.html', 'main'));
      await p.waitForFunction(() => '__acct' in window);
      pages.push(p);
    }
    const pair = acct.fake.issue();
    await pages[0].evaluate(async ([a, r]) => {
      const set = (name: string, value: string) => window.__ORBITANE__!.core.invoke('plugin:credentials|set', { name, value });
      await set('orbitane_token_access_u-1001', a);
      await set('orbitane_token_refresh_u-1001', r);
    }, [pair.access, pair.refresh]);
    for (const p of pages) await p.evaluate(() => (window as unknown as { __acct: Acct }).__acct.activate('u-1001'));
    acct.fake.route('GET /api/echo', (_req, res) => void res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":1}'));
    acct.fake.expireAccess();
    acct.fake.refreshDelayMs = 300;
    const answers = await Promise.all(pages.map((p) => p.evaluate(() => (window as unknown as { __acct: Acct }).__acct.request('/api/echo'))));
    expect(answers).toEqual([{ ok: 1 }, { ok: 1 }]);
    expect(acct.fake.counts.refresh).toBe(1);
    const now = acct.fake.tokens();
    for (const p of pages) expect(await p.evaluate(() => (window as unknown as { __acct: Acct }).__acct.tokens())).toEqual({ access: now.access, refresh: now.refresh });
    await context.close();
  });
});
