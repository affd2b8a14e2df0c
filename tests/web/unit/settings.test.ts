// The settings store against a recording gateway on a loopback port: the machine settings in
// local storage, the data root, the pushes of the root and of the proxy settings, the user's
// gateway key kept in the credential store (made once, by the main window only), and older rows
// holding secrets moved out.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { markRaw } from 'vue';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { memorySecrets, secretNames } from '../../../web/storage/credentials';
import type { SqlDatabase } from '../../../web/storage/db/database';
import { useDBStore } from '../../../web/storage/db';
import { profileService } from '../../../web/storage/profiles/profile_service';
import { KEY_FORM, LOCAL_FIELDS, createGateway, memoryModelHost, type ModelProviderHost, type Settings } from '../../../web/storage/settings';
import { diskFiles, testSettings } from './support/settings';

// The gateway: records each request as it answers it, after the delay a test sets for its body;
// answers with the status a test sets.
let server: Server;
let requests: { path: string; body: unknown }[] = [];
let status = 200;
let delayOf: (body: unknown) => number = () => 0;
let gatewayBase = '';
const gateway = createGateway({ base: () => gatewayBase });
beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const parsed: unknown = JSON.parse(body || 'null');
      setTimeout(() => {
        requests.push({ path: req.url ?? '', body: parsed });
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ status: 'ok', root_dir: 'recorded' }));
      }, delayOf(parsed));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  gatewayBase = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

// Local storage of one origin, kept across "reloads" (new Pinia instances).
function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  };
}

// The user_settings rows of a user database, as the SQL plug-in would keep them.
function rowsDb(rows: Map<string, string>): SqlDatabase {
  return {
    path: 'sqlite:test',
    async execute(query, values = []) {
      if (query.startsWith('INSERT OR REPLACE INTO user_settings')) rows.set(values[0] as string, values[1] as string);
      else if (!query.startsWith('PRAGMA')) throw new Error('unexpected: ' + query);
      return { rowsAffected: 1, lastInsertId: 0 };
    },
    async select<T>(query: string, values: unknown[] = []) {
      if (!query.startsWith('SELECT value FROM user_settings WHERE key')) throw new Error('unexpected: ' + query);
      const v = rows.get(values[0] as string);
      return (v === undefined ? [] : [{ value: v }]) as T;
    },
    close: async () => true,
  };
}

let root = '';
let storage: Storage;
let secrets: ReturnType<typeof memorySecrets>;
let rows: Map<string, string>;
let models: ModelProviderHost;
// The settings of the page last opened.
let settings: Settings;

// A new page of the same origin and user database.
function page() {
  setActivePinia(createPinia());
  useDBStore().db = markRaw(rowsDb(rows));
  settings = testSettings({ files: diskFiles(join(root, 'com.korv.orbitane')), secrets, storage: () => storage, gateway, models });
  return settings.useSettingsStore();
}

beforeEach(() => {
  root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-settings-'));
  storage = memoryStorage();
  secrets = memorySecrets();
  rows = new Map();
  requests = [];
  status = 200;
  delayOf = () => 0;
  models = memoryModelHost();
  profileService.activeUserDataPath.value = null;
});
afterEach(() => rmSync(root, { recursive: true, force: true }));

const pushes = (path: string) => requests.filter((r) => r.path === path).map((r) => r.body);

describe('machine settings', () => {
  it('are kept under "settings" as exactly their nine fields and come back in a new page', async () => {
    const s = page();
    s.closeAction = 'close';
    s.shortcutKite = 'Alt+K';
    s.notifyWecom = 'https://hook.example/w';
    s.proxyApiKey = 'ob-sk-AAAAAAAAAAAAAAAAAAAAAAAA';
    const stored = JSON.parse(storage.getItem('settings')!);
    expect(Object.keys(stored).sort()).toEqual([...LOCAL_FIELDS].sort());
    expect(stored.closeAction).toBe('close');
    const again = page();
    expect(again.closeAction).toBe('close');
    expect(again.shortcutKite).toBe('Alt+K');
    expect(again.proxyApiKey).toBe('');
    expect(again.notifyWecom).toBe('');
  });

  it('take only values of their type from a damaged entry', () => {
    storage.setItem('settings', JSON.stringify({ closeAction: 'explode', autoStart: 'yes', dataRootPath: 7, shortcutKite: 'Alt+Q' }));
    const s = page();
    expect([s.closeAction, s.autoStart, s.dataRootPath, s.shortcutKite]).toEqual(['minimize', true, null, 'Alt+Q']);
    storage.setItem('settings', '{not json');
    expect(page().closeAction).toBe('minimize');
  });
});

describe('data root and gateway pushes', () => {
  it('makes the data root on first start and announces the user folder once a user is open', async () => {
    const s = page();
    await s.ensureDataRootPath();
    const want = join(root, 'com.korv.orbitane', 'orbitane');
    expect(s.dataRootPath).toBe(want);
    expect(existsSync(want)).toBe(true);
    expect(pushes('/api/config/set_root')).toEqual([{ custom_root: want }]);
    // No key yet: the proxy settings wait for the user's.
    expect(pushes('/api/config/set_proxy_config')).toEqual([]);
    profileService.setActiveUserDataPath(want, 'u1');
    await s.ensureDataRootPath({ skipSync: true });
    await s.syncRootToServer();
    expect(pushes('/api/config/set_root')[1]).toEqual({ custom_root: join(want, 'profiles', 'u1') });
  });

  it('keeps a data root made at an earlier start as it is', async () => {
    const want = join(root, 'com.korv.orbitane', 'orbitane');
    mkdirSync(want, { recursive: true });
    writeFileSync(join(want, 'profiles.json'), '{"lastActiveUserId":"u1","profiles":[]}');
    const s = page();
    await s.ensureDataRootPath({ skipSync: true });
    expect(s.dataRootPath).toBe(want);
    expect(readFileSync(join(want, 'profiles.json'), 'utf8')).toBe('{"lastActiveUserId":"u1","profiles":[]}');
  });

  it('pushes left on their way reach the gateway in the order they were made', async () => {
    const s = page();
    const want = join(root, 'com.korv.orbitane', 'orbitane');
    delayOf = (b) => ((b as { custom_root?: string } | null)?.custom_root === want ? 80 : 0);
    await s.ensureDataRootPath({ awaitSync: false });
    expect(s.dataRootPath).toBe(want);
    expect(requests).toEqual([]);
    profileService.setActiveUserDataPath(want, 'u1');
    s.proxyApiKey = 'ob-sk-CCCCCCCCCCCCCCCCCCCCCCCC';
    await Promise.all([s.syncRootToServer(), s.syncProxyConfigToServer()]);
    expect(requests).toEqual([
      { path: '/api/config/set_root', body: { custom_root: want } },
      { path: '/api/config/set_root', body: { custom_root: join(want, 'profiles', 'u1') } },
      { path: '/api/config/set_proxy_config', body: { enabled: true, api_key: 'ob-sk-CCCCCCCCCCCCCCCCCCCCCCCC' } },
    ]);
  });

  it('sends unchanged proxy settings once, again after a refusal, and each change', async () => {
    const s = page();
    s.proxyApiKey = 'ob-sk-AAAAAAAAAAAAAAAAAAAAAAAA';
    await s.syncProxyConfigToServer();
    await s.syncProxyConfigToServer();
    expect(pushes('/api/config/set_proxy_config')).toHaveLength(1);
    await s.setProxyEnabled(false);
    expect(pushes('/api/config/set_proxy_config')[1]).toEqual({ enabled: false, api_key: 'ob-sk-AAAAAAAAAAAAAAAAAAAAAAAA' });
    status = 500;
    await s.setProxyEnabled(true);
    status = 200;
    await s.syncProxyConfigToServer();
    expect(pushes('/api/config/set_proxy_config')).toHaveLength(4);
    await s.syncProxyConfigToServer();
    expect(pushes('/api/config/set_proxy_config')).toHaveLength(4);
    const key = await s.generateProxyApiKey('u1');
    expect(key).toMatch(KEY_FORM);
    expect(await secrets.get(secretNames.proxyApiKey('u1'))).toBe(key);
    expect(pushes('/api/config/set_proxy_config')[4]).toEqual({ enabled: true, api_key: key });
  });

  it('answers a gateway that is not running with a warning only', async () => {
    const s = page();
    const running = gatewayBase;
    gatewayBase = 'http://127.0.0.1:1';
    try {
      await s.syncRootToServer();
      s.proxyApiKey = 'ob-sk-BBBBBBBBBBBBBBBBBBBBBBBB';
      await s.syncProxyConfigToServer();
    } finally {
      gatewayBase = running;
    }
    await s.syncProxyConfigToServer();
    expect(pushes('/api/config/set_proxy_config')).toHaveLength(1);
  });
});

describe('the user gateway key', () => {
  it('is made once per user by the main window, kept out of the rows, and only read by other windows', async () => {
    const main = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: true });
    const key = main.proxyApiKey;
    expect(key).toMatch(KEY_FORM);
    expect(await secrets.get(secretNames.proxyApiKey('u1'))).toBe(key);
    expect(pushes('/api/config/set_proxy_config')).toEqual([{ enabled: true, api_key: key }]);
    main.notifyFeishu = 'https://open.feishu.cn/hook';
    expect(await settings.user.saveUserSettings()).toBe(true);
    expect(rows.get('preferences')).not.toContain(key);
    expect(JSON.parse(rows.get('preferences')!).notifyFeishu).toBe('https://open.feishu.cn/hook');

    // A child window: the same key, nothing generated, nothing pushed.
    const child = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: false });
    expect(child.proxyApiKey).toBe(key);
    expect(child.notifyFeishu).toBe('https://open.feishu.cn/hook');
    // The main window again (a restart): the stored key, pushed once more.
    const restarted = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: true });
    expect(restarted.proxyApiKey).toBe(key);
    expect(pushes('/api/config/set_proxy_config')).toEqual([
      { enabled: true, api_key: key },
      { enabled: true, api_key: key },
    ]);
    // A child window of a user without a key makes none.
    const other = page();
    await settings.user.loadUserSettings('u2', { ownsGateway: false });
    expect(other.proxyApiKey).toBe('');
    expect(secrets.entries.has(secretNames.proxyApiKey('u2'))).toBe(false);
  });

  it('older rows holding the key or provider keys are moved into the credential store', async () => {
    const old = 'ob-sk-OLDOLDOLDOLDOLDOLDOLDOLD';
    rows.set('preferences', JSON.stringify({ notifyChannel: 'feishu', proxyApiKey: old, proxyEnabled: false }));
    rows.set('model_providers', JSON.stringify({ activeProviderId: 'p1', providers: { p1: { name: 'Mine', apiKey: 'sk-provider' }, 'official-x': { apiKey: 'sk-o' } } }));
    const s = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: true });
    expect([s.proxyApiKey, s.notifyChannel, s.proxyEnabled]).toEqual([old, 'feishu', false]);
    expect(await secrets.get(secretNames.proxyApiKey('u1'))).toBe(old);
    expect(await secrets.get(secretNames.providerApiKey('u1', 'p1'))).toBe('sk-provider');
    expect(rows.get('preferences')).not.toContain(old);
    expect(rows.get('model_providers')).not.toContain('sk-');
    expect(Object.keys(models.providers())).toEqual(['p1']);
    expect(models.providers().p1.apiKey).toBe('sk-provider');
    expect(models.activeProviderId()).toBe('p1');
    expect(pushes('/api/config/set_proxy_config')).toEqual([{ enabled: false, api_key: old }]);
    // Saving keeps them out too.
    expect(await settings.user.saveUserSettings()).toBe(true);
    expect(rows.get('model_providers')).not.toContain('sk-');
    expect(rows.get('preferences')).not.toContain(old);
  });

  it('a credential store that refuses keeps the row as it was', async () => {
    const old = 'ob-sk-KEEPKEEPKEEPKEEPKEEPKEEP';
    rows.set('preferences', JSON.stringify({ proxyApiKey: old }));
    secrets.set = async () => {
      throw new Error('locked');
    };
    const s = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: true });
    expect(JSON.parse(rows.get('preferences')!).proxyApiKey).toBe(old);
    expect(s.proxyApiKey).toBe(old);
    // A key that cannot be read is never replaced by a new one.
    secrets.get = async () => {
      throw new Error('locked');
    };
    rows.delete('preferences');
    const again = page();
    await settings.user.loadUserSettings('u1', { ownsGateway: true });
    expect(again.proxyApiKey).toBe('');
    expect(pushes('/api/config/set_proxy_config').map((b) => (b as { api_key: string }).api_key)).toEqual([old]);
  });

  it('a save before the rows were loaded writes no defaults over them, and a failed row is reported', async () => {
    rows.set('preferences', JSON.stringify({ notifyChannel: 'dingtalk' }));
    rows.set('notifications', JSON.stringify([{ id: 1 }]));
    page();
    expect(await settings.user.saveUserSettings()).toBe(true);
    expect(JSON.parse(rows.get('preferences')!)).toEqual({ notifyChannel: 'dingtalk' });
    expect(JSON.parse(rows.get('notifications')!)).toEqual([{ id: 1 }]);
    await settings.user.loadUserSettings('u1', { ownsGateway: false });
    const db = useDBStore().db!;
    db.execute = async () => {
      throw new Error('disk I/O error');
    };
    expect(await settings.user.saveUserSettings()).toBe(false);
  });
});
