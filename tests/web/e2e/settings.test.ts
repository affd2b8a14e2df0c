// The data space against the program's file, SQL and credential plug-ins, with a recording
// gateway on a loopback port: the data root made on first start, profiles.json through sign-ins
// and a sign-out, the machine settings in local storage across a reload, the gateway key made
// once by the main window and never by a child window, and no secret in the user database or in
// local storage (an older row holding one moved out).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { useProgramAndBrowser } from './harness';
import { useProbe } from './probe/serve';
import type { UserSpace } from '../../../web/cloud/user_space';
import type { ChildDeps, initChildDeps } from '../../../web/pages/runtime/child_deps';
import type { SettingsStore } from '../../../web/storage/settings';
import type { ProfileService } from '../../../web/storage/profiles';
import type { useDBStore } from '../../../web/storage/db';

type Probe = UserSpace & {
  setGatewayBase(url: string): void;
  initChildDeps: typeof initChildDeps;
  userChildDeps: () => ChildDeps;
  profileService: ProfileService;
  store: SettingsStore;
  db: ReturnType<typeof useDBStore>;
};
declare global {
  interface Window {
    __space: Probe;
  }
}

const env = useProgramAndBrowser();
const probe = useProbe(env, 'settings.ts', false);

let gateway: Server;
let gatewayUrl = '';
const requests: { path: string; body: Record<string, unknown> }[] = [];
beforeAll(async () => {
  gateway = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'content-type');
    if (req.method === 'OPTIONS') return void res.writeHead(204).end();
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ path: req.url ?? '', body: JSON.parse(body || 'null') });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ status: 'ok', root_dir: 'recorded' }));
    });
  });
  await new Promise<void>((r) => gateway.listen(0, '127.0.0.1', r));
  gatewayUrl = `http://127.0.0.1:${(gateway.address() as AddressInfo).port}`;
});
afterAll(() => {
  gateway.closeAllConnections();
  return new Promise<void>((r) => gateway.close(() => r()));
});

const pushed = (path: string) => requests.filter((r) => r.path === path).map((r) => r.body);

let context: BrowserContext;
const logs: string[] = [];
// The probe pages are handed to the browser by the test rather than by a loopback server, so the
// browser counts them as public pages: reaching the recording gateway on loopback needs the grant.
async function newContext(): Promise<BrowserContext> {
  const c = await env.browser.newContext();
  await c.grantPermissions(['local-network-access']);
  await probe.serve(c);
  return c;
}
async function openPage(label: string): Promise<Page> {
  const page = await context.newPage();
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(env.ob.page('probe.html', label));
  await page.waitForFunction(() => '__space' in window);
  await page.evaluate((url) => window.__space.setGatewayBase(url), gatewayUrl);
  return page;
}

const sqlite = (file: string, sql: string) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();
// The database file and what of it may lie beside it.
function fileBytes(db: string): string {
  return ['', '-wal', '-journal'].map((s) => (existsSync(db + s) ? readFileSync(db + s).toString('latin1') : '')).join('');
}

describe('data space', () => {
  it('first start, sign-ins, a child window and a sign-out keep the registry, the key and the secrets where they belong', async () => {
    context = await newContext();
    const main = await openPage('main');
    const root = await main.evaluate(async () => {
      await window.__space.store.ensureDataRootPath();
      return window.__space.store.dataRootPath;
    });
    expect(root).toBe(join(env.ob.home, '.local/share/com.korv.orbitane/orbitane'));
    expect(existsSync(root!)).toBe(true);
    expect(pushed('/api/config/set_root'), logs.join('\n')).toEqual([{ custom_root: root }]);

    // Two sign-ins of one user and one of another.
    for (const [id, nick] of [['u1', 'Ann'], ['u2', 'Bob'], ['u1', 'Ann B.']]) {
      await main.evaluate(([i, n]) => window.__space.initUserDataSpace(i, n), [id, nick]);
    }
    const registry = JSON.parse(readFileSync(join(root!, 'profiles.json'), 'utf8'));
    expect(registry.lastActiveUserId).toBe('u1');
    expect(registry.profiles.map((p: { userId: string; nickname: string }) => `${p.userId}:${p.nickname}`)).toEqual(['u1:Ann B.', 'u2:Bob']);
    const folder = join(root!, 'profiles', 'u1');
    for (const sub of ['flows', 'knowledge', 'kb', 'database.sqlite']) expect(existsSync(join(folder, sub))).toBe(true);
    expect(pushed('/api/config/set_root').at(-1)).toEqual({ custom_root: folder });

    const key = await main.evaluate(() => window.__space.store.proxyApiKey);
    expect(key).toMatch(/^ob-sk-[A-Za-z0-9]{24}$/);
    const keyPushes = () => pushed('/api/config/set_proxy_config').filter((b) => b.api_key === key).length;
    const proxyPushes = pushed('/api/config/set_proxy_config').length;
    expect(keyPushes()).toBeGreaterThanOrEqual(1);

    // A child window of the same user: the key the gateway holds, nothing generated or pushed.
    const child = await openPage('workbench-e2e');
    const [opened, childKey, childPath] = await child.evaluate(async () => {
      const s = window.__space;
      const opened = await s.initChildDeps(s.userChildDeps());
      return [opened, s.store.proxyApiKey, s.store.userDataPath];
    });
    expect([opened, childKey, childPath]).toEqual([true, key, folder]);
    expect(pushed('/api/config/set_proxy_config')).toHaveLength(proxyPushes);
    await child.evaluate(() => window.__space.db.close());

    // Sign-out: the entries stay, the active user goes; no secret in the file or local storage.
    await main.evaluate(() => window.__space.teardownUserDataSpace());
    const after = JSON.parse(readFileSync(join(root!, 'profiles.json'), 'utf8'));
    expect([after.lastActiveUserId, after.profiles.length]).toEqual([null, 2]);
    expect(sqlite(join(folder, 'database.sqlite'), "SELECT count(*) FROM user_settings WHERE key = 'preferences'")).toBe('1');
    expect(fileBytes(join(folder, 'database.sqlite'))).not.toContain(key);
    const stored = await main.evaluate(() => JSON.stringify(Object.fromEntries(Object.entries(localStorage))));
    expect(stored).not.toContain(key);
    expect(Object.keys(JSON.parse(JSON.parse(stored).settings)).sort()).toEqual(
      ['autoStart', 'autoStartEngine', 'closeAction', 'communityUrl', 'dataRootPath', 'marketUrl', 'onboardingCompleted', 'publicImageBaseUrl', 'publicImageFallback', 'publicImageModel', 'shortcutKite', 'shortcutKiteChat', 'shortcutProductWindow', 'storageMode'],
    );

    // Signing in again (a restart of the main window's page): the same key.
    await main.evaluate(() => window.__space.store.$patch({ closeAction: 'close' }));
    await main.reload();
    await main.waitForFunction(() => '__space' in window);
    const again = await main.evaluate(async (url) => {
      const s = window.__space;
      s.setGatewayBase(url);
      const kept = [s.store.dataRootPath, s.store.closeAction];
      await s.initUserDataSpace('u1', 'Ann B.');
      return [...kept, s.store.proxyApiKey];
    }, gatewayUrl);
    expect(again).toEqual([root, 'close', key]);
    await main.evaluate(() => window.__space.teardownUserDataSpace());
    await context.close();
  });

  it('an older row holding the key is moved out of the database, and a corrupt registry is kept as .bad', async () => {
    context = await newContext();
    const main = await openPage('main');
    const root = await main.evaluate(async () => {
      await window.__space.store.ensureDataRootPath();
      await window.__space.initUserDataSpace('u3', 'Cy');
      await window.__space.teardownUserDataSpace();
      return window.__space.store.dataRootPath!;
    });
    const db = join(root, 'profiles', 'u3', 'database.sqlite');
    const old = 'ob-sk-OLDKEYOLDKEYOLDKEYOLDK';
    sqlite(db, `INSERT OR REPLACE INTO user_settings (key, value, updated_at) VALUES ('preferences', '{"notifyChannel":"feishu","proxyApiKey":"${old}"}', 'x')`);
    expect(fileBytes(db)).toContain(old);
    const loaded = await main.evaluate(async () => {
      await window.__space.initUserDataSpace('u3', 'Cy');
      return [window.__space.store.proxyApiKey, window.__space.store.notifyChannel];
    });
    expect(loaded).toEqual([old, 'feishu']);
    await main.evaluate(() => window.__space.teardownUserDataSpace());
    expect(JSON.parse(sqlite(db, "SELECT value FROM user_settings WHERE key = 'preferences'")).proxyApiKey).toBeUndefined();
    expect(fileBytes(db)).not.toContain(old);

    writeFileSync(join(root, 'profiles.json'), '{"lastActiveUserId": "u3", "profiles": [');
    const other = await openPage('main');
    await other.evaluate(() => window.__space.initUserDataSpace('u4', 'Di'));
    expect(readFileSync(join(root, 'profiles.json.bad'), 'utf8')).toBe('{"lastActiveUserId": "u3", "profiles": [');
    expect(JSON.parse(readFileSync(join(root, 'profiles.json'), 'utf8')).profiles.map((p: { userId: string }) => p.userId)).toEqual(['u4']);
    await other.evaluate(() => window.__space.teardownUserDataSpace());
    await context.close();
  });
});
