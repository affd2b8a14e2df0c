// The model store over a scripted backend: snapshots and publishing, activation with its probes,
// official models, editing, and the local engine's start, switch and idle stop.
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it, vi } from 'vitest';
import {
  defineModelStore,
  ENGINE_USE_KEY,
  modelProviderHost,
  type ModelStoreDeps,
  type ModelStoreTimings,
  type ProviderRecord,
} from '../../../web/ai';

type Handler = (args: Record<string, unknown>, progress: (m: string) => void) => unknown;

class MemoryStorage {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

// The backend a window of the store talks to: every call recorded, each command scripted.
function fakeWorld(label = 'main') {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const posts: { path: string; body: unknown }[] = [];
  const toasts: string[] = [];
  const notes: string[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const saves = { now: 0, later: 0, cloud: 0 };
  const shared = new MemoryStorage();
  let now = 1_000_000;
  // The account service's answers; a test swaps them.
  const cloud = {
    get: async (_path: string): Promise<unknown> => {
      throw new Error('offline');
    },
  };
  const engine = { running: false, model: null as string | null, installed: true, exe: 5_000_000 as number | undefined, healthyAfter: 0, probes: 0, starts: 0 };
  const handlers: Record<string, Handler> = {
    plugin_model_get_providers: () => ({ providers: {}, activeProviderId: '' }),
    plugin_model_update_providers: () => null,
    plugin_model_get_cached_official: () => null,
    probe_url: () => true,
    verify_api_key: () => 0,
    get_engine_status: () => ({ installed: engine.installed, running: engine.running, loaded_model: engine.model, port: 8081, exe_file_size: engine.exe }),
    start_engine: (a) => {
      engine.starts++;
      engine.running = true;
      engine.model = String(a.modelId);
      engine.probes = 0;
      return '引擎已启动';
    },
    stop_engine: () => {
      engine.running = false;
      engine.model = null;
      return '引擎已停止';
    },
    probe_llama_health: () => engine.running && ++engine.probes > engine.healthyAfter,
    list_local_models: () => [],
    delete_local_model: () => '删除成功',
  };
  const deps: Partial<ModelStoreDeps> = {
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args: structuredClone(args) });
      const h = handlers[cmd];
      if (!h) throw new Error('unknown command ' + cmd);
      return h(args, () => {});
    },
    callWithProgress: async (cmd, args, onProgress) => {
      calls.push({ cmd, args: structuredClone(args) });
      const h = handlers[cmd];
      if (!h) throw new Error('unknown command ' + cmd);
      return h(args, onProgress);
    },
    notify: (n) => void notes.push(`${n.level}:${n.title}:${n.content}`),
    systemNotify: async () => {},
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    label: () => label,
    postGateway: async (path, body) => {
      posts.push({ path, body: JSON.parse(body) });
      return { ok: true, status: 200, body: {} };
    },
    toast: { success: (t) => void toasts.push('ok:' + t), error: (t) => void toasts.push('error:' + t) },
    saveNow: async () => (saves.now++, true),
    saveLater: () => void saves.later++,
    pushCloud: async () => (saves.cloud++, true),
    pushCloudLater: () => {},
    accessToken: async () => 'account-token',
    cloudGet: (path) => cloud.get(path),
    relayBase: () => 'https://cloud.test/api/ai-proxy',
    dataRoot: () => '/data',
    shared: () => shared as unknown as Storage,
    now: () => now,
  };
  return {
    calls,
    posts,
    toasts,
    notes,
    listeners,
    saves,
    shared,
    engine,
    handlers,
    deps,
    cloud,
    advance: (ms: number) => void (now += ms),
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
  };
}

const shortWaits: Partial<ModelStoreTimings> = { probeGapMs: 1, settleMs: 1, statusClearMs: 5, engineProbeGapMs: 1, engineStatusRecheckMs: 1, idleStopMs: 60_000 };

function storeIn(world: ReturnType<typeof fakeWorld>, timings: Partial<ModelStoreTimings> = {}) {
  setActivePinia(createPinia());
  return defineModelStore(world.deps, { ...shortWaits, ...timings })();
}

const remote = (over: Partial<ProviderRecord> = {}): ProviderRecord => ({ name: 'Remote', apiKey: 'sk-test', baseUrl: 'https://llm.example.test/v1', defaultModel: 'gpt-4o', ...over });


describe('snapshots', () => {
  it('load the native state, follow broadcasts, ignore identical ones and never send them back', async () => {
    const w = fakeWorld();
    w.handlers.plugin_model_get_providers = () => ({ providers: { a: { name: 'A', apiKey: '', baseUrl: 'http://localhost:1/v1', defaultModel: 'm' } }, activeProviderId: 'a' });
    const s = storeIn(w);
    const ready = s.waitForProviderReady();
    await s.start();
    await ready;
    expect(s.providers.a.supportedModels).toEqual(['m']);
    expect(s.activeProviderId).toBe('a');

    const broadcast = w.listeners.get('model-providers-changed')!;
    broadcast({ providers: { a: { name: 'A', apiKey: '', baseUrl: 'http://localhost:1/v1', defaultModel: 'm' } }, activeProviderId: 'a' });
    expect(s.applySnapshot({ providers: JSON.parse(JSON.stringify(s.providers)), activeProviderId: 'a' })).toBe(false);
    broadcast({ providers: { b: { name: 'B', apiKey: '', baseUrl: '', defaultModel: '' } }, activeProviderId: 'b' });
    expect(Object.keys(s.providers)).toEqual(['b']);
    expect(s.activeProviderId).toBe('b');
    // A snapshot without an active id keeps the current one.
    broadcast({ providers: { b: { name: 'B2' } } });
    expect([s.activeProviderId, s.providers.b.name]).toEqual(['b', 'B2']);
    expect(w.named('plugin_model_update_providers')).toHaveLength(0);
    expect(w.posts).toHaveLength(0);
  });

  it('an edit in the main window is published; one elsewhere stays in that window', async () => {
    const main = fakeWorld('main');
    const s = storeIn(main);
    await s.addProvider('p1', remote());
    const [update] = main.named('plugin_model_update_providers');
    expect(update.args).toMatchObject({ activeProviderId: '', providers: { p1: { name: 'Remote', supportedModels: ['gpt-4o'] } } });
    // The active provider (the first, while none is chosen) reaches the gateway.
    expect(main.posts).toEqual([{ path: '/api/config/set_ai_provider', body: { api_endpoint: 'https://llm.example.test/v1/chat/completions', api_key: 'sk-test', model: 'gpt-4o' } }]);
    expect(main.saves.later).toBe(1);
    expect(main.saves.now).toBe(1);

    const other = fakeWorld('aichat');
    const t = storeIn(other);
    await t.addProvider('p2', remote());
    expect(t.providers.p2).toBeDefined();
    expect(other.named('plugin_model_update_providers')).toHaveLength(0);
    expect(other.posts).toHaveLength(0);
  });

  it('the gateway gets the account token for an official model, nothing for no base', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    await s.setActiveOfficialProvider({ modelId: 'gpt-x', name: 'GPT X', type: 'chat' });
    expect(w.posts.at(-1)!.body).toEqual({ api_endpoint: 'https://cloud.test/api/ai-proxy/chat/completions', api_key: 'account-token', model: 'gpt-x' });
    s.resetToDefaults();
    await s.syncProviderToServer();
    expect(w.posts.at(-1)!.body).toEqual({ api_endpoint: '', api_key: '', model: '' });
  });
});

describe('activation', () => {
  it('keeps the old provider and says why when a probe or the key check fails', async () => {
    type Case = { name: string; record: ProviderRecord; probe?: Handler; verify?: Handler; status: string; error: string; probes: number };
    const cases: Case[] = [
      { name: '401', record: remote(), verify: () => 1, status: 'API Key 校验失败', error: 'API Key 无效或权限不足 (401/403)', probes: 1 },
      { name: 'html or timeout', record: remote(), verify: () => 2, status: '连接失败', error: '鉴权请求超时或网络异常', probes: 1 },
      { name: 'verify throws', record: remote(), verify: () => { throw new Error('x'); }, status: '连接失败', error: '鉴权请求超时或网络异常', probes: 1 },
      { name: 'unreachable', record: remote(), probe: () => false, status: '连接失败', error: '无法连接到模型服务地址，连续 3 次探测失败', probes: 3 },
      { name: 'bad url', record: remote({ baseUrl: 'ht!tp://[bad' }), probe: () => { throw new Error('bad url'); }, status: '连接失败', error: '无法连接到模型服务地址，连续 3 次探测失败', probes: 3 },
      { name: 'no key', record: remote({ apiKey: '' }), status: '远端模型 API Key 不能为空', error: '远端模型 API Key 不能为空', probes: 1 },
    ];
    for (const c of cases) {
      const w = fakeWorld();
      if (c.probe) w.handlers.probe_url = c.probe;
      if (c.verify) w.handlers.verify_api_key = c.verify;
      const s = storeIn(w);
      s.providers = { old: remote({ name: 'Old' }), next: c.record };
      s.activeProviderId = 'old';
      expect(await s.setActiveProvider('next'), c.name).toBe(false);
      expect([s.activeProviderId, s.activationStatus, s.lastActivationError], c.name).toEqual(['old', c.status, c.error]);
      expect(w.named('probe_url'), c.name).toHaveLength(c.probes);
      expect(w.toasts, c.name).toEqual(['error:连接失败']);
      expect(w.named('plugin_model_update_providers'), c.name).toHaveLength(0);
    }
  });

  it('switches after the probes: published, saved, a running engine stopped, the status cleared', async () => {
    const w = fakeWorld();
    w.engine.running = true;
    w.engine.model = 'llama';
    let attempts = 0;
    w.handlers.probe_url = () => ++attempts >= 3;
    const s = storeIn(w);
    s.engineStatus = 'running';
    s.providers = { a: remote({ name: 'A' }), b: remote({ name: 'B', apiKey: 'sk-b' }), lm: remote({ baseUrl: 'http://localhost:1234/v1', apiKey: '' }) };
    s.activeProviderId = 'a';
    expect(await s.setActiveProvider('b')).toBe(true);
    expect(s.activeProviderId).toBe('b');
    expect(w.named('verify_api_key')[0].args).toEqual({ baseUrl: 'https://llm.example.test/v1', apiKey: 'sk-b' });
    expect(w.named('stop_engine')).toHaveLength(1);
    expect(w.named('plugin_model_update_providers').at(-1)!.args.activeProviderId).toBe('b');
    expect(w.toasts).toEqual(['ok:切换成功']);
    expect(s.activationStatus).toBe('连接成功');
    await vi.waitFor(() => expect(s.activationStatus).toBe(''));
    // A local API needs no key check.
    expect(await s.setActiveProvider('lm')).toBe(true);
    expect(w.named('verify_api_key')).toHaveLength(1);
    expect(await s.setActiveProvider('gone')).toBe(false);
  });

  it('a managed model starts the engine and waits for its health, or gives up', async () => {
    const w = fakeWorld();
    w.engine.running = true;
    w.engine.model = 'other';
    w.engine.healthyAfter = 3;
    const s = storeIn(w, { engineProbes: 4 });
    s.providers = { gguf: { name: 'G', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: 'qwen' }, nomodel: { name: 'N', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: '' } };
    expect(await s.setActiveProvider('gguf')).toBe(true);
    expect(w.calls.map((c) => c.cmd).filter((c) => c !== 'get_engine_status')).toEqual(
      expect.arrayContaining(['stop_engine', 'start_engine', 'probe_llama_health']),
    );
    expect(w.named('start_engine')[0].args).toEqual({ modelId: 'qwen', dataRoot: '/data' });
    expect([s.engineStatus, s.loadedModelName]).toEqual(['running', 'qwen']);

    expect(await s.setActiveProvider('nomodel')).toBe(false);
    expect(s.lastActivationError).toBe('本地模型缺少默认模型 ID');

    w.engine.running = false;
    w.engine.healthyAfter = 1000;
    s.activeProviderId = '';
    expect(await s.setActiveProvider('gguf')).toBe(false);
    expect(s.lastActivationError).toBe('本地引擎模型加载超时，请检查模型文件和引擎状态');
    expect(s.activationStatus).toBe('本地引擎模型加载超时，请检查模型文件和引擎状态');
    s.stopIdleTimer();
  });
});

describe('editing and official models', () => {
  it('deleting: the engine entry is refused, the active one hands over, a model file goes too', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    s.providers = {
      'local-engine': { name: 'E', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: 'x' },
      gguf: { name: 'G', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: 'qwen' },
      b: remote(),
    };
    s.activeProviderId = 'gguf';
    // The engine serving the model stops before its file is deleted (it would refuse otherwise).
    w.engine.running = true;
    w.engine.model = 'qwen';
    w.handlers.delete_local_model = () => {
      if (w.engine.model === 'qwen') throw new Error('模型正在使用中');
      return '删除成功';
    };
    expect(await s.deleteProvider('local-engine')).toBe(false);
    expect(s.providers['local-engine']).toBeDefined();
    expect(await s.deleteProvider('gguf')).toBe(true);
    expect(w.named('delete_local_model')[0].args).toEqual({ modelId: 'qwen', dataRoot: '/data' });
    expect([w.engine.running, w.calls.findIndex((c) => c.cmd === 'stop_engine') < w.calls.findIndex((c) => c.cmd === 'delete_local_model')]).toEqual([false, true]);
    expect(s.activeProviderId).toBe('local-engine');
    expect(w.toasts).toEqual(['ok:已成功移除模型']);
    expect(Object.keys(w.named('plugin_model_update_providers').at(-1)!.args.providers as object)).toEqual(['local-engine', 'b']);
  });

  it('official models: stale ones go, choosing one keeps the others, the cache comes before the network', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    s.providers = { 'official-old': remote(), mine: remote() };
    await s.registerOfficialProviders([{ modelId: 'a', name: 'A', type: 'image' }, { id: 'b', name: 'B' }, { name: 'no id' }]);
    expect(Object.keys(s.providers).sort()).toEqual(['mine', 'official-a', 'official-b']);
    expect(s.providers['official-a'].modelCapabilities).toEqual({ a: 'image' });
    await s.setActiveOfficialProvider({ modelId: 'a', name: 'A', type: 'image' });
    expect(Object.keys(s.providers).sort()).toEqual(['mine', 'official-a', 'official-b']);
    expect(w.toasts.at(-1)).toBe('ok:已切换至官方模型: A');
    s.ensureOfficialProviderPlaceholder('c');
    expect(s.providers['official-c'].name).toBe('[官方] c');

    let cloud = 0;
    w.cloud.get = async () => (cloud++, { data: [{ modelId: 'n1', name: 'N1' }] });
    w.handlers.plugin_model_get_cached_official = () => [{ modelId: 'c1', name: 'C1' }];
    await s.loadOfficialModels();
    expect([s.officialModelCount, cloud]).toEqual([1, 0]);
    expect(s.isOfficialModel('c1')).toBe(true);
    await s.loadOfficialModels();
    expect(w.named('plugin_model_get_cached_official')).toHaveLength(1);
    w.advance(1_800_001);
    w.handlers.plugin_model_get_cached_official = () => null;
    await s.loadOfficialModels();
    expect([s.getOfficialModel('n1')?.name, cloud]).toEqual(['N1', 1]);
    // A failed load keeps the list and allows a retry at once.
    w.cloud.get = async () => {
      throw new Error('down');
    };
    await s.loadOfficialModels(true);
    expect(s.officialModelCount).toBe(1);
  });

  it('a pulled provider without a key keeps the key held in memory', () => {
    const s = storeIn(fakeWorld());
    s.providers = { p: remote({ apiKey: 'sk-held' }) };
    const host = modelProviderHost(() => s);
    host.merge({ p: { name: 'Renamed', baseUrl: 'https://llm.example.test/v1', defaultModel: 'gpt-4o' }, q: { name: 'Q', apiKey: 'sk-q' } });
    expect([s.providers.p.name, s.providers.p.apiKey, s.providers.q.apiKey]).toEqual(['Renamed', 'sk-held', 'sk-q']);
    host.setActive('official-zz');
    expect([s.activeProviderId, s.providers['official-zz']?.apiKey]).toEqual(['official-zz', 'uzbkwuhe-dsjiz-aejplcvzgna']);
  });
});

describe('local engine', () => {
  const gguf = (model: string): ProviderRecord => ({ name: model, apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: model });

  it('two ensures at once start the engine once; a request for another model switches it', async () => {
    const w = fakeWorld();
    w.engine.healthyAfter = 2;
    const s = storeIn(w);
    s.providers = { a: gguf('a') };
    s.activeProviderId = 'a';
    expect(await Promise.all([s.ensureLocalEngine(), s.ensureLocalEngine()])).toEqual([true, true]);
    expect(w.engine.starts).toBe(1);
    expect(await s.ensureLocalEngine('a')).toBe(true);
    expect(w.engine.starts).toBe(1);
    expect(await s.ensureLocalEngine('b')).toBe(true);
    expect([w.engine.starts, w.engine.model, w.named('stop_engine').length]).toEqual([2, 'b', 1]);
    s.stopIdleTimer();
  });

  it('an engine missing or smaller than 1 MiB is not installed', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    w.engine.exe = 1_048_575;
    expect(await s.checkEngineStatus()).toBe('not_installed');
    expect(await s.ensureLocalEngine('a')).toBe(false);
    expect(w.engine.starts).toBe(0);
    w.engine.exe = undefined;
    expect(await s.checkEngineStatus()).toBe('stopped');
    w.engine.installed = false;
    expect(await s.checkEngineStatus()).toBe('not_installed');
    // The floor is a setting.
    const small = fakeWorld();
    small.engine.exe = 4096;
    expect(await storeIn(small, { minEngineExeBytes: 4096 }).checkEngineStatus()).toBe('stopped');
  });

  it('a download: the bar only rises, the digest goes along, one at a time, the model becomes a provider', async () => {
    const w = fakeWorld();
    const s = storeIn(w, { downloadDoneClearMs: 1, downloadMarkClearMs: 1 });
    const seen: number[] = [];
    let files: { id: string; filename: string }[] = [];
    w.handlers.list_local_models = () => files;
    let finish!: () => void;
    const held = new Promise<void>((r) => (finish = r));
    w.handlers.download_model = async (_a, progress) => {
      for (const m of ['starting', 'downloading:10', 'downloading:40', 'downloading:25', 'downloading:40.6']) {
        progress(m);
        seen.push(s.currentDownloadProgress);
      }
      await held;
      progress('completed');
      files = [{ id: 'org-tiny', filename: 'org-tiny.gguf' }];
      return '下载完成';
    };
    const digest = 'ab'.repeat(32);
    w.cloud.get = async () => ({ data: [{ modelId: 'org/tiny', name: 'Tiny', sizeBytes: 3 * 1024 * 1024, downloadUrls: '["http://hub.test/tiny.gguf"]', sha256: digest }] });
    await s.fetchRecommendedModels();
    const tiny = s.recommendedModels[0];
    const run = s.pullModel(tiny);
    await vi.waitFor(() => expect(seen).toHaveLength(5));
    expect(seen).toEqual([0, 10, 40, 40, 41]);
    expect(await s.pullModel({ ...tiny, id: 'other' })).toBe(false);
    await s.cancelPullModel('other');
    expect(w.named('cancel_model_download')).toHaveLength(0);
    finish();
    expect(await run).toBe(true);
    expect(w.named('download_model')[0].args).toEqual({ modelId: 'org-tiny', downloadUrl: 'http://hub.test/tiny.gguf', filename: 'org-tiny.gguf', dataRoot: '/data', sha256: digest });
    expect(s.providers['org-tiny']).toMatchObject({ name: 'Tiny', apiKey: 'local-engine', defaultModel: 'org-tiny' });
    expect(w.toasts).toContain('ok:添加成功,请在应用环境中启用');
    expect(w.notes).toContain('success:模型下载完成:《Tiny》已经成功下载至本地，即将为您自动激活引擎并载入。');
    await vi.waitFor(() => expect(s.downloadingModelId).toBe(null));

    // A failed download says so everywhere and frees the slot.
    w.handlers.download_model = () => {
      throw new Error('模型文件校验失败，已删除损坏的文件');
    };
    await expect(s.pullModel({ ...tiny, id: 'bad', name: 'Bad' })).rejects.toThrow('校验失败');
    expect(w.toasts.at(-1)).toBe('error:下载失败: 模型文件校验失败，已删除损坏的文件');
    expect(w.notes.at(-1)).toBe('error:大模型获取失败:下载模型《Bad》时遇到错误: 模型文件校验失败，已删除损坏的文件');
    expect(s.downloadingModelId).toBe(null);
    // A cancelled one leaves no provider.
    w.handlers.download_model = () => 'Cancelled';
    expect(await s.pullModel({ ...tiny, id: 'gone' })).toBe(true);
    expect(s.providers.gone).toBeUndefined();
  });

  it('the recommended list is read leniently', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    w.cloud.get = async () => [
      { modelId: 'a\\b/c', sizeBytes: 2 * 1024 ** 3, downloadUrls: ['', 'http://x/a.gguf'] },
      { name: 'Named', sizeBytes: 'many', downloadUrls: '{not json', type: 'image', icon: 'ph:image', description: '小' },
      'junk',
    ];
    await s.fetchRecommendedModels();
    expect(s.recommendedModels.map((m) => [m.id, m.name, m.size, m.rawSize, m.downloadUrl, m.filename, m.category, m.icon, m.desc])).toEqual([
      ['a-b-c', 'a\\b/c', '2.00 GB', 2 * 1024 ** 3, 'http://x/a.gguf', 'a-b-c.gguf', 'chat', 'ph:cpu', ''],
      ['', 'Named', '未知大小', 0, '', '.gguf', 'image', 'ph:image', '小'],
    ]);
    // A failed fetch keeps the list.
    w.cloud.get = async () => {
      throw new Error('offline');
    };
    await s.fetchRecommendedModels();
    expect(s.recommendedModels).toHaveLength(2);
  });

  it('the engine install: the bar only rises, a failure forces a clean install next time, the version is kept', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    const bars: number[] = [];
    let fail = true;
    w.handlers.install_engine = (_a, progress) => {
      for (const m of ['starting', 'downloading:30', 'retrying:1', 'downloading:5', 'downloading:60']) {
        progress(m);
        bars.push(s.engineInstallProgress);
      }
      if (fail) throw new Error('下载源均不可用');
      progress('extracting');
      expect(s.engineInstallStatus).toBe('extracting');
      return '安装完成';
    };
    await expect(s.installEngine({ urls: ['http://x/e.zip'], version: 'b7' })).rejects.toThrow('下载源均不可用');
    expect(bars).toEqual([0, 30, 30, 30, 60]);
    expect([s.engineInstallStatus, w.notes.at(-1)]).toEqual(['error', 'error:引擎安装失败:下载源均不可用']);
    fail = false;
    await s.installEngine({ urls: ['http://x/e.zip'], version: 'b7', sha256: 'cd'.repeat(32) });
    expect(w.named('install_engine').map((c) => c.args.forceClean)).toEqual([false, true]);
    expect(w.named('install_engine')[1].args.sha256).toBe('cd'.repeat(32));
    expect([s.engineInstallStatus, s.engineInstallProgress, w.shared.getItem('local_engine_version')]).toEqual(['completed', 100, 'b7']);
    expect(w.notes.at(-1)).toBe('success:推理引擎就绪:llama.cpp 本地 AI 推理引擎已安装完成，您可以开始使用本地模型了。');
    // A stopped install goes back to idle.
    w.handlers.install_engine = () => 'Stopped';
    await s.installEngine({});
    expect([s.engineInstallStatus, s.engineInstallProgress]).toEqual(['idle', 0]);
  });

  it('model files: an empty scan keeps the providers, a scan removes the missing and adds the new', async () => {
    const w = fakeWorld();
    const s = storeIn(w);
    s.providers = { a: gguf('a'), b: gguf('b'), c: gguf('c'), r: remote() };
    await s.checkProvidersAgainstFiles();
    expect(Object.keys(s.providers)).toEqual(['a', 'b', 'c', 'r']);
    w.handlers.list_local_models = () => [{ id: 'a', filename: 'a.gguf' }, { id: 'new-model_x', filename: 'new-model_x.gguf' }];
    await s.syncProviders(true);
    expect(Object.keys(s.providers)).toEqual(['a', 'r', 'new-model_x']);
    expect(s.providers['new-model_x'].name).toBe('new model x');
  });

  it('the idle stop waits for the last use of any window', async () => {
    vi.useFakeTimers();
    try {
      const w = fakeWorld();
      const s = storeIn(w, { idleStopMs: 40 });
      w.engine.running = true;
      w.engine.model = 'a';
      s.resetIdleTimer();
      expect(w.shared.getItem(ENGINE_USE_KEY)).toBe(String(1_000_000));
      // Another window used the engine meanwhile: the timer waits for that use to age.
      w.advance(30);
      w.shared.setItem(ENGINE_USE_KEY, String(1_000_030));
      await vi.advanceTimersByTimeAsync(40);
      expect(w.named('stop_engine')).toHaveLength(0);
      w.advance(100);
      await vi.advanceTimersByTimeAsync(40);
      await vi.waitFor(() => expect(w.named('stop_engine')).toHaveLength(1));
      expect(s.engineStatus).toBe('stopped');
    } finally {
      vi.useRealTimers();
    }
  });
});
