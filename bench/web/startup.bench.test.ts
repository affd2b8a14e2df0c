// Process start to `main` visible for a returning user: the program started in browser mode with
// the account fake, a keyring of its own and its main page (index.html) loaded in Chromium, the
// page's start-up run to the end of showing its window (data root, the last user's tokens from
// the keyring, the user database opened, the root pushed to the program's gateway, the session
// restored against the account service, the layout rendered with the user, the window centred
// and shown), against the bare page load: the same start with an empty Vue + Pinia page marked
// ready. Both timed from the program's spawn; one fresh browser context each. The page tells its
// ready time in a console line: a wait that polls the page would run the harness's own scripts in
// it while it starts.
//   cd web && ORBITANE_EXE=<program> ORBITANE_CHROMIUM=$(command -v chromium) \
//     node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --dir ../bench/web startup
// ORBITANE_STARTUP_LOG=1 prints the main page's log with the ms since the spawn.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { startAccountEnv } from '../../tests/web/e2e/account_env';
import { launchChromium, startOrbitane } from '../../tests/web/e2e/harness';
import { buildProbe } from '../../tests/web/e2e/probe/build.mjs';
import { probeShell, routeProbe } from '../../tests/web/e2e/probe/serve';
import { buildRefs } from './build_refs.mjs';
import { markAppReady, median, readyLine } from './ready_mark';

const ROUNDS = 9;
type StartupApi = { initUserDataSpace(id: string, nick: string): Promise<string | null>; settings: { ensureDataRootPath(): Promise<void>; dataRootPath: string | null } };

describe('start-up', () => {
  it('process start to main visible against the bare page load', { timeout: 300_000 }, async () => {
    const tmp = process.env.TMPDIR ?? tmpdir();
    const acct = await startAccountEnv();
    const home = acct.home;
    const refs = mkdtempSync(join(tmp, 'orbitane-refs-'));
    const probe = await buildProbe('startup.ts');
    await buildRefs(refs);
    const browser = await launchChromium();
    try {
      const context = async () => {
        const c = await browser.newContext();
        await c.grantPermissions(['local-network-access']);
        // Onboarding was done at an earlier start.
        await c.addInitScript(() => localStorage.setItem('settings', JSON.stringify({ onboardingCompleted: true })));
        await markAppReady(c);
        return c;
      };
      // An earlier start signed the user in: the profile registry names them, their database
      // exists, their tokens are in the keyring.
      const first = await startOrbitane(acct.args, home, acct.env);
      const shell = await probeShell(first.base, false);
      {
        const c = await context();
        await routeProbe(c, probe, shell);
        const page = await c.newPage();
        await page.goto(first.page('probe.html', 'main'));
        await page.waitForFunction(() => '__startup' in window);
        const pair = acct.fake.issue();
        const root = await page.evaluate(async ([access, refresh]) => {
          const api = (window as unknown as { __startup: StartupApi }).__startup;
          await api.settings.ensureDataRootPath();
          await api.initUserDataSpace('u-1001', 'Ann');
          const set = (name: string, value: string) => window.__ORBITANE__!.core.invoke('plugin:credentials|set', { name, value });
          await set('orbitane_token_access_u-1001', access);
          await set('orbitane_token_refresh_u-1001', refresh);
          return api.settings.dataRootPath!;
        }, [pair.access, pair.refresh]);
        expect(JSON.parse(readFileSync(join(root, 'profiles.json'), 'utf8')).lastActiveUserId).toBe('u-1001');
        expect(existsSync(join(root, 'profiles/u-1001/database.sqlite'))).toBe(true);
        await c.close();
      }
      await first.stop();

      const product: number[] = [];
      const bare: number[] = [];
      for (let i = 0; i < ROUNDS; i++) {
        {
          const c = await context();
          const page = await c.newPage();
          const t0 = Date.now();
          if (process.env.ORBITANE_STARTUP_LOG) page.on('console', (m) => console.log(Date.now() - t0, m.text().slice(0, 160)));
          const ob = await startOrbitane(acct.args, home, acct.env);
          const ready = readyLine(page);
          await page.goto(ob.page('index.html', 'main'));
          product.push((await ready) - t0);
          expect(await page.evaluate(() => window.__ORBITANE__!.core.invoke('plugin:window|is_visible', { label: 'main' }))).toBe(true);
          expect(await page.locator('[data-display-name]').textContent()).toBe('Ann');
          await c.close();
          await ob.stop();
        }
        {
          const c = await context();
          const page = await c.newPage();
          const t0 = Date.now();
          const ob = await startOrbitane([`--pages=${refs}`]);
          const ready = readyLine(page);
          await page.goto(ob.page('empty.html', 'main'));
          bare.push((await ready) - t0);
          await c.close();
          await ob.stop();
        }
      }
      const p = median(product);
      const b = median(bare);
      console.log(`process start to main visible ${p.toFixed(0)} ms, to a bare page ready ${b.toFixed(0)} ms (medians of ${ROUNDS}), ratio ${(p / b).toFixed(2)}x; user record asked ${acct.fake.counts.me} times`);
    } finally {
      await browser.close();
      await acct.stop();
      for (const d of [refs, probe]) rmSync(d, { recursive: true, force: true });
    }
  });
});
