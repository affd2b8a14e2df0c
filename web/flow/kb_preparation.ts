// The embedding service retrieval nodes need: its status read (a few tries, the first after a
// short wait) and, when asked, prepared: the store opened, the model's download source taken from
// the account's component list, and the model loaded within five minutes. An error that says the
// model file is already there counts as ready only when the service then says so.
import { Logger } from '../pages/runtime/logger';
import type { KbStatus } from '../ai/knowledge/global_service';

const TAG = 'FlowKB';
export const KB_MODEL = 'BAAI/bge-m3';
export const KB_MODEL_TIMEOUT_MS = 300_000;

export type KbServiceStatus = 'ready' | 'initializing' | 'not_initialized';

export interface KbState {
  kbServiceStatus: string;
  kbInitProgress: string;
  kbDeviceType: string;
}

export interface KbPreparationDeps {
  service: {
    init(): Promise<void>;
    loadModel(modelName: string): Promise<unknown>;
    getStatus(): Promise<KbStatus>;
    setMirror(url: string): Promise<void>;
  };
  // The account service's component list ("/api/components/base").
  components(): Promise<unknown>;
  sleep?(ms: number): Promise<void>;
  modelTimeoutMs?: number;
}

export const KB_ERRORS = {
  modelTimeout: '模型加载超时（5分钟），请检查网络连接或稍后重试',
  timeout: '初始化超时，请检查网络连接或稍后重试',
  network: '网络连接失败，请检查网络设置',
  // The data folder is the user's: no administrator is involved here.
  permission: '权限不足，请检查数据目录的读写权限',
  failed: '初始化失败: ',
} as const;

const wait = (deps: KbPreparationDeps, ms: number) => (deps.sleep ?? ((t) => new Promise<void>((r) => setTimeout(r, t))))(ms);
const device = (s: KbStatus | null | undefined) => (s?.device_type === 'GPU' || s?.device_type === 'CPU' ? s.device_type : 'Unknown');
const isReady = (s: KbStatus | null | undefined) => !!s?.model_loaded && !!s?.store_initialized;
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function checkKbStatus(state: KbState, deps: KbPreparationDeps, attempts = 3, delay = 500): Promise<void> {
  await wait(deps, 300);
  for (let i = 1; i <= attempts; i++) {
    try {
      const s = await deps.service.getStatus();
      state.kbDeviceType = device(s);
      state.kbServiceStatus = isReady(s) ? 'ready' : 'not_initialized';
      return;
    } catch (e) {
      Logger.warn(TAG, `读取知识库状态失败（第 ${i} 次）:`, e);
      if (i < attempts) await wait(deps, delay * i);
    }
  }
  state.kbServiceStatus = 'not_initialized';
}

// The first download address of the enabled embedding-model component, if the account knows one.
async function mirrorOf(deps: KbPreparationDeps): Promise<string | null> {
  try {
    const answer = (await deps.components()) as { data?: unknown } | unknown[];
    const list = Array.isArray(answer) ? answer : Array.isArray((answer as { data?: unknown })?.data) ? ((answer as { data: unknown[] }).data) : [];
    const entry = list.find((c) => (c as { componentId?: unknown; enabled?: unknown })?.componentId === 'bge-m3' && (c as { enabled?: unknown }).enabled !== false) as { downloadUrls?: unknown } | undefined;
    let urls = entry?.downloadUrls;
    if (typeof urls === 'string') urls = JSON.parse(urls);
    const first = Array.isArray(urls) ? urls[0] : null;
    return typeof first === 'string' && first ? first : null;
  } catch (e) {
    Logger.warn(TAG, '获取模型下载源失败，使用默认源:', e);
    return null;
  }
}

export async function initializeKbService(state: KbState, deps: KbPreparationDeps): Promise<void> {
  if (state.kbServiceStatus === 'initializing') return;
  const before = await deps.service.getStatus().catch(() => null);
  if (isReady(before)) {
    state.kbDeviceType = device(before);
    state.kbServiceStatus = 'ready';
    return;
  }
  state.kbServiceStatus = 'initializing';
  state.kbInitProgress = '正在核对运行环境...';
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const mirror = await mirrorOf(deps);
    try {
      await deps.service.init();
      state.kbInitProgress = '数据库连接成功，正在加载模型...';
    } catch (e) {
      Logger.warn(TAG, '知识库存储初始化失败:', e);
      state.kbInitProgress = '正在加载 BGE-M3 模型...';
    }
    if (mirror) await deps.service.setMirror(mirror);
    state.kbInitProgress = '正在加载 BGE-M3 模型 (首次需下载，请耐心等待)...';
    const timedOut = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error('__model_timeout__')), deps.modelTimeoutMs ?? KB_MODEL_TIMEOUT_MS)));
    await Promise.race([deps.service.loadModel(KB_MODEL), timedOut]);
    const after = await deps.service.getStatus().catch(() => null);
    state.kbDeviceType = device(after);
    state.kbServiceStatus = 'ready';
    state.kbInitProgress = '';
  } catch (e) {
    const message = messageOf(e);
    if (message === '__model_timeout__') {
      state.kbServiceStatus = 'not_initialized';
      throw new Error(KB_ERRORS.modelTimeout);
    }
    // The model file is there already: ready only if the service now says so.
    if (/Content-Range|already exists/i.test(message)) {
      const now = await deps.service.getStatus().catch(() => null);
      if (isReady(now)) {
        state.kbDeviceType = device(now);
        state.kbServiceStatus = 'ready';
        state.kbInitProgress = '';
        return;
      }
    }
    state.kbServiceStatus = 'not_initialized';
    const lower = message.toLowerCase();
    if (lower.includes('timeout')) throw new Error(KB_ERRORS.timeout);
    if (lower.includes('network') || lower.includes('fetch')) throw new Error(KB_ERRORS.network);
    if (lower.includes('permission')) throw new Error(KB_ERRORS.permission);
    throw new Error(KB_ERRORS.failed + message);
  } finally {
    clearTimeout(timer);
  }
}
