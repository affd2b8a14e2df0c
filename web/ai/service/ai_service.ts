// The one road from every window to language, image, video and speech models: the provider is
// picked from the model store, the managed engine started when needed, the time put in front of
// the prompt, and the call handed to the adapter of the provider's protocol. A page's entry makes
// it from its parts (`createAIService`).
import { Logger } from '../../pages/runtime/logger';
import { buildProviderConfig, isManagedLocalGgufProvider, type ProviderConfig, type ProviderRecord } from '../providers/record';
import { noteEngineUse } from '../store/snapshot';
import { DashScopeAdapter } from './dashscope_adapter';
import { AI_TIMINGS, type AdapterParts, type AiServiceDeps, type AiTimings } from './deps';
import { UnsupportedCapabilityError } from './errors';
import { LocalEngineAdapter } from './local_engine_adapter';
import { OpenAICompatibleAdapter, type AudioOptions, type ChatResult, type ImageOptions, type VideoOptions, type VideoResult, type VideoTaskState } from './openai_adapter';
import { injectTimeContext, injectTimeContextToPrompt, type ChatMessage } from './time_context';
import { VolcengineAdapter } from './volcengine_adapter';
import { OPTIMIZER_INSTRUCTIONS } from './instructions';
import { STRUCTURE_TIMINGS, structureContent, type StructureTimings } from './structure';

const TAG = 'AIService';

export interface ChatRequest {
  model?: string;
  providerId?: string;
  messages: ChatMessage[];
  temperature?: unknown;
  maxTokens?: number;
  signal?: AbortSignal;
}

type Operation = 'image' | 'video' | 'audio' | 'videoTask';

export type AdapterFactory = ReturnType<typeof createAdapterFactory>;

// One adapter per protocol, made on first use and kept.
function createAdapterFactory(parts: AdapterParts) {
  const cache = new Map<string, OpenAICompatibleAdapter>();
  const factory = {
    getAdapter(config: Pick<ProviderConfig, 'protocol'>): OpenAICompatibleAdapter {
      let protocol: string = config.protocol;
      if (!['openai-compatible', 'gemini', 'custom', 'local-engine', 'dashscope-native', 'volcengine'].includes(protocol)) {
        Logger.warn(TAG, `未知协议: ${protocol}，回退到 OpenAI 兼容模式`);
        protocol = 'openai-compatible';
      }
      const key = protocol === 'gemini' || protocol === 'custom' ? 'openai-compatible' : protocol;
      let a = cache.get(key);
      if (!a) {
        a = key === 'local-engine' ? new LocalEngineAdapter(parts) : key === 'dashscope-native' ? new DashScopeAdapter(parts) : key === 'volcengine' ? new VolcengineAdapter(parts) : new OpenAICompatibleAdapter(parts);
        cache.set(key, a);
      }
      return a;
    },
    assertCapability(config: ProviderConfig, capability: string): void {
      const ops: Record<string, Operation> = { image: 'image', video: 'video', audio: 'audio' };
      const op = ops[capability];
      if (!config.capabilities.includes(capability) || (op && !factory.getAdapter(config).operations.has(op))) {
        throw new UnsupportedCapabilityError(config.name, capability);
      }
    },
  };
  return factory;
}

const UNSUPPORTED: Record<'image' | 'video' | 'audio', string> = {
  image: ' 不支持图片生成。请切换到支持绘图的服务商（如 MiniMax、阿里云百炼等）。',
  video: ' 不支持视频生成。请切换到支持视频的服务商（如 火山引擎/豆包、阿里云 Wan 等）。',
  audio: ' 不支持语音合成。请切换到支持 TTS 的服务商（如 OpenAI 等）。',
};

function offers(p: ProviderRecord, model: string): boolean {
  return p.defaultModel === model || (p.supportedModels ?? []).includes(model) || (p.models ?? []).some((m) => m?.id === model);
}

export interface Resolved {
  id: string;
  record: ProviderRecord;
  config: ProviderConfig;
  model: string;
  managed: boolean;
}

const temperatureOf = (t: unknown) => (typeof t === 'number' && Number.isFinite(t) ? t : typeof t === 'string' && t.trim() !== '' && Number.isFinite(Number(t)) ? Number(t) : 0.7);

function chatCall(r: Resolved, req: ChatRequest) {
  return {
    model: r.model,
    messages: injectTimeContext(req.messages),
    temperature: temperatureOf(req.temperature),
    maxTokens: typeof req.maxTokens === 'number' ? req.maxTokens : (r.config.features.maxTokens ?? 4096),
    signal: req.signal,
  };
}

// ---- model kinds and sizes
const VIDEO_NAME = /video|movie|animation|gen-2|gen-3|sora|kling|hailuo|i2v|t2v|seedance|wan.*(t2v|i2v)/;
// "flux" is the further open image-model family left to us.
const IMAGE_NAME = /image|visual|draw|paint|art|sdxl|sd-|wan.*t2i|dalle|gen|diff|creative|pixel|vision|stable|cogview|seedream|flux/;
const AUDIO_NAME = /tts|speech|audio|vocal|whisper|voice|eleven|playht/;
const TEXT_NAME = /gemini|gpt-|claude|deepseek|qwen|moonshot|abab|minimax|glm|doubao|llama|mistral/;

export type ModelType = 'video' | 'image' | 'audio' | 'text' | 'unknown';

export interface ModelTypeStore {
  allModels: readonly { id: string; providerId: string; capabilities: string[] }[];
}

export function getModelType(modelId: string, store?: ModelTypeStore | null, providerId?: string): ModelType {
  if (store) {
    const entry = store.allModels.find((e) => e.id === modelId && (!providerId || e.providerId === providerId));
    if (entry && entry.capabilities.length) {
      if (entry.capabilities.includes('video')) return 'video';
      if (entry.capabilities.includes('image')) return 'image';
      if (entry.capabilities.includes('audio')) return 'audio';
      return 'text';
    }
  }
  const n = modelId.toLowerCase();
  if (VIDEO_NAME.test(n)) return 'video';
  if (IMAGE_NAME.test(n)) return 'image';
  if (AUDIO_NAME.test(n)) return 'audio';
  if (TEXT_NAME.test(n)) return 'text';
  return 'unknown';
}

const PROMPT_RATIOS: [RegExp, number][] = [
  [/16\s*[:：]\s*9/, 16 / 9],
  [/9\s*[:：]\s*16/, 9 / 16],
  [/4\s*[:：]\s*3/, 4 / 3],
  [/3\s*[:：]\s*4/, 3 / 4],
  [/3\s*[:：]\s*2/, 3 / 2],
  [/2\s*[:：]\s*3/, 2 / 3],
  [/21\s*[:：]\s*9/, 21 / 9],
  [/横版|宽屏|landscape|widescreen/i, 16 / 9],
  [/竖版|竖屏|portrait/i, 9 / 16],
];

const up8 = (v: number) => Math.ceil(v / 8) * 8;

export function parseImageSizeFromPrompt(prompt: string, baseWidth = 1024): string | undefined {
  const m = /(\d{3,4})\s*[x×]\s*(\d{3,4})/.exec(prompt);
  if (m) return `${m[1]}x${m[2]}`;
  let found: { at: number; ratio: number } | null = null;
  for (const [re, ratio] of PROMPT_RATIOS) {
    const hit = re.exec(prompt);
    if (hit && (!found || hit.index < found.at)) found = { at: hit.index, ratio };
  }
  if (!found) return undefined;
  const height = Math.ceil(Math.sqrt((baseWidth * baseWidth) / found.ratio));
  const width = Math.ceil(height * found.ratio);
  return `${up8(width)}x${up8(height)}`;
}

export type AiService = ReturnType<typeof createAIService>;

// The service of a page over its parts; `timings` the limits of chat and media calls and of the
// export's retries (a test's own).
export function createAIService(deps: AiServiceDeps, timings: { ai?: Readonly<AiTimings>; structure?: Readonly<StructureTimings> } = {}) {
  const ai = timings.ai ?? AI_TIMINGS;
  const adapters = createAdapterFactory({ deps, timings: ai });
  let cached: ModelTypeStore | null = null;

  // The provider and model of a call.
  async function resolveProvider(model?: string, providerId?: string): Promise<Resolved> {
    const store = deps.store();
    await store.start();
    await store.waitForProviderReady();
    const map = store.providers;
    let id = map[store.activeProviderId] ? store.activeProviderId : (Object.keys(map)[0] ?? '');
    if (providerId && map[providerId] && (!model || offers(map[providerId], model))) id = providerId;
    if (model && (!map[id] || !offers(map[id], model))) {
      const hit = store.allModels.find((e) => e.id === model);
      if (hit) {
        id = hit.providerId;
        Logger.info(TAG, `[AIService] 动态匹配到 Provider: ${hit.providerName} (model: ${model})`);
      }
    }
    const record = map[id] ?? (store.activeProvider as ProviderRecord);
    const chosen = model || record.defaultModel || '';
    const config = buildProviderConfig(id, record);
    const managed = isManagedLocalGgufProvider(id, record);
    if (managed && !(await store.ensureLocalEngine(chosen))) Logger.warn(TAG, '本地引擎未能就绪，仍尝试请求:', chosen);
    return { id, record, config, model: chosen, managed };
  }

  // While a managed model streams, its use is noted for every window's idle stop.
  function noteUse(r: Resolved): () => void {
    if (!r.managed) return () => {};
    let last = 0;
    return () => {
      const now = deps.now();
      if (now - last < ai.engineUseNoteMs) return;
      last = now;
      noteEngineUse(deps.shared(), now);
    };
  }

  function adapterFor(r: Resolved, op: 'image' | 'video' | 'audio'): OpenAICompatibleAdapter {
    const a = adapters.getAdapter(r.config);
    if (!a.operations.has(op)) throw new Error(`服务商 "${r.config.name}"${UNSUPPORTED[op]}`);
    return a;
  }

  const service = {
    async chatCompletion(req: ChatRequest): Promise<ChatResult> {
      const r = await resolveProvider(req.model, req.providerId);
      return adapters.getAdapter(r.config).chatCompletion(r.config, chatCall(r, req));
    },

    async chat(messages: ChatMessage[], model?: string): Promise<string> {
      const res = await this.chatCompletion({ messages, model, temperature: 0.7 });
      return res.choices?.[0]?.message?.content ?? '';
    },

    async chatCompletionStream(req: ChatRequest, onChunk: (text: string) => void): Promise<void> {
      const r = await resolveProvider(req.model, req.providerId);
      const note = noteUse(r);
      note();
      await adapters.getAdapter(r.config).chatCompletionStream(r.config, chatCall(r, req), (t) => {
        note();
        onChunk(t);
      });
    },

    async checkHealth(): Promise<true> {
      await this.chatCompletion({ messages: [{ role: 'user', content: 'hi' }], maxTokens: 5 });
      return true;
    },

    getModelType(modelId: string, store?: ModelTypeStore | null, providerId?: string): ModelType {
      return getModelType(modelId, store ?? cached, providerId);
    },

    isTextModel(modelId: string): boolean {
      return this.getModelType(modelId) === 'text';
    },

    parseImageSizeFromPrompt,

    async generateImages(prompt: string, opts: ImageOptions = {}): Promise<string[]> {
      const r = await resolveProvider(opts.model, opts.providerId);
      const adapter = adapterFor(r, 'image');
      const modelEntry = r.config.models.find((m) => m.id === r.model);
      const def = modelEntry?.defaultImageSize;
      const baseWidth = Number(/^(\d+)x/.exec(def ?? '')?.[1]) || 1024;
      const size = opts.size || parseImageSizeFromPrompt(prompt, baseWidth) || def || '1024x1024';
      return adapter.generateImages(r.config, injectTimeContextToPrompt(prompt), { ...opts, model: r.model, size });
    },

    async generateImage(prompt: string, opts: ImageOptions = {}): Promise<string> {
      return (await this.generateImages(prompt, opts))[0];
    },

    async generateVideo(prompt: string, opts: VideoOptions = {}): Promise<VideoResult> {
      const r = await resolveProvider(opts.model, opts.providerId);
      return adapterFor(r, 'video').generateVideo(r.config, injectTimeContextToPrompt(prompt), { ...opts, model: r.model });
    },

    async checkVideoTask(taskId: string, providerId?: string): Promise<VideoTaskState> {
      const r = await resolveProvider(undefined, providerId);
      const a = adapters.getAdapter(r.config);
      if (!a.operations.has('videoTask')) return { status: 'failed', urls: [], error: '当前服务商不支持视频任务查询', progress: 0 };
      return a.checkVideoTask(r.config, taskId);
    },

    async generateAudio(text: string, opts: AudioOptions & { providerId?: string } = {}): Promise<{ url: string }> {
      const r = await resolveProvider(opts.model, opts.providerId);
      return adapterFor(r, 'audio').generateAudio(r.config, text, { ...opts, model: r.model });
    },

    async optimizePrompt(prompt: string, onChunk: (text: string) => void = () => {}, resources?: string): Promise<string> {
      const user = resources ? `【当前节点可用的资源】\n${resources}\n\n---\n【需要优化的提示词】\n${prompt}` : prompt;
      let out = '';
      await this.chatCompletionStream(
        { messages: [{ role: 'system', content: OPTIMIZER_INSTRUCTIONS }, { role: 'user', content: user }], temperature: 0.5 },
        (t) => {
          out += t;
          onChunk(t);
        },
      );
      return out;
    },

    injectTimeContext,
    injectTimeContextToPrompt,

    // Loads the model store once, so that getModelType can read it without waiting.
    async ensureModelStoreCache(): Promise<void> {
      const store = deps.store();
      await store.start();
      await store.waitForProviderReady();
      cached = store;
    },

    // A chat transcript rewritten by the active model into a clean Markdown document for export.
    structureContentForExport(text: string, options: { signal?: AbortSignal } = {}): Promise<string> {
      return structureContent({ deps, timings: timings.structure ?? STRUCTURE_TIMINGS, resolve: () => resolveProvider() }, text, options);
    },

    adapters,
    resolveProvider,
  };
  return service;
}
