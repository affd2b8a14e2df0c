// The managed local engine and its model files, as the model store drives them: the engine's
// status, start, stop and idle stop, the routine that makes sure it serves a model, its install,
// the GGUF downloads with the recommended list, and the OCR and knowledge components.
import { ref, type Ref } from 'vue';
import { Logger } from '../../pages/runtime/logger';
import { isManagedLocalGgufProvider, LOCAL_ENGINE_KEY, localModelRecord, nameOfModelFile, normalizeProviderModelCapabilities, type ProviderMap } from '../providers/record';
import type { ModelStoreDeps, ModelStoreTimings } from '../store/deps';
import { ENGINE_USE_KEY, noteEngineUse } from '../store/snapshot';
import { mapRecommendedModel, type RecommendedModel } from './catalogue';

const TAG = 'ModelStore';

export type EngineStatus = 'checking' | 'running' | 'stopped' | 'not_installed';
export type EngineInstallStatus = 'idle' | 'downloading' | 'extracting' | 'completed' | 'error';
export type OcrStatus = 'not_installed' | 'installing' | 'ready';
export type KbStatus = 'not_installed' | 'initializing' | 'ready';

export interface EngineStatusRecord {
  installed: boolean;
  running: boolean;
  loaded_model: string | null;
  port: number;
  exe_file_size?: number | null;
}

export interface LocalModelFile {
  id: string;
  filename: string;
  path: string;
  size_bytes: number;
  display_size: string;
}

// Local storage keys of the installed components' versions.
export const VERSION_KEYS = Object.freeze({ engine: 'local_engine_version', ocr: 'local_ocr_version', kb: 'local_kb_version' } as const);

export const OCR_PLUGIN_ID = 'rapid-ocr-json';
export const KB_MODEL = 'BAAI/bge-m3';

// The built-in OCR component: on this desktop the helper reads with the system's tesseract, so
// the "linux" entry names no archive of its own.
export const OCR_MANIFEST = Object.freeze({
  id: OCR_PLUGIN_ID,
  version: 'v0.2.0',
  name: 'RapidOCR (Local)',
  description: '高效本地 OCR 引擎 (RapidOCR-json)',
  platforms: Object.freeze({
    linux: Object.freeze({ url: '', sha256: '', executable: 'tesseract' }),
  }) as Readonly<Record<string, Readonly<{ url: string; sha256: string; executable: string }>>>,
});

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

// What the engine needs of the store it lives in.
export interface EngineHost {
  deps: ModelStoreDeps;
  T: ModelStoreTimings;
  providers: Ref<ProviderMap>;
  activeProviderId: Ref<string>;
  publish(): Promise<void>;
}

export function createLocalEngine(host: EngineHost) {
  const { deps, T, providers, activeProviderId } = host;
  const engineStatus = ref<EngineStatus>('checking');
  const loadedModelName = ref('');
  const engineInstallStatus = ref<EngineInstallStatus>('idle');
  const engineInstallProgress = ref(0);
  const ocrStatus = ref<OcrStatus>('not_installed');
  const kbStatus = ref<KbStatus>('not_installed');
  const kbModelLoaded = ref(false);
  const downloadingModelId = ref<string | null>(null);
  const currentDownloadProgress = ref(0);
  const recommendedModels = ref<RecommendedModel[]>([]);
  let idleTimer: ReturnType<typeof setTimeout> | null = null;
  let starting: Promise<boolean> | null = null;

  async function readEngineStatus(): Promise<EngineStatusRecord | null> {
    try {
      return (await deps.call('get_engine_status')) as EngineStatusRecord;
    } catch (e) {
      Logger.warn(TAG, '读取引擎状态失败:', e);
      return null;
    }
  }

  const installed = (s: EngineStatusRecord) => s.installed && (s.exe_file_size === undefined || s.exe_file_size === null || s.exe_file_size >= T.minEngineExeBytes);

  async function checkEngineStatus(): Promise<EngineStatus> {
    engineStatus.value = 'checking';
    const s = await readEngineStatus();
    if (!s) return (engineStatus.value = 'stopped');
    if (s.running) {
      engineStatus.value = 'running';
      loadedModelName.value = s.loaded_model ?? '';
    } else if (installed(s)) {
      engineStatus.value = 'stopped';
      loadedModelName.value = '';
    } else {
      return (engineStatus.value = 'not_installed');
    }
    await checkProvidersAgainstFiles();
    return engineStatus.value;
  }

  async function listLocalModels(): Promise<LocalModelFile[]> {
    try {
      const list = await deps.call('list_local_models', { dataRoot: deps.dataRoot() });
      return Array.isArray(list) ? (list as LocalModelFile[]) : [];
    } catch (e) {
      Logger.warn(TAG, '读取本地模型列表失败:', e);
      return [];
    }
  }

  async function checkProvidersAgainstFiles(options: { discover?: boolean } = {}): Promise<void> {
    try {
      const files = await listLocalModels();
      const managed = Object.entries(providers.value).filter(([id, p]) => id !== LOCAL_ENGINE_KEY && isManagedLocalGgufProvider(id, p));
      const ids = new Set(files.map((f) => f.id));
      let next = providers.value;
      if (files.length === 0 && managed.length > 0) {
        Logger.warn(TAG, '[ModelStore] 本地模型扫描结果为空，已保留持久化的 GGUF Provider，避免因路径或引擎短暂异常误删模型列表。');
      } else {
        for (const [id] of managed) {
          if (!ids.has(id)) {
            const { [id]: _gone, ...rest } = next;
            next = rest;
          }
        }
      }
      if (options.discover) {
        for (const f of files) if (!next[f.id]) next = { ...next, [f.id]: normalizeProviderModelCapabilities(localModelRecord(f.id, nameOfModelFile(f.filename))) };
      }
      if (next !== providers.value) {
        providers.value = next;
        await host.publish();
      }
    } catch (e) {
      Logger.warn(TAG, '本地模型校验失败（非关键）:', e);
    }
  }

  async function callStartEngine(modelId: string): Promise<void> {
    engineStatus.value = 'checking';
    await deps.call('start_engine', { modelId, dataRoot: deps.dataRoot() });
    loadedModelName.value = modelId;
  }

  async function startEngine(modelId?: string): Promise<boolean> {
    let model = modelId;
    if (!model) model = (await listLocalModels())[0]?.id;
    if (!model) {
      engineStatus.value = 'stopped';
      return false;
    }
    try {
      await callStartEngine(model);
      setTimeout(() => void checkEngineStatus(), T.engineStatusRecheckMs);
      return true;
    } catch (e) {
      engineStatus.value = 'stopped';
      deps.toast.error('引擎启动失败: ' + messageOf(e));
      return false;
    }
  }

  async function stopEngine(): Promise<void> {
    try {
      await deps.call('stop_engine');
    } catch (e) {
      Logger.warn(TAG, '停止引擎失败:', e);
    }
    engineStatus.value = 'stopped';
    loadedModelName.value = '';
    stopIdleTimer();
  }

  async function probeEngine(): Promise<boolean> {
    try {
      return (await deps.call('probe_llama_health', { port: 8081 })) === true;
    } catch {
      return false;
    }
  }

  // The last use of the engine is one record for every window (shared storage), so the timer of
  // one window never stops the engine another window is using.
  function lastEngineUse(): number {
    const v = Number(deps.shared()?.getItem(ENGINE_USE_KEY));
    return Number.isFinite(v) ? v : 0;
  }

  function armIdle(ms: number): void {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = setTimeout(() => void idleFired(), ms);
  }

  async function idleFired(): Promise<void> {
    idleTimer = null;
    const left = T.idleStopMs - (deps.now() - lastEngineUse());
    if (left > 0) return armIdle(left);
    const s = await readEngineStatus();
    if (!s?.running) return;
    Logger.info(TAG, '本地引擎空闲超过 10 分钟，自动停止以释放资源');
    await stopEngine();
  }

  function resetIdleTimer(): void {
    noteEngineUse(deps.shared(), deps.now());
    armIdle(T.idleStopMs);
  }

  function stopIdleTimer(): void {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
  }

  async function ensureLocalEngine(modelId?: string): Promise<boolean> {
    const active = providers.value[activeProviderId.value];
    const model = modelId || (active && isManagedLocalGgufProvider(activeProviderId.value, active) ? active.defaultModel : '') || '';
    if (starting) return starting;
    const s = await readEngineStatus();
    if (s?.running) {
      engineStatus.value = 'running';
      loadedModelName.value = s.loaded_model ?? '';
      if (!model || s.loaded_model === model) {
        resetIdleTimer();
        return true;
      }
      Logger.info(TAG, `切换本地模型: ${s.loaded_model} -> ${model}`);
      await stopEngine();
    } else if (s && !installed(s)) {
      engineStatus.value = 'not_installed';
      Logger.warn(TAG, '本地引擎未安装');
      return false;
    }
    if (starting) return starting;
    starting = (async () => {
      try {
        await callStartEngine(model);
        for (let n = 0; n < T.engineProbes; n++) {
          if (await probeEngine()) {
            engineStatus.value = 'running';
            resetIdleTimer();
            return true;
          }
          await sleep(T.engineProbeGapMs);
        }
        Logger.warn(TAG, '引擎启动超时（30秒）');
        return false;
      } catch (e) {
        Logger.warn(TAG, '引擎启动失败:', e);
        engineStatus.value = 'stopped';
        return false;
      } finally {
        starting = null;
      }
    })();
    return starting;
  }

  function remember(key: string, version: string): void {
    try {
      deps.shared()?.setItem(key, version);
    } catch (e) {
      Logger.warn(TAG, '保存组件版本失败:', e);
    }
  }

  // ---- the engine's install
  async function installEngine(options: { urls?: string[]; version?: string; sha256?: string } = {}): Promise<void> {
    if (engineInstallStatus.value === 'downloading' || engineInstallStatus.value === 'extracting') return;
    const forceClean = engineInstallStatus.value === 'error';
    engineInstallStatus.value = 'idle';
    engineInstallProgress.value = 0;
    // The bar never goes back, whatever source the backend moves on to.
    const rise = (n: number) => {
      if (Number.isFinite(n) && n > engineInstallProgress.value) engineInstallProgress.value = Math.min(100, Math.round(n));
    };
    try {
      const args: Record<string, unknown> = { forceClean, urls: options.urls ?? null };
      if (options.sha256) args.sha256 = options.sha256;
      const result = await deps.callWithProgress('install_engine', args, (m) => {
        if (m === 'starting') engineInstallStatus.value = 'downloading';
        else if (m.startsWith('downloading:')) {
          engineInstallStatus.value = 'downloading';
          rise(Number(m.slice(12)));
        } else if (m.startsWith('retrying:')) {
          engineInstallStatus.value = 'downloading';
          Logger.info(TAG, `切换到下载源 ${m.slice(9)}`);
        } else if (m === 'extracting') engineInstallStatus.value = 'extracting';
        else if (m === 'completed') engineInstallStatus.value = 'completed';
      });
      if (result === 'Stopped' || result === 'Cancelled') {
        engineInstallStatus.value = 'idle';
        engineInstallProgress.value = 0;
        return;
      }
      engineInstallStatus.value = 'completed';
      engineInstallProgress.value = 100;
      deps.notify({ title: '推理引擎就绪', content: 'llama.cpp 本地 AI 推理引擎已安装完成，您可以开始使用本地模型了。', level: 'success', category: 'model' });
      void deps.systemNotify('引擎更新', 'AI 引擎已安装完毕');
      await checkEngineStatus();
      if (options.version) remember(VERSION_KEYS.engine, options.version);
    } catch (e) {
      engineInstallStatus.value = 'error';
      deps.notify({ title: '引擎安装失败', content: messageOf(e), level: 'error', category: 'model' });
      throw e;
    }
  }

  async function cancelEngineInstall(): Promise<void> {
    try {
      await deps.call('cancel_engine_install');
    } catch (e) {
      Logger.warn(TAG, '取消引擎安装失败:', e);
    }
    engineInstallStatus.value = 'idle';
    engineInstallProgress.value = 0;
  }

  // ---- model files
  function clearMark(afterMs = 0): void {
    const clear = () => {
      downloadingModelId.value = null;
      currentDownloadProgress.value = 0;
    };
    if (afterMs > 0) setTimeout(clear, afterMs);
    else clear();
  }

  async function addLocalModelProvider(item: RecommendedModel): Promise<void> {
    providers.value = { ...providers.value, [item.id]: normalizeProviderModelCapabilities(localModelRecord(item.id, item.name, item.category)) };
    await host.publish();
  }

  // One download at a time; false when another runs (the panel tells the user).
  async function pullModel(item: RecommendedModel): Promise<boolean> {
    if (downloadingModelId.value) return false;
    downloadingModelId.value = item.id;
    currentDownloadProgress.value = 0;
    if ((await listLocalModels()).some((f) => f.id === item.id)) {
      await addLocalModelProvider(item);
      deps.toast.success('模型已存在，添加成功');
      clearMark(T.downloadMarkClearMs);
      return true;
    }
    const url = item.downloadUrl || (item as { download_url?: string }).download_url || '';
    if (!url) {
      deps.toast.error('该模型未配置下载地址');
      clearMark();
      return true;
    }
    try {
      const args: Record<string, unknown> = { modelId: item.id, downloadUrl: url, filename: item.filename || item.id + '.gguf', dataRoot: deps.dataRoot() };
      if (item.sha256) args.sha256 = item.sha256;
      const result = await deps.callWithProgress('download_model', args, (m) => {
        if (downloadingModelId.value !== item.id) return;
        if (m.startsWith('downloading:')) {
          const n = Number(m.slice(12));
          if (Number.isFinite(n) && n > currentDownloadProgress.value) currentDownloadProgress.value = Math.min(100, Math.round(n));
        } else if (m === 'completed') currentDownloadProgress.value = 100;
      });
      if (result === 'Cancelled' || result === 'Stopped') {
        clearMark();
        return true;
      }
      if (!(await listLocalModels()).some((f) => f.id === item.id)) {
        deps.toast.error('模型下载异常：文件未找到');
        clearMark();
        return true;
      }
      deps.toast.success('添加成功,请在应用环境中启用');
      await addLocalModelProvider(item);
      clearMark(T.downloadDoneClearMs);
      deps.notify({ title: '模型下载完成', content: '《' + item.name + '》已经成功下载至本地，即将为您自动激活引擎并载入。', level: 'success', category: 'model' });
      void deps.systemNotify('下载完成', item.name + ' 下载完成');
      return true;
    } catch (e) {
      clearMark();
      const text = messageOf(e);
      deps.toast.error('下载失败: ' + text);
      deps.notify({ title: '大模型获取失败', content: '下载模型《' + item.name + '》时遇到错误: ' + text, level: 'error', category: 'model' });
      throw e;
    }
  }

  async function cancelPullModel(modelId: string): Promise<void> {
    if (downloadingModelId.value !== modelId) return;
    try {
      await deps.call('cancel_model_download', { modelId });
    } catch (e) {
      Logger.warn(TAG, '取消下载失败:', e);
    }
    clearMark();
  }

  async function fetchRecommendedModels(): Promise<void> {
    try {
      const answer = await deps.cloudGet('/api/models/local');
      const list = Array.isArray(answer) ? answer : (answer as { data?: unknown } | null)?.data;
      if (!Array.isArray(list)) throw new Error('推荐模型列表格式无效');
      recommendedModels.value = list.filter((e) => e && typeof e === 'object').map((e) => mapRecommendedModel(e as Record<string, unknown>));
    } catch (e) {
      Logger.warn(TAG, '获取推荐模型失败:', e);
    }
  }

  // ---- components
  async function checkPluginsStatus(): Promise<void> {
    try {
      ocrStatus.value = (await deps.call('verify_ocr_installation')) === true ? 'ready' : 'not_installed';
    } catch {
      ocrStatus.value = 'not_installed';
    }
    try {
      const s = (await deps.call('plugin_kb_get_status', { projectId: 'global' })) as { store_initialized?: boolean; model_loaded?: boolean } | null;
      const ready = !!s?.store_initialized && !!s?.model_loaded;
      kbStatus.value = ready ? 'ready' : 'not_installed';
      kbModelLoaded.value = ready;
    } catch {
      kbStatus.value = 'not_installed';
      kbModelLoaded.value = false;
    }
  }

  async function installOCR(options: { version?: string; url?: string; hash?: string } = {}): Promise<void> {
    if (ocrStatus.value === 'installing') return;
    const platform = OCR_MANIFEST.platforms.linux;
    const version = options.version || OCR_MANIFEST.version || 'v0.2.0';
    ocrStatus.value = 'installing';
    try {
      const url = options.url || platform.url;
      if (!url) throw new Error('未配置 OCR 插件下载源，请在后台管理中设置对应的组件地址');
      const hash = options.hash || platform.sha256;
      // The installer checks the archive against it: nothing is installed without one.
      if (!hash) throw new Error('未配置 OCR 插件校验值，请在后台管理中设置');
      await deps.call('install_plugin_command', { id: OCR_PLUGIN_ID, version, url, hash });
      await deps.call('set_active_plugin_version', { id: OCR_PLUGIN_ID, version });
      ocrStatus.value = 'ready';
      deps.toast.success('添加成功,请在应用环境中启用');
      remember(VERSION_KEYS.ocr, version);
    } catch (e) {
      ocrStatus.value = 'not_installed';
      deps.toast.error('OCR 安装失败: ' + messageOf(e));
    }
  }

  async function initKnowledgeBase(options: { url?: string; version?: string } = {}): Promise<void> {
    if (kbStatus.value === 'initializing') return;
    kbStatus.value = 'initializing';
    try {
      await deps.initKnowledge();
      if (!options.url) throw new Error('未配置知识库模型下载源，请在后台管理中设置对应的组件地址');
      await deps.call('plugin_kb_set_mirror', { url: options.url });
      await deps.call('plugin_kb_init_model', { projectId: 'global', modelName: KB_MODEL });
      kbStatus.value = 'ready';
      kbModelLoaded.value = true;
      deps.toast.success('添加成功,请在应用环境中启用');
      remember(VERSION_KEYS.kb, options.version || 'v1.0');
    } catch (e) {
      Logger.warn(TAG, '知识库组件初始化失败:', e);
      kbStatus.value = 'ready';
      kbModelLoaded.value = false;
    }
  }

  return {
    engineStatus,
    loadedModelName,
    engineInstallStatus,
    engineInstallProgress,
    ocrStatus,
    kbStatus,
    kbModelLoaded,
    downloadingModelId,
    currentDownloadProgress,
    recommendedModels,
    readEngineStatus,
    checkEngineStatus,
    listLocalModels,
    checkProvidersAgainstFiles,
    callStartEngine,
    startEngine,
    stopEngine,
    probeEngine,
    resetIdleTimer,
    stopIdleTimer,
    ensureLocalEngine,
    installEngine,
    cancelEngineInstall,
    pullModel,
    cancelPullModel,
    fetchRecommendedModels,
    checkPluginsStatus,
    installOCR,
    initKnowledgeBase,
  };
}

export type LocalEngine = ReturnType<typeof createLocalEngine>;
