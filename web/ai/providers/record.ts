// The provider record the model store keeps, the request-time form the AI service builds from it,
// and the rules that classify a provider and derive its protocol, authentication and model kinds.
import { CLOUD_RELAY_PATH, onDomain, PROVIDER_DOMAINS } from './hosts';
import { presetByKey, type AuthType, type Capability, type Protocol, type ProviderFeatures } from './presets';

export const LOCAL_ENGINE_KEY = 'local-engine';
export const OFFICIAL_KEY = 'uzbkwuhe-dsjiz-aejplcvzgna';
export const OFFICIAL_PREFIX = 'official-';
export const LOCAL_ENGINE_BASE = 'http://127.0.0.1:8081/v1';

export interface ModelEntry {
  id: string;
  name: string;
  capabilities: string[];
  defaultImageSize?: string;
}

export interface ProviderRecord {
  name: string;
  apiKey: string;
  baseUrl: string;
  defaultModel: string;
  supportedModels?: string[];
  modelCapabilities?: Record<string, string>;
  features?: Partial<ProviderFeatures>;
  protocol?: string;
  authType?: string;
  capabilities?: string[];
  models?: { id: string; name?: string; capabilities?: string[] }[];
  [field: string]: unknown;
}

export type ProviderMap = Record<string, ProviderRecord>;

export interface ProviderConfig {
  id: string;
  name: string;
  apiKey: string;
  baseUrl: string;
  defaultModel: string;
  protocol: Protocol;
  authType: AuthType;
  models: ModelEntry[];
  capabilities: string[];
  features: ProviderFeatures;
}

export type ProviderClass = 'official' | 'managed-gguf' | 'external-local-api' | 'remote-api';

const lower = (s: unknown) => String(s ?? '').trim().toLowerCase();

export function isLocalApiEndpoint(url: string | null | undefined): boolean {
  const u = lower(url);
  return u.includes('localhost') || u.includes('127.0.0.1') || u.includes('[::1]') || u.includes('://::1');
}

export function isManagedLocalGgufProvider(id: string, record: Pick<ProviderRecord, 'apiKey'> | null | undefined): boolean {
  return !!record && !id.startsWith(OFFICIAL_PREFIX) && record.apiKey === LOCAL_ENGINE_KEY;
}

export function classifyModelProvider(id: string, record: Partial<ProviderRecord> | null | undefined): ProviderClass {
  if (id.startsWith(OFFICIAL_PREFIX)) return 'official';
  if (isManagedLocalGgufProvider(id, record as ProviderRecord)) return 'managed-gguf';
  if (isLocalApiEndpoint(record?.baseUrl)) return 'external-local-api';
  return 'remote-api';
}

export function isLocalRuntimeProvider(id: string, record: Partial<ProviderRecord> | null | undefined): boolean {
  const c = classifyModelProvider(id, record);
  return c === 'managed-gguf' || c === 'external-local-api';
}

export function protocolOf(id: string, baseUrl: string | null | undefined): Protocol {
  const u = lower(baseUrl);
  if (id === LOCAL_ENGINE_KEY || u.includes('127.0.0.1:9507') || u.includes('localhost:9507')) return 'local-engine';
  if (u.includes('dashscope') && !u.includes('compatible-mode')) return 'dashscope-native';
  if (onDomain(u, PROVIDER_DOMAINS.volcengine) || u.includes('volcengine')) return 'volcengine';
  if (onDomain(u, PROVIDER_DOMAINS.gemini)) return 'gemini';
  return 'openai-compatible';
}

export function authTypeOf(record: Pick<ProviderRecord, 'apiKey' | 'baseUrl'>): AuthType {
  if (!record.apiKey || record.apiKey === LOCAL_ENGINE_KEY) return 'none';
  if (lower(record.baseUrl).includes('anthropic')) return 'api-key-header';
  return 'bearer';
}

const VIDEO_WORDS = ['seedance', 'video', 'sora', 'kling', 'hailuo', 'cogvideo', 't2v', 'i2v'];
// "flux" is the further open image-model family the rules leave to us.
const IMAGE_WORDS = ['seedream', 'dalle', 'sdxl', 'sd-', 'cogview', 'image-', 'stable', 't2i', 'flux'];
const AUDIO_WORDS = ['tts', 'speech', 'audio', 'voice', 'whisper'];

export function capabilitiesFromModelName(id: string): Capability[] {
  const n = lower(id);
  if (VIDEO_WORDS.some((w) => n.includes(w))) return ['video'];
  if (IMAGE_WORDS.some((w) => n.includes(w))) return ['image'];
  if (AUDIO_WORDS.some((w) => n.includes(w))) return ['audio'];
  return ['chat'];
}

// A copy with `supportedModels` and `modelCapabilities` completed.
export function normalizeProviderModelCapabilities<T extends Partial<ProviderRecord>>(record: T): T {
  const out = { ...record };
  const list = Array.isArray(record.supportedModels) ? [...record.supportedModels] : [];
  if (record.defaultModel && !list.includes(record.defaultModel)) list.unshift(record.defaultModel);
  const models = Array.isArray(record.models) ? record.models : [];
  for (const e of models) if (e && e.id && !list.includes(e.id)) list.push(e.id);
  const caps: Record<string, string> = { ...(record.modelCapabilities ?? {}) };
  for (const id of list) {
    if (caps[id]) continue;
    const entry = models.find((e) => e?.id === id);
    const from = entry && Array.isArray(entry.capabilities) && entry.capabilities.length ? entry.capabilities : (record.capabilities ?? []);
    caps[id] = from.join(',') || 'chat';
  }
  out.supportedModels = list;
  out.modelCapabilities = caps;
  return out;
}

const featuresOf = (f: Partial<ProviderFeatures> | undefined): ProviderFeatures => ({
  webSearch: f?.webSearch ?? false,
  streaming: f?.streaming ?? true,
  maxTokens: typeof f?.maxTokens === 'number' ? f.maxTokens : 4096,
});

export function buildProviderConfig(id: string, record: ProviderRecord): ProviderConfig {
  let baseUrl = record.baseUrl ?? '';
  if (id.startsWith(OFFICIAL_PREFIX) && baseUrl.includes('/api/models')) baseUrl = baseUrl.replace('/api/models', CLOUD_RELAY_PATH);
  const models: ModelEntry[] = (record.supportedModels ?? []).map((mid) => {
    const e: ModelEntry = { id: mid, name: mid, capabilities: capabilitiesFromModelName(mid) };
    if (lower(mid).includes('seedream')) e.defaultImageSize = '1920x1920';
    return e;
  });
  const capabilities = [...new Set(models.flatMap((e) => e.capabilities))];
  return {
    id,
    name: record.name ?? '',
    apiKey: record.apiKey ?? '',
    baseUrl,
    defaultModel: record.defaultModel ?? '',
    protocol: protocolOf(id, record.baseUrl),
    authType: authTypeOf(record),
    models,
    capabilities,
    features: featuresOf(record.features),
  };
}

// An entry of the account service's official list.
export interface OfficialModel {
  modelId?: string;
  id?: string;
  name?: string;
  type?: string;
  [field: string]: unknown;
}

const OFFICIAL_KINDS = ['chat', 'image', 'video', 'audio'];

export function officialModelId(entry: OfficialModel): string {
  return String(entry.modelId ?? entry.id ?? '');
}

export function officialRecord(entry: OfficialModel, relayBase: string): ProviderRecord {
  const id = officialModelId(entry);
  const kind = OFFICIAL_KINDS.includes(String(entry.type)) ? String(entry.type) : 'chat';
  return {
    name: '[官方] ' + (entry.name ?? id),
    protocol: 'openai-compatible',
    authType: 'bearer',
    apiKey: OFFICIAL_KEY,
    baseUrl: relayBase,
    defaultModel: id,
    supportedModels: [id],
    capabilities: [kind],
    modelCapabilities: { [id]: kind },
    models: [{ id, name: entry.name ?? id, capabilities: [kind] }],
    features: { streaming: true, webSearch: false, maxTokens: 4096 },
  };
}

// The entry of a model file the managed engine serves.
export function localModelRecord(modelId: string, name: string, category = 'chat'): ProviderRecord {
  return {
    name,
    apiKey: LOCAL_ENGINE_KEY,
    baseUrl: LOCAL_ENGINE_BASE,
    defaultModel: modelId,
    supportedModels: [modelId],
    modelCapabilities: { [modelId]: category || 'chat' },
    features: { streaming: true, webSearch: false },
  };
}

// A file found on disk is named after its file name.
export function nameOfModelFile(filename: string): string {
  return filename.replace(/\.gguf$/i, '').replace(/[-_]/g, ' ');
}

export interface ConnectForm {
  name: string;
  apiKey: string;
  baseUrl?: string;
  model?: string;
  // The capability chosen for the default model.
  capability?: string;
}

// The record of a provider connected from a preset (none: a custom provider).
export function recordFromPreset(presetKey: string | null, form: ConnectForm): ProviderRecord {
  const preset = presetByKey(presetKey);
  const typed = form.model?.trim() ?? '';
  const defaultModel = typed || preset?.recommendedModel || '';
  const supportedModels = [defaultModel].filter(Boolean);
  const modelCapabilities: Record<string, string> = {};
  if (defaultModel) modelCapabilities[defaultModel] = form.capability || 'chat';
  if (!typed && preset) {
    for (const d of preset.defaultModels) {
      if (!supportedModels.includes(d.id)) supportedModels.push(d.id);
      if (d.id !== defaultModel) modelCapabilities[d.id] = d.capabilities.join(',');
    }
  }
  return {
    name: form.name,
    apiKey: form.apiKey,
    baseUrl: form.baseUrl?.trim() || preset?.baseUrl || '',
    defaultModel,
    supportedModels,
    modelCapabilities,
    features: preset ? { ...preset.features } : { webSearch: false, streaming: true, maxTokens: 4096 },
  };
}

// The id of a provider connected now.
export function newProviderId(presetKey: string | null, now = Date.now()): string {
  return presetKey ? `${presetKey}_${now}` : `custom_${now}`;
}

// A key sent to a remote host over plain http travels in clear: the text that says so, or null.
export function keyInClearWarning(record: Pick<ProviderRecord, 'apiKey' | 'baseUrl'>): string | null {
  if (!record.apiKey || record.apiKey === LOCAL_ENGINE_KEY) return null;
  let url: URL;
  try {
    url = new URL(record.baseUrl.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' || isLocalApiEndpoint(record.baseUrl)) return null;
  return '该服务地址使用 http://，API Key 将以明文在网络上传输，请改用 https:// 地址';
}
