// A fake of the maker's account service on a loopback port, for the interface's tests: the
// sign-in page that hands tokens back as an "orbitane://auth/callback" link, the user record, the
// token refresh (rotating, counted), sign-out, the component catalogue, and failures on demand.
// Later features add their routes with `route`. Tokens are standard Base64 ("+", "/", "=").
// Types: fake_account.d.mts. Run as a program (`node fake_account.mjs`), it prints
// "account fake listening at <address>" and serves until its input closes.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';

// 17 bytes end in one "="; a "+" and a "/" are put in so that every token carries all three.
const token = () => randomBytes(17).toString('base64').replace(/^(.)/, '$1+/');

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

export async function startFakeAccount() {
  const valid = new Set();
  let refreshValid = new Set();
  let current = { access: '', refresh: '' };
  let kicked = false;
  const routes = new Map();
  const hanging = new Set();

  const fake = {
    base: '',
    user: { id: 'u-1001', nickname: 'Ann', avatar: '', phone: '', email: 'ann@example.test', createdAt: '2026-01-02T03:04:05.000Z', balance: 12, tkPoints: 300 },
    me: 'ok',
    refresh: 'rotate',
    refreshDelayMs: 0,
    components: [],
    flowDiffs: [],
    diffBodies: [],
    homeConfig: {
      banners: [{ title: '夏季新功能上线', subtitle: '工作流支持定时提醒', link: '#/notification' }],
      articles: [{ title: '用工作流整理每周报表', summary: '三步把零散数据变成周报。', link: 'https://community.example/articles/1' }],
      trendingApps: [{ id: 'weekly-report', name: '周报生成器', description: '汇总一周的工作', icon: 'ph:file-text' }],
    },
    counts: { login: 0, me: 0, refresh: 0, logout: 0 },
    requests: [],
    tokens: () => ({ ...current }),
    issue() {
      current = { access: token(), refresh: token() };
      valid.add(current.access);
      refreshValid.add(current.refresh);
      kicked = false;
      return { ...current };
    },
    expireAccess() {
      valid.clear();
    },
    kick() {
      kicked = true;
    },
    callbackLink(pair = fake.issue()) {
      return `orbitane://auth/callback?${new URLSearchParams({ access_token: pair.access, refresh_token: pair.refresh })}`;
    },
    accepts: (t) => t !== null && valid.has(t),
    route(key, handler) {
      routes.set(key, handler);
    },
    close: () =>
      new Promise((resolve) => {
        for (const r of hanging) r.destroy();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };

  // A call with a token: kicked, expired or fine; false when the answer was sent here.
  function authorised(req, res) {
    if (kicked && req.bearer) {
      json(res, 401, { code: 401, errorCode: 'DEVICE_KICKED', message: '账号已在其他设备登录' });
      return false;
    }
    if (!fake.accepts(req.bearer)) {
      json(res, 401, { code: 401, errorCode: 'TOKEN_EXPIRED', message: 'token expired' });
      return false;
    }
    return true;
  }

  routes.set('GET /login', (req, res) => {
    fake.counts.login++;
    const link = fake.callbackLink();
    // A browser follows the redirect to the program's scheme; the page says the same for a reader.
    res.writeHead(302, { Location: link, 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>登录</title><p>已登录 (${req.query.get('from') ?? ''})，<a href="${link.replace(/&/g, '&amp;')}">返回应用</a></p>`);
  });
  routes.set('GET /api/user/me', async (req, res) => {
    fake.counts.me++;
    switch (fake.me) {
      case 'kicked':
        return json(res, 401, { code: 401, errorCode: 'DEVICE_KICKED', message: '账号已在其他设备登录' });
      case 'fail500':
        return json(res, 500, { message: '服务暂不可用' });
      case 'hang':
        hanging.add(res);
        return;
      case 'notjson':
        if (!authorised(req, res)) return;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return void res.end('<html>not json</html>');
      case 'expired':
        fake.expireAccess();
        fake.me = 'ok';
        break;
    }
    if (!authorised(req, res)) return;
    json(res, 200, fake.user);
  });
  routes.set('POST /api/auth/refresh', async (req, res) => {
    fake.counts.refresh++;
    if (fake.refreshDelayMs) await new Promise((r) => setTimeout(r, fake.refreshDelayMs));
    let body = {};
    try {
      body = JSON.parse(req.body);
    } catch {
      return json(res, 400, { message: 'bad body' });
    }
    if (fake.refresh === 'refuse401' || fake.refresh === 'refuse403') return json(res, fake.refresh === 'refuse401' ? 401 : 403, { message: 'refresh refused' });
    if (body.clientType !== 'DESKTOP' || typeof body.refreshToken !== 'string' || !refreshValid.has(body.refreshToken)) {
      return json(res, 401, { message: 'invalid refresh token' });
    }
    const access = token();
    valid.add(access);
    if (fake.refresh === 'rotate') {
      current = { access, refresh: token() };
      refreshValid = new Set([current.refresh]);
      return json(res, 200, { accessToken: access, refreshToken: current.refresh });
    }
    current = { ...current, access };
    json(res, 200, { accessToken: access });
  });
  routes.set('POST /api/auth/logout', (req, res) => {
    fake.counts.logout++;
    if (fake.accepts(req.bearer)) valid.delete(req.bearer);
    json(res, 200, { code: 0 });
  });
  routes.set('GET /api/components/base', (_req, res) => {
    if (!fake.components) return json(res, 500, { message: 'catalogue unavailable' });
    json(res, 200, { code: 0, data: fake.components });
  });

  // The main window's sync check: the rows `flowDiffs` holds, whatever flows were posted.
  routes.set('POST /api/sync/flows/diff', (r, res) => {
    fake.diffBodies.push(r.body);
    json(res, 200, { diffs: fake.flowDiffs });
  });
  // The main window's home page; `homeConfig` null answers a failure.
  routes.set('GET /api/desktop/home-config', (_req, res) => {
    if (!fake.homeConfig) return json(res, 503, { success: false, message: 'home configuration unavailable' });
    json(res, 200, { success: true, data: fake.homeConfig });
  });

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://fake');
      const auth = req.headers.authorization;
      const r = {
        method: req.method ?? 'GET',
        path: url.pathname,
        query: url.searchParams,
        bearer: auth?.startsWith('Bearer ') ? auth.slice(7) : null,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      fake.requests.push(`${r.method} ${r.path}`);
      const h = routes.get(`${r.method} ${r.path}`);
      if (!h) return json(res, 404, { message: 'no such route' });
      // Routes added by later features check the token the same way.
      const guarded = !['/login', '/api/user/me', '/api/auth/refresh', '/api/auth/logout', '/api/components/base'].includes(r.path);
      if (guarded && !authorised(r, res)) return;
      Promise.resolve(h(r, res)).catch((e) => json(res, 500, { message: String(e) }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.base = `http://127.0.0.1:${server.address().port}`;
  return fake;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const fake = await startFakeAccount();
  process.stdout.write(`account fake listening at ${fake.base}\n`);
  process.stdin.resume();
  process.stdin.on('end', () => void fake.close().then(() => process.exit(0)));
}
