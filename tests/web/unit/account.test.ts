// The account client against the loopback fake of the account service: tokens in a credential
// store, one refresh for concurrent 401s (within a window and across two), rotation, the ends of a
// session, the sign-in link and its bad forms, restore with offline mode, and the link router with
// its question for links this program did not ask for.
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startFakeAccount, type FakeAccount } from '../../support/fake_account.mjs';
import { AUTH_TIMINGS, createAuthService, localLock, parseDeepLinkTokens, TOKEN_NAMES, type AuthService, type AuthTimings, type UserRecord } from '../../../web/cloud/auth_service';
import { createCloudHttpClient, type KickReason } from '../../../web/cloud/cloud_http_client';
import { defineCloudUserStore, type CloudUserDeps } from '../../../web/cloud/cloud_user';
import { createCloudAuth, LOGIN_REQUESTED_KEY, linkKind, type CloudAuthDeps } from '../../../web/cloud/cloud_auth';
import { memorySecrets } from '../../../web/storage/credentials';

let fake: FakeAccount;
const lines: string[] = [];
const log = {
  info: (tag: string, ...v: unknown[]) => void lines.push(`[${tag}] ${v.map(String).join(' ')}`),
  warn: (tag: string, ...v: unknown[]) => void lines.push(`[${tag}] ${v.map(String).join(' ')}`),
};

beforeAll(async () => {
  fake = await startFakeAccount();
});
afterAll(() => fake.close());
beforeEach(() => {
  lines.length = 0;
  Object.assign(fake, { me: 'ok', refresh: 'rotate', refreshDelayMs: 0 });
  Object.assign(fake.counts, { login: 0, me: 0, refresh: 0, logout: 0 });
});

// A window's account client over a shared store of secrets.
// The limits of the auth services the tests make; the restore cases shorten them.
let authTimings: Readonly<AuthTimings> = AUTH_TIMINGS;

function windowAuth(secrets = memorySecrets(), base = fake.base): { auth: AuthService; secrets: ReturnType<typeof memorySecrets> } {
  const auth = createAuthService({ secrets, fetch: (url, init) => fetch(url, init), base: async () => base, lock: localLock, log, timings: authTimings });
  return { auth, secrets };
}

async function signedIn(userId = 'u-1001') {
  const w = windowAuth();
  const pair = fake.issue();
  await w.secrets.set(TOKEN_NAMES.access(userId), pair.access);
  await w.secrets.set(TOKEN_NAMES.refresh(userId), pair.refresh);
  w.auth.activateUserTokens(userId);
  return { ...w, pair };
}

describe('tokens and requests', () => {
  it('two windows getting 401 at once send one refresh; the second reuses the stored token', async () => {
    const a = await signedIn();
    const b = { auth: windowAuth(a.secrets).auth };
    b.auth.activateUserTokens('u-1001');
    fake.route('GET /api/echo', (_req, res) => void res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}'));
    fake.expireAccess();
    fake.refreshDelayMs = 100;
    const ca = createCloudHttpClient(a.auth);
    const cb = createCloudHttpClient(b.auth);
    // Two calls in each window as well.
    const answers = await Promise.all([ca.request('/api/echo'), ca.request('/api/echo'), cb.request('/api/echo'), cb.request('/api/echo')]);
    expect(answers).toEqual(Array(4).fill({ ok: true }));
    expect(fake.counts.refresh).toBe(1);
    expect(lines).toContain('[AuthService] Token 已被其他并发窗口刷新，跳过网络请求直接复用');
    expect(await a.secrets.get(TOKEN_NAMES.access('u-1001'))).toBe(fake.tokens().access);
    expect(await a.secrets.get(TOKEN_NAMES.refresh('u-1001'))).toBe(fake.tokens().refresh);
  });

  it.each([
    ['rotates the refresh token', 'rotate', true],
    ['keeps the old refresh token when the answer has none', 'access-only', false],
  ] as const)('a refresh %s', async (_name, mode, rotated) => {
    const { auth, secrets, pair } = await signedIn();
    fake.refresh = mode;
    const access = await auth.refreshAccessToken();
    expect(access).not.toBe(pair.access);
    expect(await secrets.get(TOKEN_NAMES.access('u-1001'))).toBe(access);
    const refresh = await secrets.get(TOKEN_NAMES.refresh('u-1001'));
    expect(refresh === pair.refresh).toBe(!rotated);
  });

  it.each([
    ['a kicked device', () => fake.kick(), '您已在其他设备登录，当前设备已下线', 'device_replaced'],
    ['a refused refresh (403)', () => ((fake.refresh = 'refuse403'), fake.expireAccess()), '认证已过期，请重新登录', 'refresh_refused'],
    ['a refused refresh (401)', () => ((fake.refresh = 'refuse401'), fake.expireAccess()), '认证已过期，请重新登录', 'refresh_refused'],
  ] as const)('%s ends the session: the tokens go, the handler hears why', async (_name, arrange, text, reason) => {
    const { auth, secrets } = await signedIn();
    fake.route('GET /api/echo', (_req, res) => void res.writeHead(200).end());
    const client = createCloudHttpClient(auth);
    const heard: KickReason[] = [];
    client.setOnDeviceKicked((r) => heard.push(r));
    arrange();
    await expect(client.request('/api/echo')).rejects.toThrow(text);
    expect(heard).toEqual([reason]);
    expect(secrets.entries.size).toBe(0);
    fake.issue(); // un-kick for the next cases
  });

  it('a failing call gives the service message or the status; a request without a token never leaves', async () => {
    const { auth } = await signedIn();
    fake.route('GET /api/boom', (_req, res) => void res.writeHead(500, { 'Content-Type': 'application/json' }).end('{"message":"炸了"}'));
    fake.route('GET /api/bare', (_req, res) => void res.writeHead(502).end('gateway'));
    const client = createCloudHttpClient(auth);
    await expect(client.request('/api/boom')).rejects.toThrow('炸了');
    await expect(client.request('/api/bare')).rejects.toThrow('请求失败: 502');
    const before = fake.requests.length;
    await expect(createCloudHttpClient(windowAuth().auth).request('/api/boom')).rejects.toThrow('未登录：没有可用的 Access Token');
    expect(fake.requests.length).toBe(before);
  });

  it('the self-search finds the user whose two entries exist', async () => {
    const { secrets } = windowAuth();
    await secrets.set(TOKEN_NAMES.access('a-only'), 'x');
    await secrets.set(TOKEN_NAMES.access('u7'), 'acc');
    await secrets.set(TOKEN_NAMES.refresh('u7'), 'ref');
    const { auth } = windowAuth(secrets);
    expect(await auth.getAccessToken()).toBe('acc');
    expect(auth.activeUserId()).toBe('u7');
    await auth.clearTokens();
    expect(await auth.getAccessToken()).toBe(null);
    expect([...secrets.entries.keys()]).toEqual([TOKEN_NAMES.access('a-only')]);
  });
});

  // Each store call reaches the system keyring: a start with nothing waiting deletes nothing. The
  // start's check of the user's own pair binds the same way from the same reads.
  describe.each([
    ['binding tokens', false],
    ['binding tokens after the check of the user\'s own pair', true],
  ] as const)('%s', (_kind, checked) => {
    it.each([
      ['nothing waiting', {}, null, []],
      ['a pending pair', { pendingAccess: 'pa', pendingRefresh: 'pr', legacyAccess: 'la' }, ['pa', 'pr'], ['pendingAccess', 'pendingRefresh', 'legacyAccess']],
      ['an older pair only', { legacyAccess: 'la', legacyRefresh: 'lr' }, ['la', 'lr'], ['legacyAccess', 'legacyRefresh']],
      ['half a pending pair and an older pair', { pendingAccess: 'pa', legacyAccess: 'la', legacyRefresh: 'lr' }, ['la', 'lr'], ['pendingAccess', 'legacyAccess', 'legacyRefresh']],
    ] as const)('with %s', async (_, stored, moved, deleted) => {
      const secrets = memorySecrets();
      for (const [k, v] of Object.entries(stored)) await secrets.set(TOKEN_NAMES[k as keyof typeof stored], v);
      const own = [TOKEN_NAMES.access('u9'), TOKEN_NAMES.refresh('u9')];
      if (checked) for (const n of own) await secrets.set(n, `own ${n}`);
      const removed: string[] = [];
      const counted = { ...secrets, delete: (n: string) => (removed.push(n), secrets.delete(n)) };
      const { auth } = windowAuth(counted as typeof secrets);
      if (checked) await (await auth.storedTokens('u9'))!();
      else await auth.migrateTokensToUser('u9');
      expect(removed.sort()).toEqual(deleted.map((k) => TOKEN_NAMES[k]).sort());
      expect([...secrets.entries.keys()].sort()).toEqual(moved || checked ? own : []);
      if (moved) expect([await secrets.get(own[0]), await secrets.get(own[1])]).toEqual(moved);
      else if (checked) expect(await secrets.get(own[0])).toBe(`own ${own[0]}`);
      expect(auth.activeUserId()).toBe('u9');
    });
  });

  it('a user without both tokens of their own is not bound, even with a pair waiting', async () => {
    const secrets = memorySecrets();
    await secrets.set(TOKEN_NAMES.pendingAccess, 'pa');
    await secrets.set(TOKEN_NAMES.pendingRefresh, 'pr');
    await secrets.set(TOKEN_NAMES.access('u9'), 'a');
    const { auth } = windowAuth(secrets);
    expect(await auth.storedTokens('u9')).toBeNull();
    expect([...secrets.entries.keys()].sort()).toEqual([TOKEN_NAMES.access('u9'), TOKEN_NAMES.pendingAccess, TOKEN_NAMES.pendingRefresh].sort());
    expect(auth.activeUserId()).toBeNull();
  });

describe('sign-in links', () => {
  it.each([
    ['one token only', 'orbitane://auth/callback?access_token=abc', null, 'Deep Link URL 缺少 Token 参数:'],
    ['an unparsable link', 'orbitane://auth/callback?access_token=%zz&refresh_token=r', null, '解析 Deep Link URL 失败:'],
    ['not a link at all', 'auth/callback access_token', null, '解析 Deep Link URL 失败:'],
    ['escaped "+" and "/"', 'orbitane://auth/callback?access_token=a%2Bb%2Fc%3D%3D&refresh_token=r%2B1', { access: 'a+b/c==', refresh: 'r+1' }, null],
    ['raw "+" and "/"', 'orbitane://auth/callback?access_token=a+b/c==&refresh_token=r+1', { access: 'a+b/c==', refresh: 'r+1' }, null],
  ])('%s', (_name, url, tokens, warning) => {
    expect(parseDeepLinkTokens(url, log)).toEqual(tokens);
    if (warning) expect(lines.some((l) => l.startsWith(`[AuthService] ${warning}`))).toBe(true);
    // Token values never reach the log.
    expect(lines.join('\n')).not.toMatch(/abc|a\+b/);
  });

  it.each([
    ['orbitane://auth/callback?a=1', 'auth/callback'],
    ['orbitane://import-flow?shareKey=k&next=auth/callback', 'import-flow'],
    ['orbitane://sync-flow?flowId=f', 'sync-flow'],
    ['https://auth/callback', null],
    ['orbitane://other?x=auth/callback', null],
  ])('the link %s is for %s', (url, kind) => {
    expect(linkKind(url)).toBe(kind);
  });
});

// The user store and the router of one window, over the fake and recording stand-ins.
function page(options: { confirm?: boolean; requested?: number | null } = {}) {
  setActivePinia(createPinia());
  const w = windowAuth();
  const calls: string[] = [];
  const emitted: [string, unknown][] = [];
  const storage = new Map<string, string>();
  if (options.requested != null) storage.set(LOGIN_REQUESTED_KEY, String(options.requested));
  const asked: string[] = [];
  const userDeps: CloudUserDeps = {
    auth: w.auth,
    initUserDataSpace: async (id, nick) => {
      calls.push(`space:${id}:${nick}`);
      await w.auth.migrateTokensToUser(id);
    },
    teardownUserDataSpace: async () => void calls.push('teardown'),
    closeAllChildWindowsSilently: async () => void calls.push('close-silently'),
    closeAllChildWindowsOnLogout: async () => void calls.push('close-logout'),
    stopPreWarmHealthCheck: () => void calls.push('stop-health'),
    getBackendUser: async () => null,
    updateBackendUser: async (u) => void calls.push(`backend:${u.nickname}`),
    clearBackendUser: async () => void calls.push('backend-clear'),
    listen: async () => () => {},
    loadOfficialModels: async () => 0,
    connectRemoteExecution: async () => void calls.push('remote'),
    disconnectRemoteExecution: () => void calls.push('remote-off'),
    pushSettings: async () => true,
    pullSettings: async () => void calls.push('pull'),
    sleep: async () => {},
    log,
  };
  const store = defineCloudUserStore(userDeps)();
  const authDeps: CloudAuthDeps = {
    auth: w.auth,
    store: () => store,
    base: async () => fake.base,
    openUrl: async (url) => void calls.push(`open:${url}`),
    listen: async () => () => {},
    emit: async (event, payload) => void emitted.push([event, payload]),
    currentLinks: async () => null,
    showWindow: async () => void calls.push('show'),
    restoreAndFocus: async () => void calls.push('focus'),
    confirmSignIn: async (u: UserRecord, kind) => {
      asked.push(`${kind}:${u.nickname}`);
      return options.confirm ?? false;
    },
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v), removeItem: (k) => void storage.delete(k) },
    now: () => Date.now(),
    setTimeout: (run, ms) => setTimeout(run, Math.min(ms, 5)),
    log,
  };
  return { ...w, store, calls, emitted, asked, storage, cloud: createCloudAuth(authDeps) };
}

describe('the user store', () => {
  it('a link this program asked for signs in: the data space, the backend, the success event', async () => {
    const p = page({ requested: Date.now() - 60_000 });
    await p.cloud.handleLinks([fake.callbackLink()]);
    expect(p.asked).toEqual([]);
    expect(p.store.isLoggedIn).toBe(true);
    expect(p.store.displayName).toBe('Ann');
    expect(p.calls).toEqual(['space:u-1001:Ann', 'close-silently', 'backend:Ann', 'remote', 'focus']);
    expect(p.emitted).toEqual([['cloud-auth-login-succeeded', undefined]]);
    expect([...p.secrets.entries.keys()].sort()).toEqual([TOKEN_NAMES.access('u-1001'), TOKEN_NAMES.refresh('u-1001')]);
    expect(p.storage.has(LOGIN_REQUESTED_KEY)).toBe(false);
    expect(lines).toContain('[UserStore] Deep Link 登录成功: Ann');
  });

  it.each([
    ['never asked for', null],
    ['asked for eleven minutes ago', Date.now() - 11 * 60_000],
  ])('a link %s asks, naming the account; refused, nothing is stored', async (_name, requested) => {
    const p = page({ requested, confirm: false });
    await p.cloud.handleLinks(fake.callbackLink());
    expect(p.asked).toEqual(['callback:Ann']);
    expect(p.store.isLoggedIn).toBe(false);
    expect(p.secrets.entries.size).toBe(0);
    expect(p.calls).toEqual([]);
    expect(p.emitted).toEqual([]);
  });

  it('an unasked link that the user accepts signs in', async () => {
    const p = page({ confirm: true });
    await p.cloud.handleLinks(fake.callbackLink());
    expect(p.asked).toEqual(['callback:Ann']);
    expect(p.store.isLoggedIn).toBe(true);
  });

  it('an import link with tokens always asks, and the import goes on after a refusal', async () => {
    const p = page({ requested: Date.now(), confirm: false });
    const pair = fake.issue();
    await p.cloud.handleLinks(`orbitane://import-flow?shareKey=S1&${new URLSearchParams({ access_token: pair.access, refresh_token: pair.refresh })}`);
    await new Promise((r) => setTimeout(r, 20));
    expect(p.asked).toEqual(['import:Ann']);
    expect(p.store.isLoggedIn).toBe(false);
    expect(p.secrets.entries.size).toBe(0);
    expect(p.emitted).toEqual([['deep-link-import-flow', 'S1']]);
    expect(lines).toContain('[CloudAuth] 自动登录失败，但仍尝试继续导入工作流');
  });

  it('of a list, the first link that matches is handled and the rest are not', async () => {
    const p = page({ requested: Date.now() });
    await p.cloud.handleLinks(['https://x', 'orbitane://sync-flow?flowId=F9', fake.callbackLink()]);
    await new Promise((r) => setTimeout(r, 20));
    expect(p.emitted).toEqual([['deep-link-sync-flow', 'F9']]);
    expect(p.store.isLoggedIn).toBe(false);
  });

  it.each([
    ['one token', () => 'orbitane://auth/callback?access_token=abc', 'Deep Link URL 中缺少有效的 Token 参数'],
    ['a user record that is not JSON', () => ((fake.me = 'notjson'), fake.callbackLink()), '获取用户信息失败: 用户信息不是有效的 JSON'],
    ['a failing user record', () => ((fake.me = 'fail500'), fake.callbackLink()), '获取用户信息失败: 服务暂不可用'],
  ])('a sign-in with %s fails with its text and stores nothing', async (_name, link, text) => {
    const p = page({ requested: Date.now() });
    const ok = await p.store.handleDeepLinkAuth(link());
    expect(ok).toBe(false);
    expect(p.store.authStatus).toBe('error');
    expect(p.store.authError).toBe(text);
    expect(p.secrets.entries.size).toBe(0);
    expect(p.calls).toEqual([]);
  });

  describe('restore', () => {
    beforeEach(() => void (authTimings = { requestLimitMs: 300 }));
    afterEach(() => void (authTimings = AUTH_TIMINGS));

    it.each([
      ['a 500', 'fail500'],
      ['a hang', 'hang'],
    ] as const)('with %s of the user record goes offline and keeps the tokens', async (_name, mode) => {
      const p = page();
      const pair = fake.issue();
      await p.secrets.set(TOKEN_NAMES.access('u-1001'), pair.access);
      await p.secrets.set(TOKEN_NAMES.refresh('u-1001'), pair.refresh);
      fake.me = mode;
      expect(await p.store.restoreAuth('u-1001')).toBe(true);
      expect(p.store.user).toMatchObject({ id: 'u-1001', nickname: '离线模式', balance: 0, tkPoints: 0 });
      expect(p.store.authStatus).toBe('logged_in');
      expect(p.secrets.entries.size).toBe(2);
    });

    it('with the record asked ahead, reads no token again', async () => {
      const p = page();
      const pair = fake.issue();
      await p.secrets.set(TOKEN_NAMES.access('u-1001'), pair.access);
      await p.secrets.set(TOKEN_NAMES.refresh('u-1001'), pair.refresh);
      p.auth.activateUserTokens('u-1001');
      const record = p.auth.fetchCurrentUser();
      await record;
      const read: string[] = [];
      const get = p.secrets.get;
      p.secrets.get = (n) => (read.push(n), get(n));
      expect(await p.store.restoreAuth('u-1001', { record })).toBe(true);
      expect(p.store.displayName).toBe('Ann');
      expect(read).toEqual([]);
    });

    it('with no service at all goes offline too', async () => {
      const p = page();
      const down = windowAuth(p.secrets, 'http://127.0.0.1:1');
      // A store of its own over the service that is down, in place of the page's.
      setActivePinia(createPinia());
      const useCloudUserStore = defineCloudUserStore({ ...({} as CloudUserDeps), ...baseDeps(p), auth: down.auth });
      await p.secrets.set(TOKEN_NAMES.access('u2'), 'a');
      await p.secrets.set(TOKEN_NAMES.refresh('u2'), 'r');
      const store = useCloudUserStore();
      expect(await store.restoreAuth('u2')).toBe(true);
      expect(store.displayName).toBe('离线模式');
    });

    // The start asks for the record while it opens the user's data, and hands it over.
    it.each([
      ['asked in the restore', false],
      ['asked ahead', true],
    ])('a kicked device is signed out, not offline (record %s)', async (_name, ahead) => {
      const p = page();
      const pair = fake.issue();
      await p.secrets.set(TOKEN_NAMES.access('u-1001'), pair.access);
      await p.secrets.set(TOKEN_NAMES.refresh('u-1001'), pair.refresh);
      fake.me = 'kicked';
      p.auth.activateUserTokens('u-1001');
      const record = ahead ? p.auth.fetchCurrentUser() : undefined;
      record?.catch(() => {});
      expect(await p.store.restoreAuth('u-1001', { record })).toBe(false);
      expect(p.store.authError).toBe('您已在其他设备登录');
      expect(p.store.authStatus).toBe('idle');
      expect(p.secrets.entries.size).toBe(0);
    });
  });

  it('a session ended by the service signs out; a kicked device keeps the notice text', async () => {
    const p = page({ requested: Date.now() });
    await p.cloud.handleLinks(fake.callbackLink());
    p.calls.length = 0;
    await p.store.sessionEnded('device_replaced');
    expect(p.store.isLoggedIn).toBe(false);
    expect(p.store.authError).toBe('您已在其他设备登录，当前设备已下线');
    expect(p.calls).toEqual(['teardown', 'stop-health', 'close-logout', 'backend-clear', 'remote-off']);
    expect(fake.counts.logout).toBe(1);
    expect(p.secrets.entries.size).toBe(0);
  });
});

function baseDeps(p: ReturnType<typeof page>): Omit<CloudUserDeps, 'auth'> {
  return {
    initUserDataSpace: async () => {},
    teardownUserDataSpace: async () => {},
    closeAllChildWindowsSilently: async () => {},
    closeAllChildWindowsOnLogout: async () => {},
    stopPreWarmHealthCheck: () => {},
    getBackendUser: async () => null,
    updateBackendUser: async () => void p.calls.push('backend'),
    clearBackendUser: async () => {},
    listen: async () => () => {},
    loadOfficialModels: async () => 0,
    connectRemoteExecution: async () => {},
    disconnectRemoteExecution: () => {},
    pushSettings: async () => true,
    pullSettings: async () => {},
    sleep: async () => {},
    log,
  };
}
