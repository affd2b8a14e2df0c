// The model manager's logic over the model store: the counters and status lines, the repair of
// the base components, the connect dialog's checks and record, and the system load line.
import type { ModelStore } from '../../../ai/store/model_store';
import { parseBaseComponents, type BaseComponent } from '../../../ai/engine/catalogue';
import { VERSION_KEYS } from '../../../ai/engine/local_engine';
import { presetByKey, PROVIDER_PRESETS, type ProviderPreset } from '../../../ai/providers/presets';
import { classifyModelProvider, isManagedLocalGgufProvider, keyInClearWarning, LOCAL_ENGINE_KEY, newProviderId, recordFromPreset, type ProviderRecord } from '../../../ai/providers/record';

export const CAPABILITIES = [
  { value: 'chat', label: '文本', icon: 'ph:chat-teardrop-text' },
  { value: 'image', label: '图片', icon: 'ph:image' },
  { value: 'video', label: '视频', icon: 'ph:video-camera' },
  { value: 'audio', label: '语音', icon: 'ph:speaker-high' },
] as const;

export const capabilityLabel = (c: string) => CAPABILITIES.find((x) => x.value === c)?.label ?? c;
export const capabilityIcon = (c: string) => CAPABILITIES.find((x) => x.value === c)?.icon;

export const NO_MAIN_MODEL = '还未设置主力模型，请在下方列表中点击选择。';
export const ONLY_TEXT_AS_MAIN = '只能选择“文本”模型为主力模型';
export const DELETE_TEXT = '确定要删除这个模型配置吗？';
// A managed model's file goes with its record: the dialog says so.
export const DELETE_FILE_TEXT = '确定要删除这个模型配置吗？模型文件将从磁盘上永久删除，无法恢复。';

// The capabilities of a provider's default model (none listed: none known).
export function capabilitiesOf(p: ProviderRecord): string[] {
  const caps = p.modelCapabilities?.[p.defaultModel];
  return caps ? caps.split(',').map((s) => s.trim()).filter(Boolean) : [];
}

export const canChat = (caps: string[]) => caps.includes('chat') || caps.includes('text');

export function cardIcon(p: ProviderRecord): string {
  const caps = capabilitiesOf(p);
  if (canChat(caps)) return 'ph:chat-teardrop-text';
  return (caps[0] && capabilityIcon(caps[0])) || 'ph:cpu';
}

export interface ModelChip {
  id: string;
  text: string;
  title: string;
}

// One chip per model of a provider with more than one.
export function modelChips(p: ProviderRecord): ModelChip[] {
  const models = p.supportedModels ?? [];
  if (models.length <= 1) return [];
  return models.map((id) => {
    const caps = (p.modelCapabilities?.[id] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
    return { id, text: id + ' · ' + caps.map(capabilityLabel).join('/'), title: caps.join(' / ') };
  });
}

export interface ProviderCard {
  id: string;
  record: ProviderRecord;
  kind: ReturnType<typeof classifyModelProvider>;
}

// The cards of the two sections: local (managed files and local APIs) and online (remote APIs).
export function providerCards(store: Pick<ModelStore, 'providers'>): { local: ProviderCard[]; online: ProviderCard[] } {
  const local: ProviderCard[] = [];
  const online: ProviderCard[] = [];
  for (const [id, record] of Object.entries(store.providers)) {
    const kind = classifyModelProvider(id, record);
    if (kind === 'official') continue;
    if (kind === 'remote-api') online.push({ id, record, kind });
    else local.push({ id, record, kind });
  }
  return { local, online };
}

export function counters(store: Pick<ModelStore, 'providers' | 'activeProviderId'>): { main: string; api: number; local: number; configured: boolean } {
  const active = store.providers[store.activeProviderId];
  const configured = !!active && active.name !== '未配置';
  let api = 0;
  let local = 0;
  for (const [id, p] of Object.entries(store.providers)) {
    const kind = classifyModelProvider(id, p);
    if (kind === 'remote-api') api++;
    else if (kind === 'managed-gguf') local += p.supportedModels?.length ?? 0;
    else if (kind === 'external-local-api') local++;
  }
  return { main: configured ? active.name : '待配置', api, local, configured };
}

type EngineView = Pick<ModelStore, 'engineStatus' | 'engineInstallStatus' | 'engineInstallProgress' | 'ocrStatus' | 'kbStatus' | 'kbModelLoaded'>;

export function engineLine(s: EngineView): string {
  if (s.engineInstallStatus === 'downloading') return '推理引擎: 下载中... ' + s.engineInstallProgress + '%';
  if (s.engineInstallStatus === 'extracting') return '推理引擎: 依赖解压中...';
  if (s.engineInstallStatus === 'error') return '推理引擎: 安装异常, 请修复';
  if (s.engineStatus === 'running') return '推理引擎: 正常运行中';
  if (s.engineStatus === 'checking') return '推理引擎: 状态检测中...';
  if (s.engineStatus === 'stopped' || s.engineInstallStatus === 'completed') return '推理引擎: 已就绪 (待启)';
  return '推理引擎: 未检测到环境';
}

export function ocrLine(s: EngineView): string {
  if (s.ocrStatus === 'ready') return '视觉识别: 已就绪 (调用时启动)';
  if (s.ocrStatus === 'installing') return '视觉识别: 组件配置中...';
  return '视觉识别: 未检测到环境';
}

export function kbLine(s: EngineView): string {
  if (s.kbStatus === 'ready') return s.kbModelLoaded ? '向量检索: 已就绪 (调用时启动)' : '向量检索: 模型等待加载';
  if (s.kbStatus === 'initializing') return '向量检索: 组件初始化...';
  return '向量检索: 未检测到环境';
}

export interface RepairDeps {
  store: ModelStore;
  baseComponents(): Promise<unknown>;
  stored(key: string): string | null;
  warn(text: string, e?: unknown): void;
}

// Installs or repairs what the catalogue names and this machine lacks or holds in another version;
// the three run at once, each store operation reporting its own failure.
export async function fixEnvironment(d: RepairDeps): Promise<void> {
  const { store } = d;
  let list: BaseComponent[] = [];
  try {
    list = parseBaseComponents(await d.baseComponents());
  } catch (e) {
    d.warn('获取远端基础组件配置失败', e);
  }
  const entry = (id: string) => list.find((c) => c.componentId === id && c.enabled);
  const engine = entry('llama-server');
  const ocr = entry('rapidocr');
  const kb = entry('bge-m3');
  const jobs: Promise<unknown>[] = [];
  const installing = store.engineInstallStatus === 'downloading' || store.engineInstallStatus === 'extracting';
  if (engine && !installing && (store.engineStatus === 'not_installed' || store.engineInstallStatus === 'error' || d.stored(VERSION_KEYS.engine) !== engine.version)) {
    jobs.push(store.installEngine({ urls: engine.downloadUrls, version: engine.version, ...(engine.checksum ? { sha256: engine.checksum } : {}) }));
  }
  // On this desktop the OCR helper reads with the system's tesseract: an archive's version does not
  // apply to it, so only a missing helper is repaired.
  if (ocr && store.ocrStatus === 'not_installed') {
    jobs.push(store.installOCR({ version: ocr.version, url: ocr.downloadUrls[0], hash: ocr.checksum }));
  }
  const kbWanted = store.kbStatus === 'not_installed' || (store.kbStatus === 'ready' && !store.kbModelLoaded) || (!!kb && d.stored(VERSION_KEYS.kb) !== kb.version);
  if (kbWanted && store.kbStatus !== 'initializing') jobs.push(store.initKnowledgeBase({ url: kb?.downloadUrls[0], version: kb?.version }));
  const results = await Promise.allSettled(jobs);
  for (const r of results) if (r.status === 'rejected') d.warn('组件修复失败', r.reason);
}

// ---- the connect dialog
export const CONNECT_PRESETS: readonly ProviderPreset[] = PROVIDER_PRESETS.filter((p) => p.key !== 'local-engine' && p.key !== 'lmstudio');
export const CUSTOM = 'custom';

export interface ConnectFields {
  preset: string; // a preset key or "custom"
  name: string;
  apiKey: string;
  baseUrl: string;
  model: string;
  capability: string;
}

// The fields a preset fills when chosen (base URL and model left to their placeholders).
export function fieldsForPreset(key: string, held: ConnectFields): ConnectFields {
  if (key === CUSTOM) return { ...held, preset: CUSTOM, name: 'NewModel', baseUrl: '', model: '' };
  const p = presetByKey(key);
  if (!p) return held;
  const rec = p.defaultModels.find((m) => m.id === p.recommendedModel);
  return { ...held, preset: key, name: p.name, baseUrl: '', model: '', capability: rec?.capabilities[0] ?? p.capabilities[0] ?? 'chat', apiKey: p.authType === 'none' ? '' : held.apiKey };
}

// The fields of a record being edited.
export function fieldsForRecord(record: ProviderRecord): ConnectFields {
  const preset = CONNECT_PRESETS.find((p) => p.baseUrl === record.baseUrl);
  return {
    preset: preset?.key ?? CUSTOM,
    name: record.name,
    apiKey: record.apiKey,
    baseUrl: record.baseUrl,
    model: record.defaultModel,
    capability: capabilitiesOf(record)[0] ?? 'chat',
  };
}

export interface ConnectDeps {
  store: Pick<ModelStore, 'addProvider' | 'updateProviderConfig'>;
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  now(): number;
}

export type ConnectResult = { ok: true; id: string; toast: string } | { ok: false; error: string };

export const CONNECT_FAILED = '连接失败，请检查配置。';

// Checks and writes the provider: local targets are taken as they are; remote ones need a key,
// an answering address and (where the protocol allows the check) an accepted key.
export async function submitConnect(f: ConnectFields, editId: string | null, d: ConnectDeps): Promise<ConnectResult> {
  const preset = f.preset === CUSTOM ? undefined : presetByKey(f.preset);
  const baseUrl = f.baseUrl.trim() || preset?.baseUrl || '';
  const model = f.model.trim() || preset?.recommendedModel || '';
  if (!f.name.trim() || !baseUrl || !model) return { ok: false, error: CONNECT_FAILED };
  if (!f.capability) return { ok: false, error: '请选择一种模型能力' };
  const key = f.apiKey.trim();
  const local = preset?.authType === 'none' || key === LOCAL_ENGINE_KEY || baseUrl.includes('127.0.0.1') || baseUrl.includes('localhost');
  if (!local) {
    if (!key) return { ok: false, error: '缺少必填配置 项' };
    let reached = false;
    try {
      reached = (await d.call('probe_url', { url: baseUrl })) === true;
    } catch {
      reached = false;
    }
    if (!reached) return { ok: false, error: CONNECT_FAILED };
    const chatCapable = !preset || (preset.protocol === 'openai-compatible' && preset.capabilities.includes('chat'));
    if (chatCapable) {
      let answer: unknown = 2;
      try {
        answer = await d.call('verify_api_key', { baseUrl, apiKey: key });
      } catch {
        answer = 2;
      }
      if (answer !== 0) return { ok: false, error: CONNECT_FAILED };
    }
  }
  const record = recordFromPreset(preset ? preset.key : null, { name: f.name.trim(), apiKey: key, baseUrl, model, capability: f.capability });
  if (editId) {
    await d.store.updateProviderConfig(editId, record);
    return { ok: true, id: editId, toast: '修改成功' };
  }
  const id = newProviderId(preset ? preset.key : null, d.now());
  await d.store.addProvider(id, record);
  return { ok: true, id, toast: '添加成功,请在应用环境中启用' };
}

// The warning under the address field while the key would travel in clear.
export function clearTextWarning(f: ConnectFields): string | null {
  const preset = f.preset === CUSTOM ? undefined : presetByKey(f.preset);
  return keyInClearWarning({ apiKey: f.apiKey.trim(), baseUrl: f.baseUrl.trim() || preset?.baseUrl || '' });
}

export const isDeletable = (id: string) => id !== LOCAL_ENGINE_KEY;
export const deletesFile = (id: string, p: ProviderRecord) => isManagedLocalGgufProvider(id, p) && id !== LOCAL_ENGINE_KEY;

// ---- the footer's system load
export interface SystemStats {
  cpu_usage: number;
  memory_used: number;
  memory_total: number;
  memory_usage_percent: number;
}

export function loadLine(s: SystemStats | null): { cpu: string; hot: boolean; memory: string; used: string } {
  if (!s) return { cpu: '--', hot: false, memory: '--', used: '--' };
  return {
    cpu: Math.round(s.cpu_usage) + '%',
    hot: s.cpu_usage > 80,
    memory: Math.round(s.memory_usage_percent) + '%',
    used: (s.memory_used / 1024 ** 3).toFixed(1) + 'GB',
  };
}
