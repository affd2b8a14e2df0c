// The OpenAI-style adapter, the base of all: chat (plain and streamed), images, videos, speech.
// Chat goes through the shell's HTTP plug-in; media requests through the native proxy commands.
import { Logger } from '../../pages/runtime/logger';
import { onDomain, PROVIDER_DOMAINS } from '../providers/hosts';
import { OFFICIAL_KEY, type ProviderConfig } from '../providers/record';
import type { AdapterParts } from './deps';
import { httpError, mediaError, messageOf, NO_TOKEN, userAborted } from './errors';
import { deltaOf, SseLines } from './sse';
import type { ChatMessage } from './time_context';
import { arr, obj, str, type Json } from './fields';

const TAG = 'OpenAIAdapter';

export interface ChatCall {
  model: string;
  messages: ChatMessage[];
  temperature: number;
  maxTokens: number;
  signal?: AbortSignal;
}

export interface ChatResult {
  choices: { message: { content: string } }[];
  usage?: unknown;
  [field: string]: unknown;
}

export interface ImageOptions {
  model?: string;
  providerId?: string;
  size?: string;
  n?: number;
  quality?: string;
  style?: string;
  referenceImageUrl?: string;
  referenceImageUrls?: string[];
  imageFidelity?: number;
}

export interface VideoOptions {
  model?: string;
  providerId?: string;
  size?: string;
  resolution?: string;
  duration?: number;
  fps?: number;
  motion?: unknown;
  referenceImageUrl?: string;
  referenceImageUrls?: string[];
  n?: number;
  videoStartFrameUrl?: string;
  videoEndFrameUrl?: string;
  audioEnabled?: boolean;
}

export interface VideoResult {
  status: 'completed' | 'submitted';
  url?: string;
  urls: string[];
  taskId?: string;
  raw?: unknown;
  providerId?: string;
}

export interface VideoTaskState {
  status: 'completed' | 'failed' | 'processing';
  url?: string;
  urls: string[];
  error?: string;
  progress: number;
  raw?: unknown;
}

export interface AudioOptions {
  model?: string;
  voice?: string;
  format?: string;
}


export const trimBase = (base: string) => base.replace(/\/$/, '');
// The account service's relay of official models (its path ends in "/ai-proxy").
export const isRelay = (base: string) => base.includes('/ai-proxy');
export const STANDARD_SIZES: readonly string[] = Object.freeze(['1024x1024', '1024x1792', '1792x1024']);

// The key the request carries: the account's token in place of the official marker.
export async function keyOf(config: ProviderConfig, accessToken: () => Promise<string | null>): Promise<string> {
  if (config.apiKey !== OFFICIAL_KEY) return config.apiKey;
  const token = await accessToken();
  if (!token) throw new Error(NO_TOKEN);
  return token;
}

export async function authHeaders(config: ProviderConfig, accessToken: () => Promise<string | null>, json = true): Promise<Record<string, string>> {
  const h: Record<string, string> = json ? { 'Content-Type': 'application/json' } : {};
  const key = config.authType === 'none' ? '' : await keyOf(config, accessToken);
  if (config.authType === 'bearer') h.Authorization = 'Bearer ' + key;
  else if (config.authType === 'api-key-header') h['x-api-key'] = key;
  return h;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function cutPrompt(prompt: string): string {
  if (prompt.length <= 1000) return prompt;
  Logger.warn(TAG, `提示词超过 1000 字符 (${prompt.length})，已截断`);
  return prompt.slice(0, 1000);
}

const dedupe = (list: (string | undefined | null)[]) => [...new Set(list.filter((s): s is string => !!s))];

export function references(single?: string, list?: string[]): string[] {
  return dedupe([single, ...(list ?? [])]);
}

// A size normalised to the three sizes the image API takes.
export function normalizeSize(size: string): string {
  if (STANDARD_SIZES.includes(size)) return size;
  const m = /^(\d+)x(\d+)$/.exec(size);
  if (!m) return '1024x1024';
  const w = Number(m[1]);
  const h = Number(m[2]);
  if (!w || !h || w === h) return '1024x1024';
  return w > h ? '1792x1024' : '1024x1792';
}

const RATIOS: [string, number][] = [
  ['1:1', 1],
  ['16:9', 16 / 9],
  ['9:16', 9 / 16],
  ['4:3', 4 / 3],
  ['3:4', 3 / 4],
  ['21:9', 21 / 9],
];

export function nearestAspectRatio(size: string): string {
  const m = /^(\d+)x(\d+)$/.exec(size);
  const w = m ? Number(m[1]) : 0;
  const h = m ? Number(m[2]) : 0;
  if (!w || !h) return '1:1';
  const r = w / h;
  let best = RATIOS[0];
  for (const c of RATIOS) if (Math.abs(c[1] - r) < Math.abs(best[1] - r)) best = c;
  return best[0];
}

// A data URL sent to a Kling model on the image host that takes raw Base64 only.
export function klingPayload(ref: string): string {
  const m = /^data:([^;,]+)(;base64)?,(.*)$/s.exec(ref);
  if (!m) return ref;
  if (!/^image\/(png|jpe?g)$/i.test(m[1])) throw new Error('七牛 Kling 参考图片仅支持 PNG 或 JPEG 格式');
  const b64 = m[3].trim();
  if (!m[2] || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 === 1) throw new Error('参考图片 Base64 数据格式无效');
  const bytes = Math.floor((b64.length * 3) / 4) - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
  if (bytes < 1 || bytes > 10 * 1024 * 1024) throw new Error('七牛 Kling 参考图片为空或超过 10MB 上限');
  return b64;
}

const asImage = (v: string) => (/^(https?:|data:|blob:)/i.test(v) ? v : v.startsWith('data:image/') ? v : 'data:image/png;base64,' + v);

export function imageUrlsOf(answer: unknown): string[] {
  const a = obj(answer);
  const out: string[] = [];
  const entry = (e: unknown) => {
    const o = obj(e);
    for (const k of ['url', 'image_url']) if (str(o[k])) out.push(str(o[k]));
    if (str(o.b64_json)) out.push(asImage(str(o.b64_json)));
    if (typeof e === 'string' && e) out.push(e);
  };
  arr(a.data).forEach(entry);
  arr(a.images).forEach(entry);
  arr(obj(a.output).results).forEach(entry);
  if (str(a.url)) out.push(str(a.url));
  if (str(obj(a.output).url)) out.push(str(obj(a.output).url));
  if (str(a.b64_json)) out.push(asImage(str(a.b64_json)));
  if (str(obj(a.output).b64_json)) out.push(asImage(str(obj(a.output).b64_json)));
  return dedupe(out);
}

export function videoUrlsOf(answer: unknown): string[] {
  const a = obj(answer);
  const out: string[] = [];
  const fields = (o: Json) => {
    for (const k of ['url', 'video_url', 'file_url']) if (str(o[k])) out.push(str(o[k]));
    if (str(obj(o.output).video_url)) out.push(str(obj(o.output).video_url));
  };
  fields(a);
  const lists = [a.urls, a.data, a.videos, obj(a.output).videos, obj(a.output).results, obj(a.task_result).videos, obj(obj(a.data).task_result).videos];
  for (const l of lists) {
    for (const e of arr(l)) {
      if (typeof e === 'string' && e) out.push(e);
      else fields(obj(e));
    }
  }
  return dedupe(out);
}

const QUEUED = ['queued', 'pending', 'running', 'processing', 'submitted'];

function imageTaskId(answer: unknown): string {
  const a = obj(answer);
  const id = str(a.task_id) || str(obj(a.output).task_id) || str(obj(arr(a.data)[0]).task_id);
  if (id) return id;
  const status = str(a.status).toLowerCase();
  return QUEUED.includes(status) ? str(a.id) : '';
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Waits `interval` between polls measured from the first one, so a slow poll does not push the
// later ones back.
export async function pollEvery<T>(interval: number, count: number, poll: (n: number) => Promise<T | undefined>): Promise<T | undefined> {
  const start = performance.now();
  for (let n = 1; n <= count; n++) {
    const wait = start + n * interval - performance.now();
    await sleep(Math.max(0, wait));
    const got = await poll(n);
    if (got !== undefined) return got;
  }
  return undefined;
}

export class OpenAICompatibleAdapter {
  constructor(protected readonly parts: AdapterParts) {}

  // Media operations this adapter has.
  readonly operations: ReadonlySet<'image' | 'video' | 'audio' | 'videoTask'> = new Set(['image', 'video', 'audio', 'videoTask'] as const);

  protected authHeaders(config: ProviderConfig, json = true): Promise<Record<string, string>> {
    return authHeaders(config, this.parts.deps.accessToken, json);
  }

  protected chatUrl(config: ProviderConfig): string {
    return trimBase(config.baseUrl) + '/chat/completions';
  }

  protected prepareMessages(messages: ChatMessage[]): ChatMessage[] {
    return messages;
  }

  protected async beforeChat(_config: ProviderConfig): Promise<void> {}

  protected body(config: ProviderConfig, call: ChatCall, stream: boolean): Json {
    const b: Json = { model: call.model, messages: this.prepareMessages(call.messages), temperature: call.temperature, max_tokens: call.maxTokens, stream };
    if (!stream && config.features.webSearch) {
      b.plugins = ['web_search'];
      b.enable_search = true;
    }
    return b;
  }

  async chatCompletion(config: ProviderConfig, call: ChatCall): Promise<ChatResult> {
    const headers = await this.authHeaders(config);
    await this.beforeChat(config);
    const ctl = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      ctl.abort();
    }, this.parts.timings.chatTimeoutMs);
    const aborted = new Promise<never>((_, reject) => ctl.signal.addEventListener('abort', () => reject(new Error(`AI 请求超时 (${this.parts.timings.chatTimeoutMs / 1000}s)`)), { once: true }));
    try {
      const exchange = (async () => {
        const res = await this.parts.deps.fetch(this.chatUrl(config), { method: 'POST', headers, body: JSON.stringify(this.body(config, call, false)), signal: ctl.signal });
        const text = await res.text();
        return { res, text };
      })();
      const { res, text } = await Promise.race([exchange, aborted]);
      if (!res.ok) throw httpError(res.status, text);
      const raw = parseJson(text);
      if (!raw || typeof raw !== 'object') throw new Error(`API 返回的内容不是 JSON (HTTP ${res.status})`);
      const r = raw as ChatResult;
      const content = str(obj(obj(arr(r.choices)[0]).message).content);
      return { ...r, choices: Array.isArray(r.choices) && r.choices.length ? r.choices : [{ message: { content } }], usage: r.usage };
    } catch (e) {
      if (timedOut) throw new Error(`AI 请求超时 (${this.parts.timings.chatTimeoutMs / 1000}s)`);
      throw e;
    } finally {
      clearTimeout(timer);
    }
  }

  async chatCompletionStream(config: ProviderConfig, call: ChatCall, onChunk: (text: string) => void): Promise<void> {
    const headers = await this.authHeaders(config);
    await this.beforeChat(config);
    const ctl = new AbortController();
    let cause: 'user' | 'first' | 'silence' | null = null;
    let gotData = false;
    let silence: ReturnType<typeof setTimeout> | null = null;
    const stop = (why: 'user' | 'first' | 'silence') => {
      if (cause) return;
      cause = why;
      ctl.abort();
    };
    const onUser = () => stop('user');
    if (call.signal?.aborted) throw userAborted();
    call.signal?.addEventListener('abort', onUser, { once: true });
    const first = setTimeout(() => {
      if (gotData) return;
      Logger.warn(TAG, `流式调用等待首个响应超时（${this.parts.timings.firstDataMs / 1000}s 无响应），强制中止。模型可能不可用。`);
      stop('first');
    }, this.parts.timings.firstDataMs);
    const armSilence = () => {
      if (silence !== null) clearTimeout(silence);
      silence = setTimeout(() => {
        Logger.warn(TAG, `流式数据中断超时（${this.parts.timings.silenceMs / 1000}s 无新数据），强制中止`);
        stop('silence');
      }, this.parts.timings.silenceMs);
    };
    const abortedError = () =>
      cause === 'user'
        ? userAborted()
        : cause === 'silence' || gotData
          ? new Error(`AI 流式请求超时（${this.parts.timings.silenceMs / 1000}s 无响应），请检查网络连接或减少输入内容长度后重试`)
          : new Error(`AI 模型无响应（${this.parts.timings.firstDataMs / 1000}s 内未返回任何数据），当前模型可能不可用，请检查模型配置`);
    const aborted = new Promise<never>((_, reject) => ctl.signal.addEventListener('abort', () => reject(abortedError()), { once: true }));
    aborted.catch(() => {});
    let reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
    try {
      const res = await Promise.race([this.parts.deps.fetch(this.chatUrl(config), { method: 'POST', headers, body: JSON.stringify(this.body(config, call, true)), signal: ctl.signal }), aborted]);
      if (!res.ok) {
        const text = await Promise.race([res.text(), aborted]);
        throw httpError(res.status, text);
      }
      reader = res.body?.getReader() ?? null;
      if (!reader) throw new Error('无法获取响应流 (response.body.getReader() 返回空)');
      const lines = new SseLines((data) => {
        const delta = deltaOf(data);
        if (delta) onChunk(delta);
      });
      for (;;) {
        const { done, value } = await Promise.race([reader.read(), aborted]);
        if (done) break;
        if (!value || value.byteLength === 0) continue;
        gotData = true;
        armSilence();
        if (!lines.push(value)) {
          void reader.cancel().catch(() => {});
          return;
        }
      }
      lines.finish();
      // A sign-in or error page in place of the stream.
      if (lines.events === 0 && /html/i.test(res.headers.get('content-type') ?? '')) throw new Error(`API 返回了网页而不是事件流 (HTTP ${res.status})`);
    } catch (e) {
      if (cause) {
        void reader?.cancel().catch(() => {});
        throw abortedError();
      }
      throw e;
    } finally {
      clearTimeout(first);
      if (silence !== null) clearTimeout(silence);
      call.signal?.removeEventListener('abort', onUser);
    }
  }

  protected async post(url: string, headers: Record<string, string>, body: unknown): Promise<unknown> {
    let text: string;
    try {
      text = await this.parts.deps.proxyPost(url, headers, JSON.stringify(body));
    } catch (e) {
      throw mediaError(e, url);
    }
    return parseJson(text) ?? text;
  }

  protected async get(url: string, headers: Record<string, string>): Promise<unknown> {
    const text = await this.parts.deps.proxyGet(url, headers);
    return parseJson(text) ?? text;
  }

  async generateImages(config: ProviderConfig, prompt: string, opts: ImageOptions & { size: string }): Promise<string[]> {
    const base = trimBase(config.baseUrl);
    const text = cutPrompt(prompt);
    const refs = references(opts.referenceImageUrl, opts.referenceImageUrls);
    const headers = await this.authHeaders(config);
    const relay = isRelay(base);
    if (onDomain(base, PROVIDER_DOMAINS.minimax)) {
      const body: Json = { model: opts.model || 'image-01', prompt: text, response_format: 'url', size: opts.size || '1024x1024' };
      if (refs.length) body.subject_reference = refs.map((url) => ({ type: 'image_url', image_url: { url } }));
      const url = new URL(base).origin + '/v1/image_generation';
      return this.imageAnswer(config, await this.post(url, headers, body), headers, opts.model || 'image-01');
    }
    const model = opts.model || 'dall-e-3';
    const kling = model.startsWith('kling-');
    const qiniu = onDomain(base, PROVIDER_DOMAINS.qiniu);
    const url = base + '/images/generations';
    const build = (size: string): Json => {
      const body: Json = { model, prompt: text, n: opts.n ?? 1 };
      if (kling && (relay || qiniu)) body.aspect_ratio = nearestAspectRatio(size);
      else {
        if (opts.quality) body.quality = opts.quality;
        body.size = relay ? size : normalizeSize(size);
      }
      if (refs.length) {
        body.image = kling && qiniu ? klingPayload(refs[0]) : refs[0];
        if (relay && refs.length > 1) body.subject_reference = refs.map((u) => ({ type: 'image_url', image_url: { url: u } }));
        if (opts.imageFidelity !== undefined && (relay || kling)) body.image_fidelity = opts.imageFidelity;
      }
      return body;
    };
    const size = opts.size || '1024x1024';
    let answer: unknown;
    try {
      answer = await this.post(url, headers, build(size));
    } catch (e) {
      if (STANDARD_SIZES.includes(size)) throw e;
      Logger.warn(TAG, `尺寸 ${size} 请求失败，改用标准尺寸 ${normalizeSize(size)} 重试:`, messageOf(e));
      answer = await this.post(url, headers, build(normalizeSize(size)));
    }
    return this.imageAnswer(config, answer, headers, model);
  }

  protected async imageAnswer(config: ProviderConfig, answer: unknown, headers: Record<string, string>, model: string): Promise<string[]> {
    if (answer === null || answer === undefined || answer === '') throw new Error('图片生成接口返回空响应');
    let urls = imageUrlsOf(answer);
    const task = imageTaskId(answer);
    if (!urls.length && task) {
      const base = trimBase(config.baseUrl);
      const pollUrl = isRelay(base) ? `${base}/images/status?id=${encodeURIComponent(task)}&model=${encodeURIComponent(model)}` : `${base}/images/tasks/${encodeURIComponent(task)}`;
      const found = await pollEvery(this.parts.timings.imagePollMs, this.parts.timings.imagePolls, async () => {
        let state: unknown;
        try {
          state = await this.get(pollUrl, headers);
        } catch (e) {
          Logger.warn(TAG, '图片任务查询失败:', messageOf(e));
          return undefined;
        }
        const s = obj(state);
        const status = (str(s.status) || str(obj(s.output).task_status) || str(obj(s.data).status)).toLowerCase();
        if (['failed', 'fail', 'error'].includes(status)) throw new Error(str(s.status_message) || str(s.message) || '图片生成失败');
        if (['succeeded', 'success', 'succeed'].includes(status)) return imageUrlsOf(state);
        return undefined;
      });
      if (found === undefined) throw new Error('图片生成超时');
      urls = found;
    }
    if (!urls.length) {
      const a = obj(answer);
      throw new Error(str(obj(a.error).message) || str(a.message) || (typeof answer === 'string' ? answer : JSON.stringify(answer)));
    }
    return urls;
  }

  async generateVideo(config: ProviderConfig, prompt: string, opts: VideoOptions): Promise<VideoResult> {
    const base = trimBase(config.baseUrl);
    const text = cutPrompt(prompt);
    const model = opts.model || config.defaultModel;
    const refs = references(opts.referenceImageUrl, opts.referenceImageUrls);
    const frames = dedupe([opts.videoStartFrameUrl, opts.videoEndFrameUrl]);
    const relay = isRelay(base);
    let answer: unknown;
    if (model.startsWith('veo_') && onDomain(base, PROVIDER_DOMAINS.videoRelay)) {
      const fields: [string, string][] = [['model', model], ['prompt', text], ['size', opts.size || '1280x720']];
      for (const f of frames.length ? frames : refs) fields.push(['input_reference[]', f]);
      const url = base + '/videos';
      try {
        answer = parseJson(await this.parts.deps.proxyMultipart(url, await this.authHeaders(config, false), fields));
      } catch (e) {
        throw mediaError(e, url);
      }
    } else {
      const headers = await this.authHeaders(config);
      let url: string;
      let body: Json;
      if (onDomain(base, PROVIDER_DOMAINS.bigmodel)) {
        url = new URL(base).origin + '/api/paas/v4/videos/generations';
        body = { model: opts.model || 'cogvideox', prompt: text };
      } else {
        url = base + (relay || model.includes('veo') ? '/videos/generations' : '/videos');
        body = { model, prompt: text, size: opts.size || '1280x720' };
        for (const k of ['resolution', 'duration', 'fps', 'motion', 'n'] as const) if (opts[k] !== undefined) body[k] = opts[k];
      }
      if (refs.length) {
        body.reference_image_url = body.image_url = body.image = refs[0];
        if (relay && refs.length > 1) body.reference_image_urls = body.input_reference = refs;
      }
      if (opts.videoStartFrameUrl) {
        for (const k of ['video_start_frame_url', 'start_frame_image', 'start_image_url', 'first_frame_url']) body[k] = opts.videoStartFrameUrl;
      }
      if (opts.videoEndFrameUrl) {
        for (const k of ['video_end_frame_url', 'end_frame_image', 'end_image_url', 'last_frame_url']) body[k] = opts.videoEndFrameUrl;
      }
      if (opts.audioEnabled !== undefined) body.audio = body.audio_enabled = opts.audioEnabled;
      answer = await this.post(url, headers, body);
    }
    const a = obj(answer);
    const taskId = str(obj(a.output).task_id) || str(a.id) || str(obj(arr(a.data)[0]).task_id);
    const urls = videoUrlsOf(answer);
    if (taskId) return { status: 'submitted', taskId, raw: answer, urls, providerId: config.id };
    if (urls.length) return { status: 'completed', url: urls[0], urls };
    throw new Error(str(obj(a.error).message) || '视频接口未返回任务 ID 或地址');
  }

  async checkVideoTask(config: ProviderConfig, taskId: string): Promise<VideoTaskState> {
    const base = trimBase(config.baseUrl);
    let url: string;
    if (onDomain(base, PROVIDER_DOMAINS.bigmodel)) url = new URL(base).origin + '/api/paas/v4/async-result/' + taskId;
    else if (config.defaultModel.startsWith('veo_') && onDomain(base, PROVIDER_DOMAINS.videoRelay)) url = base + '/videos/' + encodeURIComponent(taskId);
    else if (isRelay(base) || config.defaultModel.includes('veo')) url = `${base}/videos/status?id=${encodeURIComponent(taskId)}&model=${encodeURIComponent(config.defaultModel)}`;
    else url = base + '/videos/' + taskId;
    let answer: unknown;
    try {
      answer = await this.get(url, { Authorization: 'Bearer ' + (await keyOf(config, this.parts.deps.accessToken)) });
    } catch (e) {
      Logger.warn(TAG, '视频任务查询失败，视为处理中:', messageOf(e));
      return { status: 'processing', urls: [], progress: 0 };
    }
    const a = obj(answer);
    const status = (str(a.status) || str(obj(a.output).task_status) || str(obj(a.data).status)).toLowerCase();
    const urls = videoUrlsOf(answer);
    if (['succeed', 'success', 'succeeded', 'completed', 'finished'].includes(status) || urls.length) {
      if (urls.length) return { status: 'completed', url: urls[0], urls, progress: 100, raw: answer };
      return { status: 'failed', urls: [], error: '任务已完成，但未能解析到视频地址。响应数据: ' + JSON.stringify(answer), progress: 0, raw: answer };
    }
    if (['failed', 'error', 'expired', 'cancelled'].includes(status)) return { status: 'failed', urls: [], error: str(obj(a.error).message) || '任务失败', progress: 0, raw: answer };
    const progress = Number(a.progress);
    return { status: 'processing', urls: [], progress: Number.isFinite(progress) ? progress : 0, raw: answer };
  }

  async generateAudio(config: ProviderConfig, text: string, opts: AudioOptions): Promise<{ url: string }> {
    const url = trimBase(config.baseUrl) + '/audio/speech';
    const answer = obj(await this.post(url, await this.authHeaders(config), { model: opts.model || 'tts-1', input: text, voice: opts.voice || 'alloy', response_format: opts.format || 'mp3' }));
    const found = str(answer.url) || str(obj(arr(answer.data)[0]).url);
    if (!found) throw new Error('音频接口未返回有效的播放地址');
    return { url: found };
  }
}
