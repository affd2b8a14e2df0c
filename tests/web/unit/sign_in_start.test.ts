// How a user gets in: a build that names no account service starts as the offline user; a named
// service that cannot be reached ends the login window's sign-in in an error with a retry, never in
// a wait for a link that will not come.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { namesNoAccountService, OFFLINE_USER_ID, reachSignInPage } from '../../../web/cloud/account';
import { restoreOrStartOffline } from '../../../web/cloud/offline_start';
import { createLoginFlow } from '../../../web/windows/login/login_flow';

const quiet = { info: () => {}, warn: () => {} };

describe('a build without an account service', () => {
  it.each([
    ['https://orbitane.invalid', true],
    ['https://accounts.orbitane.invalid', true],
    ['not an address', true],
    ['https://accounts.example.com', false],
    ['http://127.0.0.1:8123', false],
  ])('%s names no account service: %s', (base, none) => {
    expect(namesNoAccountService(base)).toBe(none);
  });

  it.each([
    ['the last user comes back', true, 'https://orbitane.invalid', true, ['restore']],
    ['no user, no service: the local user offline', false, 'https://orbitane.invalid', true, ['restore', `open ${OFFLINE_USER_ID} 离线模式`, `offline ${OFFLINE_USER_ID}`]],
    ['no user, a named service: the sign-in', false, 'http://127.0.0.1:9', false, ['restore']],
  ] as const)('%s', async (_name, restored, base, ready, steps) => {
    const calls: string[] = [];
    const ok = await restoreOrStartOffline({
      base: async () => base,
      restore: async () => (calls.push('restore'), restored),
      openSpace: async (id, nick) => (calls.push(`open ${id} ${nick}`), '/data/profiles/' + id),
      enterOffline: async (id) => void calls.push(`offline ${id}`),
      log: quiet,
    });
    expect(ok).toBe(ready);
    expect(calls).toEqual(steps);
  });

  it('a data space that cannot open leaves the start at the login window', async () => {
    const entered: string[] = [];
    const ok = await restoreOrStartOffline({
      base: async () => 'https://orbitane.invalid',
      restore: async () => false,
      openSpace: async () => null,
      enterOffline: async (id) => void entered.push(id),
      log: quiet,
    });
    expect([ok, entered]).toEqual([false, []]);
  });
});

describe('the sign-in of a named service', () => {
  let server: Server | null = null;
  afterEach(() => new Promise<void>((r) => (server ? server.close(() => r()) : r())));

  async function serve(handle: (url: string, res: import('node:http').ServerResponse) => void): Promise<string> {
    server = createServer((req, res) => handle(req.url ?? '', res));
    await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r));
    return `http://127.0.0.1:${(server!.address() as AddressInfo).port}`;
  }

  const loopFetch = (url: string, init: { method: string; signal?: AbortSignal }) => fetch(url, init);

  it('reaches the service (a 404 at its root still answers); a 500, a closed port or silence do not', async () => {
    const seen: string[] = [];
    const base = await serve((url, res) => {
      seen.push(url);
      res.statusCode = url === '/' ? 404 : 200;
      res.end();
    });
    await expect(reachSignInPage(loopFetch, async () => base)).resolves.toBeUndefined();
    expect(seen).toEqual(['/']);

    await new Promise<void>((r) => server!.close(() => r()));
    const failing = await serve((_url, res) => {
      res.statusCode = 502;
      res.end();
    });
    await expect(reachSignInPage(loopFetch, async () => failing)).rejects.toThrow('HTTP 502');

    await new Promise<void>((r) => server!.close(() => r()));
    server = null;
    await expect(reachSignInPage(loopFetch, async () => failing)).rejects.toThrow();

    // A service that takes the connection and never answers.
    const silent = await serve(() => {});
    await expect(reachSignInPage(loopFetch, async () => silent, 200)).rejects.toThrow('秒内没有应答');
  });

  it('an unreachable service ends in an error with a retry; the browser opens once it answers', async () => {
    let reachable = false;
    const opened: string[] = [];
    const flow = createLoginFlow({
      reachService: async () => {
        if (!reachable) throw new Error('connect ECONNREFUSED 127.0.0.1:9');
      },
      openLogin: async () => void opened.push('browser'),
      emitCompleted: async () => {},
      closeWindow: async () => {},
      setTimeout: () => 0,
      log: quiet,
    });
    await flow.start();
    expect(flow.state.value).toBe('error');
    expect(flow.error.value).toBe('无法连接到账号服务: connect ECONNREFUSED 127.0.0.1:9');
    expect(opened).toEqual([]);
    reachable = true;
    await flow.start();
    expect([flow.state.value, flow.error.value, opened]).toEqual(['waiting', '', ['browser']]);
  });

  it('a browser that does not open is an error too', async () => {
    const flow = createLoginFlow({
      openLogin: async () => {
        throw new Error('no browser');
      },
      emitCompleted: async () => {},
      closeWindow: async () => {},
      setTimeout: () => 0,
      log: quiet,
    });
    await flow.start();
    expect([flow.state.value, flow.error.value]).toEqual(['error', '打开登录页失败: no browser']);
    flow.cancel();
    expect(flow.state.value).toBe('idle');
  });
});
