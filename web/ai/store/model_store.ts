// The model store (store "model-store"): the providers, the active provider, the model list every
// picker shows and the official models, one copy per window. Only the main window publishes: to the
// native side (which tells every window), to the local gateway and to the user's settings. The same
// store drives the managed local engine and its model files.
import { defineStore } from 'pinia';
import { computed, ref, toRaw } from 'vue';
import { Logger } from '../../pages/runtime/logger';
import {
  buildProviderConfig,
  classifyModelProvider,
  isLocalRuntimeProvider,
  isManagedLocalGgufProvider,
  keyInClearWarning,
  LOCAL_ENGINE_KEY,
  normalizeProviderModelCapabilities,
  OFFICIAL_KEY,
  OFFICIAL_PREFIX,
  officialModelId,
  officialRecord,
  type OfficialModel,
  type ProviderMap,
  type ProviderRecord,
} from '../providers/record';
import type { CatalogueEntry } from '../model_selection';
import { defaultModelStoreDeps, MODEL_STORE_TIMINGS, type ModelStoreDeps, type ModelStoreTimings } from './deps';
import { sameSnapshot } from './snapshot';
import { createLocalEngine } from '../engine/local_engine';

const TAG = 'ModelStore';

export type { EngineStatus, EngineStatusRecord, LocalModelFile } from '../engine/local_engine';

// A deep copy of JSON data, also of reactive data (which structuredClone refuses).
const plainCopy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

// The store's hook over the parts the page gives (the defaults for the rest). Parts are called
// when needed, so a page's parts may reach what it makes after the hook.
export function defineModelStore(parts: Partial<ModelStoreDeps> = {}, timings: Partial<ModelStoreTimings> = {}) {
  const deps: ModelStoreDeps = { ...defaultModelStoreDeps(), ...parts };
  const T: ModelStoreTimings = { ...MODEL_STORE_TIMINGS, ...timings };
  return defineStore('model-store', () => modelStoreSetup(deps, T));
}

function modelStoreSetup(deps: ModelStoreDeps, T: ModelStoreTimings) {
  // ---- provider side
  const activeProviderId = ref('');
  const providers = ref<ProviderMap>({});
  const activeTab = ref('home');
  const activationStatus = ref('');
  const providerStateReady = ref(false);
  const temperature = ref(0.7);
  const maxTokens = ref(4096);
  const webSearch = ref(false);

  const officialModels = ref<OfficialModel[]>([]);
  const isLoading = ref(false);
  let officialLoadedAt = 0;
  let lastOfficialFailure = 0;

  let applying = false;
  let readyWaiters: (() => void)[] = [];
  let lastSync = 0;
  let started: Promise<void> | null = null;

  // The local engine and its model files, over this store's providers.
  const engine = createLocalEngine({ deps, T, providers, activeProviderId, publish: () => publishProviderSnapshot() });
  const { engineStatus, loadedModelName, readEngineStatus, probeEngine, callStartEngine, stopEngine, resetIdleTimer, checkProvidersAgainstFiles } = engine;

  const activeProvider = computed<ProviderRecord>(() => {
    const map = providers.value;
    return (
      map[activeProviderId.value] ??
      Object.values(map)[0] ?? { name: '未配置', apiKey: '', baseUrl: '', defaultModel: '', supportedModels: [], features: {} }
    );
  });
  const availableModels = computed(() => activeProvider.value.supportedModels ?? []);
  const allModels = computed<CatalogueEntry[]>(() => {
    const out: CatalogueEntry[] = [];
    for (const [providerId, p] of Object.entries(providers.value)) {
      const local = isLocalRuntimeProvider(providerId, p);
      for (const id of p.supportedModels ?? []) {
        const caps = p.modelCapabilities?.[id];
        out.push({
          id,
          name: id,
          providerId,
          providerName: p.name,
          isLocal: local,
          capabilities: caps ? caps.split(',').map((s) => s.trim()).filter(Boolean) : ['chat'],
        });
      }
    }
    return out;
  });
  const officialModelCount = computed(() => officialModels.value.length);

  function markReady(): void {
    providerStateReady.value = true;
    const w = readyWaiters;
    readyWaiters = [];
    w.forEach((r) => r());
  }

  function waitForProviderReady(): Promise<void> {
    if (providerStateReady.value) return Promise.resolve();
    return new Promise((r) => readyWaiters.push(r));
  }

  function normalizeMap(map: unknown): ProviderMap {
    const out: ProviderMap = {};
    if (!map || typeof map !== 'object' || Array.isArray(map)) return out;
    for (const [id, rec] of Object.entries(map as Record<string, unknown>)) {
      if (rec && typeof rec === 'object' && !Array.isArray(rec)) out[id] = normalizeProviderModelCapabilities(rec as ProviderRecord);
    }
    return out;
  }

  // A snapshot from the native side or another window: taken unless it equals what is held.
  function applySnapshot(payload: unknown): boolean {
    if (!payload || typeof payload !== 'object') return false;
    const p = payload as { providers?: unknown; activeProviderId?: unknown };
    const next = normalizeMap(p.providers);
    const active = typeof p.activeProviderId === 'string' && p.activeProviderId ? p.activeProviderId : activeProviderId.value;
    if (active === activeProviderId.value && sameSnapshot(next, toRaw(providers.value))) return false;
    applying = true;
    try {
      providers.value = next;
      activeProviderId.value = active;
      markReady();
    } finally {
      applying = false;
    }
    return true;
  }

  // Loads the native state and follows the broadcasts; every window runs it once.
  function start(): Promise<void> {
    started ??= (async () => {
      try {
        const state = (await deps.call('plugin_model_get_providers')) as { providers?: unknown; activeProviderId?: unknown } | null;
        const map = state?.providers;
        if (map && typeof map === 'object' && Object.keys(map).length > 0) applySnapshot(state);
      } catch (e) {
        Logger.warn(TAG, '读取原生 Provider 状态失败:', e);
      }
      markReady();
      try {
        await deps.listen('model-providers-changed', (payload) => void applySnapshot(payload));
      } catch (e) {
        Logger.warn(TAG, '监听 model-providers-changed 失败:', e);
      }
    })();
    return started;
  }

  function isMain(): boolean {
    try {
      return deps.label() === 'main';
    } catch {
      return false;
    }
  }

  async function publishProviderSnapshot(options: { persist?: boolean } = {}): Promise<void> {
    if (applying) return;
    if (!isMain()) {
      Logger.info(TAG, '非主窗口，跳过发布 Provider 快照');
      return;
    }
    try {
      await deps.call('plugin_model_update_providers', { providers: plainCopy(providers.value), activeProviderId: activeProviderId.value });
    } catch (e) {
      Logger.warn(TAG, '同步 Provider 到原生端失败:', e);
    }
    await syncProviderToServer();
    markReady();
    if (options.persist !== false) {
      deps.saveLater();
      deps.pushCloudLater();
    }
  }

  // Saved at once, then pushed to the account service (the push itself tries at most twice).
  async function explicitSave(operation: string): Promise<void> {
    try {
      if (!(await deps.saveNow())) Logger.warn(TAG, `${operation}: 本地保存失败`);
    } catch (e) {
      Logger.warn(TAG, `${operation}: 本地保存失败:`, e);
    }
    try {
      if (!(await deps.pushCloud())) Logger.warn(TAG, `${operation}: 云端同步失败`);
    } catch (e) {
      Logger.warn(TAG, `${operation}: 云端同步失败:`, e);
    }
  }

  async function keyFor(record: ProviderRecord): Promise<string> {
    if (record.apiKey !== OFFICIAL_KEY) return record.apiKey ?? '';
    return (await deps.accessToken()) ?? record.apiKey;
  }

  async function syncProviderToServer(): Promise<void> {
    const p = activeProvider.value;
    const base = (p.baseUrl ?? '').replace(/\/$/, '');
    const body = JSON.stringify({ api_endpoint: base ? base + '/chat/completions' : '', api_key: await keyFor(p), model: p.defaultModel ?? '' });
    try {
      const r = await deps.postGateway('/api/config/set_ai_provider', body);
      if (!r.ok) Logger.warn(TAG, '同步 AI Provider 到 chat_server 失败:', r.status);
    } catch (e) {
      Logger.warn(TAG, '同步 AI Provider 到 chat_server 失败:', e);
    }
  }

  function warnIfKeyInClear(record: ProviderRecord): void {
    const warning = keyInClearWarning(record);
    if (warning) Logger.warn(TAG, warning, record.baseUrl);
  }

  async function addProvider(id: string, record: ProviderRecord): Promise<void> {
    warnIfKeyInClear(record);
    providers.value = { ...providers.value, [id]: normalizeProviderModelCapabilities(record) };
    await publishProviderSnapshot();
    await explicitSave('addProvider');
  }

  async function updateProviderConfig(id: string, patch: Partial<ProviderRecord>): Promise<void> {
    const old = providers.value[id];
    if (!old) return;
    const merged = normalizeProviderModelCapabilities({ ...old, ...patch } as ProviderRecord);
    warnIfKeyInClear(merged);
    providers.value = { ...providers.value, [id]: merged };
    await publishProviderSnapshot();
    await explicitSave('updateProviderConfig');
  }

  async function deleteProvider(id: string): Promise<boolean> {
    if (id === LOCAL_ENGINE_KEY) {
      Logger.warn(TAG, '内置本地引擎 Provider 不可删除');
      return false;
    }
    const record = providers.value[id];
    if (!record) return false;
    const { [id]: _gone, ...rest } = providers.value;
    providers.value = rest;
    if (activeProviderId.value === id) activeProviderId.value = Object.keys(rest)[0] ?? '';
    if (isManagedLocalGgufProvider(id, record)) {
      const model = record.defaultModel || id;
      activationStatus.value = '正在物理删除: ' + model + '...';
      try {
        // The engine holds the file it serves: it stops first, else the file would stay.
        if ((await readEngineStatus())?.loaded_model === model) await stopEngine();
        await deps.call('delete_local_model', { modelId: model, dataRoot: deps.dataRoot() });
      } catch (e) {
        Logger.warn(TAG, '删除模型文件失败:', e);
      }
      activationStatus.value = '';
    }
    await publishProviderSnapshot();
    deps.toast.success('已成功移除模型');
    await explicitSave('deleteProvider');
    return true;
  }

  function resetToDefaults(): void {
    activeProviderId.value = '';
    providers.value = {};
  }

  function resetForUserSwitch(): void {
    try {
      deps.shared()?.removeItem('model-store');
    } catch {
      // Nothing stored.
    }
    applying = true;
    try {
      providers.value = {};
      activeProviderId.value = '';
      activeTab.value = 'home';
      providerStateReady.value = false;
    } finally {
      applying = false;
    }
  }

  async function probeRemote(url: string): Promise<boolean> {
    for (let n = 1; n <= T.probeAttempts; n++) {
      if (n > 1) activationStatus.value = `连接尝试 (${n}/${T.probeAttempts})...`;
      try {
        if ((await deps.call('probe_url', { url })) === true) return true;
      } catch {
        // counted as a failed attempt
      }
      if (n < T.probeAttempts) await sleep(T.probeGapMs);
    }
    return false;
  }

  async function activateManaged(id: string, record: ProviderRecord): Promise<void> {
    const model = record.defaultModel;
    if (!model) throw new Error('本地模型缺少默认模型 ID');
    const status = await readEngineStatus();
    if (status?.running && status.loaded_model === model) {
      activationStatus.value = '本地引擎已就绪，正在连接模型...';
      if (!(await probeEngine())) throw new Error('本地引擎模型尚未就绪');
      engineStatus.value = 'running';
      loadedModelName.value = model;
      return;
    }
    if (status?.running) await stopEngine();
    await callStartEngine(model);
    activationStatus.value = '引擎启动中，等待模型加载...';
    for (let n = 1; n <= T.engineProbes; n++) {
      await sleep(T.engineProbeGapMs);
      if (await probeEngine()) {
        engineStatus.value = 'running';
        loadedModelName.value = model;
        resetIdleTimer();
        return;
      }
      activationStatus.value = `模型加载中 (${n}/${T.engineProbes})...`;
    }
    void id;
    throw new Error('本地引擎模型加载超时，请检查模型文件和引擎状态');
  }

  async function setActiveProvider(id: string): Promise<boolean> {
    const record = providers.value[id];
    if (!record) {
      Logger.warn(TAG, '未知的 Provider:', id);
      return false;
    }
    const kind = classifyModelProvider(id, record);
    activationStatus.value = kind === 'managed-gguf' ? '正在启动本地推理引擎...' : '正在检测模型服务连接...';
    try {
      if (kind === 'managed-gguf') {
        await activateManaged(id, record);
      } else {
        activationStatus.value = kind === 'external-local-api' ? '正在检测本机模型 API...' : '正在检测远端模型 API...';
        if (!(await probeRemote(record.baseUrl))) {
          activationStatus.value = '连接失败';
          throw new Error('无法连接到模型服务地址，连续 3 次探测失败');
        }
        if (kind === 'remote-api') {
          if (!record.apiKey) throw new Error('远端模型 API Key 不能为空');
          if (record.apiKey !== LOCAL_ENGINE_KEY) {
            activationStatus.value = '正在校验 API Key...';
            let answer: unknown;
            try {
              answer = await deps.call('verify_api_key', { baseUrl: record.baseUrl, apiKey: await keyFor(record) });
            } catch {
              answer = 2;
            }
            if (answer === 1) {
              activationStatus.value = 'API Key 校验失败';
              throw new Error('API Key 无效或权限不足 (401/403)');
            }
            if (answer !== 0) {
              activationStatus.value = '连接失败';
              throw new Error('鉴权请求超时或网络异常');
            }
          }
        }
      }
    } catch (e) {
      const text = messageOf(e) || '连接失败';
      // The probes' own status texts stay on screen; other failures show their message.
      if (activationStatus.value !== 'API Key 校验失败' && activationStatus.value !== '连接失败') activationStatus.value = text;
      lastActivationError.value = text;
      deps.toast.error('连接失败');
      return false;
    }
    await sleep(T.settleMs);
    activeProviderId.value = id;
    activationStatus.value = '连接成功';
    lastActivationError.value = '';
    deps.toast.success('切换成功');
    setTimeout(() => {
      if (activeProviderId.value === id && activationStatus.value === '连接成功') activationStatus.value = '';
    }, T.statusClearMs);
    if (kind !== 'managed-gguf' && engineStatus.value === 'running') await stopEngine();
    await publishProviderSnapshot({ persist: false });
    await explicitSave('setActiveProvider');
    return true;
  }
  const lastActivationError = ref('');

  // ---- official models
  async function registerOfficialProviders(list: OfficialModel[]): Promise<void> {
    const next: ProviderMap = {};
    const relay = deps.relayBase();
    const fresh = new Set<string>();
    for (const entry of list) {
      const mid = officialModelId(entry);
      if (!mid) continue;
      fresh.add(OFFICIAL_PREFIX + mid);
      next[OFFICIAL_PREFIX + mid] = normalizeProviderModelCapabilities(officialRecord(entry, relay));
    }
    const kept: ProviderMap = {};
    for (const [id, p] of Object.entries(providers.value)) {
      if (id.startsWith(OFFICIAL_PREFIX) && !fresh.has(id)) Logger.info(TAG, '移除过期官方模型:', id);
      else if (!fresh.has(id)) kept[id] = p;
    }
    providers.value = { ...kept, ...next };
    await publishProviderSnapshot();
  }

  async function setActiveOfficialProvider(entry: OfficialModel): Promise<void> {
    const mid = officialModelId(entry);
    if (!mid) return;
    const id = OFFICIAL_PREFIX + mid;
    providers.value = { ...providers.value, [id]: normalizeProviderModelCapabilities(officialRecord(entry, deps.relayBase())) };
    activeProviderId.value = id;
    deps.toast.success('已切换至官方模型: ' + (entry.name ?? mid));
    if (engineStatus.value === 'running') await stopEngine();
    await publishProviderSnapshot({ persist: false });
    await explicitSave('setActiveOfficialProvider');
  }

  function ensureOfficialProviderPlaceholder(modelId: string): void {
    const id = OFFICIAL_PREFIX + modelId;
    if (!modelId || providers.value[id]) return;
    providers.value = { ...providers.value, [id]: normalizeProviderModelCapabilities(officialRecord({ modelId, name: modelId, type: 'chat' }, deps.relayBase())) };
  }

  const listOf = (v: unknown): OfficialModel[] => {
    const arr = Array.isArray(v) ? v : v && typeof v === 'object' ? ((v as { data?: unknown; models?: unknown }).data ?? (v as { models?: unknown }).models) : null;
    return Array.isArray(arr) ? (arr.filter((e) => e && typeof e === 'object') as OfficialModel[]) : [];
  };

  async function loadOfficialModels(force = false): Promise<void> {
    if (isLoading.value) return;
    const fresh = deps.now() - officialLoadedAt < T.officialMaxAgeMs && lastOfficialFailure <= officialLoadedAt;
    if (!force && officialModels.value.length > 0 && fresh) return;
    isLoading.value = true;
    try {
      let list: OfficialModel[] = [];
      try {
        list = listOf(await deps.call('plugin_model_get_cached_official'));
      } catch (e) {
        Logger.warn(TAG, '读取官方模型缓存失败:', e);
      }
      if (list.length === 0 || force) list = listOf(await deps.cloudGet('/api/models/official'));
      officialModels.value = list;
      officialLoadedAt = deps.now();
      await registerOfficialProviders(list);
    } catch (e) {
      lastOfficialFailure = deps.now();
      Logger.warn(TAG, '加载官方模型失败:', e);
    } finally {
      isLoading.value = false;
    }
  }

  // When the last load of the official list failed (0: none has).
  const officialLoadFailedAt = () => lastOfficialFailure;
  const isOfficialModel = (modelId: string) => officialModels.value.some((e) => officialModelId(e) === modelId);
  const getOfficialModel = (modelId: string) => officialModels.value.find((e) => officialModelId(e) === modelId);

  async function sendOfficialChat(body: unknown): Promise<unknown> {
    const answer = await deps.cloudPost('/api/ai-proxy/chat/completions', body);
    if (answer && typeof answer === 'object' && 'systemUsage' in answer) {
      deps.refreshUser().catch((e) => Logger.warn(TAG, '刷新用户信息失败:', e));
    }
    return answer;
  }

  async function syncProviders(force = false): Promise<void> {
    if (!isMain()) {
      Logger.info(TAG, '非主窗口，跳过 Provider 同步');
      return;
    }
    if (!force && deps.now() - lastSync < T.syncMinGapMs) {
      Logger.info(TAG, 'Provider 同步过于频繁，已跳过');
      return;
    }
    lastSync = deps.now();
    try {
      await loadOfficialModels(true);
    } catch (e) {
      Logger.warn(TAG, '官方模型同步失败:', e);
    }
    await checkProvidersAgainstFiles({ discover: true });
  }

  // The record the AI service sends with: keys stay in memory, the config is built per call.
  const providerConfig = (id: string) => (providers.value[id] ? buildProviderConfig(id, providers.value[id]) : null);

  return {
    activeProviderId,
    providers,
    activeTab,
    activationStatus,
    lastActivationError,
    providerStateReady,
    temperature,
    maxTokens,
    webSearch,
    activeProvider,
    availableModels,
    allModels,
    officialModels,
    isLoading,
    officialModelCount,
    ...engine,
    start,
    waitForProviderReady,
    applySnapshot,
    publishProviderSnapshot,
    syncProviderToServer,
    setActiveProvider,
    setActiveOfficialProvider,
    registerOfficialProviders,
    ensureOfficialProviderPlaceholder,
    addProvider,
    updateProviderConfig,
    deleteProvider,
    resetToDefaults,
    resetForUserSwitch,
    syncProviders,
    loadOfficialModels,
    isOfficialModel,
    getOfficialModel,
    officialLoadFailedAt,
    sendOfficialChat,
    normalizeProviderModelCapabilities,
    providerConfig,
  };
}

export type UseModelStore = ReturnType<typeof defineModelStore>;
export type ModelStore = ReturnType<UseModelStore>;
