// The AI service against the loopback fake provider: provider choice, headers, plain and streamed
// chat with their limits and failures, the local engine adapter, and the image, video and speech
// adapters with their task polling. Media requests go through a stand-in of the native proxy
// commands that behaves as they do (the body as text; a failed status as "HTTP <status>: <body>").
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AI_TIMINGS,
  createAIService,
  defaultAiServiceDeps,
  defineModelStore,
  ENGINE_USE_KEY,
  getModelType,
  injectTimeContext,
  injectTimeContextToPrompt,
  parseImageSizeFromPrompt,
  TIME_MARKER,
  type AiService,
  type AiServiceDeps,
  type AiTimings,
  type ProviderRecord,
} from '../../../web/ai';
import { cutAt, FakeProvider, sseAnswer, sseDelta, streamed } from '../support/fake_provider';

let fake: FakeProvider;
beforeAll(async () => {
  fake = await FakeProvider.start();
});
afterAll(() => fake.stop());

// Each test's own service, its parts and limits, which a test may change.
let deps: AiServiceDeps;
let timings: AiTimings;
let AIService: AiService;
const calls: { cmd: string; args: unknown }[] = [];
let token: string | null = 'account-token';

async function proxied(res: Response): Promise<string> {
  const t = await res.text();
  if (!res.ok) throw `HTTP ${res.status}: ${t || '(empty response)'}`;
  return t;
}

const testDeps: Partial<AiServiceDeps> = {
  fetch: (url, init) => fetch(url, init),
  proxyPost: async (url, headers, body) => proxied(await fetch(url, { method: 'POST', headers, body })),
  proxyGet: async (url, headers) => proxied(await fetch(url, { headers })),
  proxyMultipart: async (url, headers, fields) => {
    const form = new FormData();
    for (const [k, v] of fields) form.append(k, v);
    return proxied(await fetch(url, { method: 'POST', headers, body: form }));
  },
  accessToken: async () => token,
};

class MemoryStorage {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}
let shared: MemoryStorage;

// The model store of a window other than the main one, over a stand-in of the engine's commands.
const useModelStore = defineModelStore({
  call: async (cmd: string, args: unknown) => {
    calls.push({ cmd, args });
    if (cmd === 'get_engine_status') return { installed: true, running: true, loaded_model: 'gguf-a', port: 8081 };
    if (cmd === 'probe_llama_health') return true;
    return null;
  },
  listen: async () => () => {},
  label: () => 'aichat',
  shared: () => shared as unknown as Storage,
});

function setProviders(providers: Record<string, ProviderRecord>, active: string) {
  const s = useModelStore();
  s.providers = Object.fromEntries(Object.entries(providers).map(([id, p]) => [id, s.normalizeProviderModelCapabilities(p)]));
  s.activeProviderId = active;
  return s;
}

const remote = (over: Partial<ProviderRecord> = {}): ProviderRecord => ({ name: 'Fake', apiKey: 'sk-test', baseUrl: fake.url('/v1'), defaultModel: 'fake-chat', ...over });

beforeEach(() => {
  fake.reset();
  calls.length = 0;
  token = 'account-token';
  shared = new MemoryStorage();
  deps = { ...defaultAiServiceDeps(), ...testDeps, store: () => useModelStore(), shared: () => shared as unknown as Storage };
  timings = { ...AI_TIMINGS, imagePollMs: 5, imagePolls: 4, engineUseNoteMs: 0 };
  AIService = createAIService(deps, { ai: timings });
  setActivePinia(createPinia());
  setProviders({ p: remote() }, 'p');
});

const chatBody = () => fake.seen('/chat/completions', 'POST').at(-1)!.json as Record<string, unknown>;

describe('time context', () => {
  it('goes in front of the first system message, replacing an earlier block', () => {
    const now = new Date(2026, 0, 2, 3, 4, 5);
    const once = injectTimeContext([{ role: 'system', content: '  You help.  ' }, { role: 'user', content: 'hi' }], now);
    const twice = injectTimeContext(once, now);
    expect(twice).toEqual(once);
    const text = once[0].content as string;
    expect(text.startsWith(`\n${TIME_MARKER}\n[环境上下文] 当前时间: 2026-01-02T03:04:05`)).toBe(true);
    expect(text).toMatch(/, 时区: .* \(UTC[+-]\d+(:\d\d)?\)\n<!-- TIME_CONTEXT -->\nYou help\.$/);
    const none = injectTimeContext([{ role: 'user', content: 'hi' }], now);
    expect(none.map((m) => m.role)).toEqual(['system', 'user']);
    expect((none[0].content as string).startsWith(TIME_MARKER)).toBe(true);
    expect(injectTimeContextToPrompt('draw', now)).toMatch(/^\[当前时间: 2026-01-02T03:04:05[+-]\d\d:\d\d, 时区: .*\(UTC.*\)\]\ndraw$/);
  });
});

describe('chat', () => {
  it('sends the request with the headers of the provider kind', async () => {
    setProviders({ p: remote({ features: { webSearch: true, maxTokens: 2048 } }), a: remote({ name: 'A', baseUrl: fake.url('/anthropic/v1'), apiKey: 'sk-ant' }), n: remote({ apiKey: '' }) }, 'p');
    const r = await AIService.chatCompletion({ messages: [{ role: 'user', content: 'hi' }], temperature: 'warm' });
    expect(r.choices[0].message.content).toBe('Hello from fake');
    expect(chatBody()).toMatchObject({ model: 'fake-chat', temperature: 0.7, max_tokens: 2048, stream: false, plugins: ['web_search'], enable_search: true });
    expect(fake.requests.at(-1)!.headers.authorization).toBe('Bearer sk-test');

    await AIService.chatCompletion({ providerId: 'a', messages: [{ role: 'user', content: 'hi' }], temperature: 0.2, maxTokens: 9 });
    const anth = fake.requests.at(-1)!;
    expect([anth.path, anth.headers['x-api-key'], anth.headers.authorization]).toEqual(['/anthropic/v1/chat/completions', 'sk-ant', undefined]);
    expect(chatBody()).toMatchObject({ temperature: 0.2, max_tokens: 9 });

    await AIService.chat([{ role: 'user', content: 'hi' }], undefined);
    await AIService.chatCompletion({ providerId: 'n', messages: [{ role: 'user', content: 'x' }] });
    expect(fake.requests.at(-1)!.headers.authorization).toBeUndefined();
  });

  it('an official model carries the account token, and without one fails before any request', async () => {
    setProviders({ 'official-m': remote({ apiKey: 'uzbkwuhe-dsjiz-aejplcvzgna', defaultModel: 'm' }) }, 'official-m');
    await AIService.chat([{ role: 'user', content: 'hi' }]);
    expect(fake.requests.at(-1)!.headers.authorization).toBe('Bearer account-token');
    token = null;
    const before = fake.requests.length;
    await expect(AIService.chat([{ role: 'user', content: 'hi' }])).rejects.toThrow('官方模型认证失败: 无法获取官方模型鉴权 Token，请确认已登录');
    await expect(AIService.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }] }, () => {})).rejects.toThrow('官方模型认证失败');
    expect(fake.requests.length).toBe(before);
  });

  it('picks the named provider, else the provider of the named model', async () => {
    setProviders({ p: remote(), q: remote({ name: 'Q', baseUrl: fake.url('/q/v1'), defaultModel: 'q-model', supportedModels: ['q-model', 'q-two'] }) }, 'p');
    await AIService.chat([{ role: 'user', content: 'hi' }], 'q-two');
    expect([fake.requests.at(-1)!.path, chatBody().model]).toEqual(['/q/v1/chat/completions', 'q-two']);
    await AIService.chatCompletion({ providerId: 'q', messages: [{ role: 'user', content: 'hi' }] });
    expect(chatBody().model).toBe('q-model');
    // A provider id that does not offer the named model gives way to the one that does.
    await AIService.chatCompletion({ providerId: 'q', model: 'fake-chat', messages: [{ role: 'user', content: 'hi' }] });
    expect(fake.requests.at(-1)!.path).toBe('/v1/chat/completions');
  });

  it('failures give their texts', async () => {
    const cases: [object, string][] = [
      [{ status: 401, body: { error: { message: 'bad key' } } }, 'API Error: bad key'],
      [{ status: 400, body: { message: 'model not found' } }, 'model not found'],
      [{ status: 502, headers: { 'Content-Type': 'text/html' }, body: '<html><body>Bad gateway</body></html>' }, 'API 请求失败 (HTTP 502)'],
      [{ status: 200, headers: { 'Content-Type': 'text/html' }, body: '<html>login</html>' }, 'API 返回的内容不是 JSON (HTTP 200)'],
    ];
    for (const [answer, text] of cases) {
      fake.script('POST', '/chat/completions', answer);
      await expect(AIService.chat([{ role: 'user', content: 'hi' }])).rejects.toThrow(text);
    }
    timings.chatTimeoutMs = 60;
    fake.script('POST', '/chat/completions', { steps: [{ stall: true }] });
    await expect(AIService.chat([{ role: 'user', content: 'hi' }])).rejects.toThrow(/^AI 请求超时 \(0\.06s\)$/);
  });
});

describe('streamed chat', () => {
  const collect = async (req: Parameters<typeof AIService.chatCompletionStream>[0] = { messages: [{ role: 'user', content: 'hi' }] }) => {
    const got: string[] = [];
    await AIService.chatCompletionStream(req, (t) => got.push(t));
    return got;
  };

  it('passes each delta, whatever the byte where the network cuts the stream', async () => {
    const body = sseAnswer(['你好', '，世界 🌍', ' ok']);
    const bytes = new TextEncoder().encode(body);
    const offsets = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
    fake.script('POST', '/chat/completions', streamed(cutAt(body, offsets).flatMap((s) => [s, { pause: 0 }])));
    expect((await collect()).join('')).toBe('你好，世界 🌍 ok');
    expect(chatBody().stream).toBe(true);
  });

  it('ends at [DONE] even when more follows, and skips events that do not parse', async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') + 'data: {broken\n\n: comment\nevent: x\n' + sseDelta('b') + 'data: [DONE]\n\n' + sseDelta('junk') + 'garbage' }, { stall: true }]));
    expect(await collect()).toEqual(['a', 'b']);
  });

  it('reads what remains once at the end, and a stream cut inside an event ends', async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') + sseDelta('tail').trimEnd() }]));
    expect(await collect()).toEqual(['a', 'tail']);
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') + 'data: {"choices":[{"delta":{"content":"cut' }]));
    expect(await collect()).toEqual(['a']);
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') + 'data: {"choi' }, { drop: true }]));
    await expect(collect()).rejects.toThrow();
  });

  it('takes an event of 10 MB and bytes that are not UTF-8', async () => {
    const big = 'x'.repeat(10 * 1024 * 1024);
    const event = new TextEncoder().encode(sseDelta(big));
    fake.script('POST', '/chat/completions', streamed([...cutAt(event, Array.from({ length: 200 }, (_, i) => (i + 1) * 50_000)), { send: 'data: [DONE]\n\n' }]));
    const got = await collect();
    expect(got.join('').length).toBe(big.length);
    const bad = Uint8Array.from([...new TextEncoder().encode('data: {"choices":[{"delta":{"content":"a'), 0xff, 0xfe, ...new TextEncoder().encode('b"}}]}\n\ndata: [DONE]\n\n')]);
    fake.script('POST', '/chat/completions', streamed([{ send: bad }]));
    expect(await collect()).toEqual(['a\ufffd\ufffdb']);
  });

  it('an HTML page or a failed status ends with its text', async () => {
    fake.script('POST', '/chat/completions', { status: 200, headers: { 'Content-Type': 'text/html' }, body: '<html>portal</html>' });
    await expect(collect()).rejects.toThrow('API 返回了网页而不是事件流 (HTTP 200)');
    fake.script('POST', '/chat/completions', { status: 429, body: { error: { message: 'slow down' } } });
    await expect(collect()).rejects.toThrow('API Error: slow down');
  });

  it('times out waiting for the first data', async () => {
    Object.assign(timings, { firstDataMs: 150, silenceMs: 400 });
    fake.script('POST', '/chat/completions', streamed([{ pause: 1000 }, { send: sseAnswer(['late']) }]));
    await expect(collect()).rejects.toThrow('AI 模型无响应（0.15s 内未返回任何数据），当前模型可能不可用，请检查模型配置');
    fake.script('POST', '/chat/completions', { steps: [{ stall: true }] });
    await expect(collect()).rejects.toThrow('AI 模型无响应');
  });

  it('data keeps a stream past the first-data limit, each piece puts off the silence limit', async () => {
    // The limits run on a clock the test moves, and each piece is sent once the one before has
    // come: how busy the machine is changes nothing.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      Object.assign(timings, { firstDataMs: 150, silenceMs: 400 });
      const got: string[] = [];
      const arrivals: (() => void)[] = [];
      const arrived = (n: number) => new Promise<void>((r) => (got.length >= n ? r() : arrivals.push(r)));
      let sendB = () => {};
      let sendC = () => {};
      const b = new Promise<void>((r) => (sendB = r));
      const c = new Promise<void>((r) => (sendC = r));
      fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') }, { until: b }, { send: sseDelta('b') }, { until: c }, { send: sseDelta('c') }, { stall: true }]));
      let settled = false;
      const run = AIService.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }] }, (t) => {
        got.push(t);
        arrivals.splice(0).forEach((r) => r());
      });
      run.catch(() => {}).finally(() => (settled = true));
      // A piece, or the stream's end when it ends too soon.
      const piece = (n: number) => Promise.race([arrived(n), run.then(() => Promise.reject(new Error('the stream ended')))]);
      await piece(1);
      vi.advanceTimersByTime(300);
      sendB();
      await piece(2);
      vi.advanceTimersByTime(399);
      sendC();
      await piece(3);
      vi.advanceTimersByTime(399);
      await new Promise((r) => setImmediate(r));
      expect(settled).toBe(false);
      vi.advanceTimersByTime(1);
      await expect(run).rejects.toThrow('AI 流式请求超时（0.4s 无响应），请检查网络连接或减少输入内容长度后重试');
      expect(got).toEqual(['a', 'b', 'c']);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the caller's signal aborts at once with USER_ABORTED", async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta('a') }, { stall: true }]));
    const ctl = new AbortController();
    const got: string[] = [];
    const run = AIService.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }], signal: ctl.signal }, (t) => {
      got.push(t);
      ctl.abort();
    });
    await expect(run).rejects.toMatchObject({ name: 'AbortError', message: 'USER_ABORTED' });
    expect(got).toEqual(['a']);
    const pre = new AbortController();
    pre.abort();
    await expect(AIService.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }], signal: pre.signal }, () => {})).rejects.toMatchObject({ message: 'USER_ABORTED' });
  });
});

describe('local engine', () => {
  it('checks the health, moves later system messages to the user role and notes the use', async () => {
    // The built-in entry speaks the engine's protocol (a model file's own entry is OpenAI-compatible).
    setProviders({ 'local-engine': { name: 'Engine', apiKey: 'local-engine', baseUrl: fake.url('/v1'), defaultModel: 'gguf-a' } }, 'local-engine');
    const got: string[] = [];
    await AIService.chatCompletionStream({ messages: [{ role: 'system', content: 's1' }, { role: 'user', content: 'u' }, { role: 'system', content: 's2' }] }, (t) => got.push(t));
    expect(got.join('')).toBe('Hello from fake');
    expect(fake.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /health', 'POST /v1/chat/completions']);
    expect((chatBody().messages as { role: string }[]).map((m) => m.role)).toEqual(['system', 'user', 'user']);
    expect(calls.some((c) => c.cmd === 'get_engine_status')).toBe(true);
    expect(shared.getItem(ENGINE_USE_KEY)).not.toBeNull();

    fake.script('GET', '/health', { status: 503, body: { status: 'loading' } });
    await expect(AIService.chat([{ role: 'user', content: 'hi' }])).rejects.toThrow('本地引擎服务响应异常');
    setProviders({ 'local-engine': { name: 'Engine', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:1/v1', defaultModel: 'gguf-a' } }, 'local-engine');
    await expect(AIService.chat([{ role: 'user', content: 'hi' }])).rejects.toThrow('本地引擎服务未启动。\n\n请在控制台中点击 llama.cpp 引擎的「启动」按钮');
    await expect(AIService.generateImage('cat')).rejects.toThrow('服务商 "Engine" 不支持图片生成。请切换到支持绘图的服务商（如 MiniMax、阿里云百炼等）。');
    await expect(AIService.generateAudio('hi')).rejects.toThrow('不支持语音合成。请切换到支持 TTS 的服务商（如 OpenAI 等）。');
    await expect(AIService.generateVideo('go')).rejects.toThrow('不支持视频生成。请切换到支持视频的服务商（如 火山引擎/豆包、阿里云 Wan 等）。');
    expect(await AIService.checkVideoTask('t1')).toMatchObject({ status: 'failed', error: '当前服务商不支持视频任务查询' });
  });
});

describe('images', () => {
  const image = (opts = {}) => AIService.generateImages('a red cat', opts);

  it('normalises sizes, retries a refused odd size once on the relay, and reads every answer form', async () => {
    fake.script('POST', '/images/generations', { body: { data: [{ url: 'https://img/1.png' }, { b64_json: 'AAAA' }, { url: 'https://img/1.png' }] } });
    expect(await image({ size: '2048x1152' })).toEqual(['https://img/1.png', 'data:image/png;base64,AAAA']);
    expect(fake.requests.at(-1)!.json).toMatchObject({ model: 'fake-chat', size: '1792x1024', n: 1 });
    expect((fake.requests.at(-1)!.json as { prompt: string }).prompt).toMatch(/^\[当前时间: .*\]\na red cat$/);

    setProviders({ r: remote({ baseUrl: fake.url('/api/ai-proxy'), defaultModel: 'img-x' }) }, 'r');
    fake.script('POST', '/images/generations', { status: 400, body: { message: 'size' } }, { body: { output: { results: [{ url: 'https://img/2.png' }] } } });
    expect(await image({ size: '2048x1152' })).toEqual(['https://img/2.png']);
    expect(fake.seen('/images/generations').slice(-2).map((r) => (r.json as { size: string }).size)).toEqual(['2048x1152', '1792x1024']);
    fake.script('POST', '/images/generations', { status: 401, body: 'no' });
    await expect(image({ size: '1024x1024' })).rejects.toThrow('401 Unauthorized: API Key 无效或已过期');
  });

  it('kling models take an aspect ratio, and their reference data URLs are checked', async () => {
    setProviders({ r: remote({ baseUrl: fake.url('/api/ai-proxy'), defaultModel: 'kling-v2' }) }, 'r');
    fake.script('POST', '/images/generations', { body: { url: 'https://img/k.png' } });
    await image({ size: '1920x1080', referenceImageUrls: ['https://ref/1.png', 'https://ref/2.png'], imageFidelity: 0.5 });
    expect(fake.requests.at(-1)!.json).toMatchObject({ aspect_ratio: '16:9', image: 'https://ref/1.png', image_fidelity: 0.5 });
    expect((fake.requests.at(-1)!.json as Record<string, unknown>).size).toBeUndefined();
    expect((fake.requests.at(-1)!.json as { subject_reference: unknown[] }).subject_reference).toHaveLength(2);
    for (const [size, ratio] of [['1000x1000', '1:1'], ['720x1280', '9:16'], ['2560x1080', '21:9'], ['bad', '1:1']]) {
      await image({ size });
      expect((fake.requests.at(-1)!.json as { aspect_ratio: string }).aspect_ratio, size).toBe(ratio);
    }
    const { nearestAspectRatio, klingPayload } = await import('../../../web/ai');
    expect(nearestAspectRatio('1400x1000')).toBe('4:3');
    expect(klingPayload('data:image/png;base64,iVBORw0KGgo=')).toBe('iVBORw0KGgo=');
    expect(() => klingPayload('data:image/gif;base64,R0lGOD==')).toThrow('七牛 Kling 参考图片仅支持 PNG 或 JPEG 格式');
    expect(() => klingPayload('data:image/png;base64,@@@@')).toThrow('参考图片 Base64 数据格式无效');
    expect(() => klingPayload('data:image/jpeg;base64,')).toThrow('七牛 Kling 参考图片为空或超过 10MB 上限');
  });

  it('polls a task until it succeeds, fails or runs out', async () => {
    fake.script('POST', '/images/generations', { body: { task_id: 't1', status: 'queued' } });
    fake.script('GET', '/images/tasks/t1', { body: { status: 'running' } }, { body: { status: 'succeeded', data: [{ url: 'https://img/t.png' }] } });
    expect(await image()).toEqual(['https://img/t.png']);
    expect(fake.seen('/images/tasks/t1')).toHaveLength(2);
    fake.script('GET', '/images/tasks/t1', { body: { status: 'failed', status_message: 'nsfw' } });
    await expect(image()).rejects.toThrow('nsfw');
    fake.script('GET', '/images/tasks/t1', { body: { status: 'running' } });
    await expect(image()).rejects.toThrow('图片生成超时');
    fake.script('POST', '/images/generations', { body: '' });
    await expect(image()).rejects.toThrow('图片生成接口返回空响应');
    fake.script('POST', '/images/generations', { body: { error: { message: 'quota' } } });
    await expect(image()).rejects.toThrow('quota');
  });

  it('on the MiniMax host and on DashScope take their own forms', async () => {
    setProviders({ m: remote({ baseUrl: 'https://api.minimax.chat/v1', defaultModel: 'image-01' }) }, 'm');
    const seen: string[] = [];
    deps.proxyPost = async (url, _h, body) => (seen.push(url + ' ' + body), JSON.stringify({ data: { image_urls: [] }, url: 'https://img/m.png' }));
    expect(await image({ referenceImageUrl: 'https://ref/a.png' })).toEqual(['https://img/m.png']);
    expect(seen[0]).toMatch(/^https:\/\/api\.minimax\.chat\/v1\/image_generation /);
    expect(JSON.parse(seen[0].split(' ').slice(1).join(' '))).toMatchObject({ model: 'image-01', response_format: 'url', subject_reference: [{ type: 'image_url', image_url: { url: 'https://ref/a.png' } }] });

    Object.assign(deps, testDeps);
    setProviders({ d: remote({ baseUrl: fake.url('/dashscope/api/v1'), defaultModel: 'wan2.1-t2i-plus' }) }, 'd');
    fake.script('POST', '/api/v1/services/aigc/multimodal-generation/generation', { body: { output: { results: [{ url: 'https://img/d.png' }] } } }, { body: { output: { task_id: 'dt' } } });
    expect(await image({ size: '1280x720' })).toEqual(['https://img/d.png']);
    const req = fake.requests.at(-1)!;
    expect(req.headers['x-dashscope-async']).toBe('enable');
    expect(req.json).toMatchObject({ model: 'wan2.1-t2i-plus', parameters: { size: '1280*720', n: 1 } });
    await expect(image()).rejects.toThrow('图片生成任务已提交 (TaskID: dt)，通常需要 10-20 秒，请稍后查看。');
  });
});

describe('videos and speech', () => {
  it('submits and checks tasks on each protocol', async () => {
    fake.script('POST', '/v1/videos', { body: { id: 'v1', status: 'queued' } });
    const sub = await AIService.generateVideo('a wave', { videoStartFrameUrl: 'https://f/1.png', duration: 5, audioEnabled: false });
    expect(sub).toMatchObject({ status: 'submitted', taskId: 'v1', providerId: 'p' });
    expect(fake.requests.at(-1)!.json).toMatchObject({ size: '1280x720', duration: 5, first_frame_url: 'https://f/1.png', audio: false, audio_enabled: false });
    const states: [object, object][] = [
      [{ status: 'processing', progress: 40 }, { status: 'processing', progress: 40 }],
      [{ status: 'succeeded', data: [{ url: 'https://v/1.mp4' }] }, { status: 'completed', url: 'https://v/1.mp4' }],
      [{ status: 'completed' }, { status: 'failed', error: expect.stringContaining('任务已完成，但未能解析到视频地址。响应数据: ') }],
      [{ status: 'expired', error: { message: 'too late' } }, { status: 'failed', error: 'too late' }],
    ];
    for (const [answer, want] of states) {
      fake.script('GET', '/v1/videos/v1', { body: answer });
      expect(await AIService.checkVideoTask('v1', 'p')).toMatchObject(want);
    }
    fake.script('GET', '/v1/videos/v1', { status: 500, body: 'down' });
    expect(await AIService.checkVideoTask('v1', 'p')).toMatchObject({ status: 'processing', progress: 0 });

    setProviders({ ark: remote({ baseUrl: fake.url('/api/v3'), defaultModel: 'doubao-seedance-1-0' }) }, 'ark');
    const { VolcengineAdapter } = await import('../../../web/ai/service/volcengine_adapter');
    const ark = new VolcengineAdapter({ deps, timings });
    const cfg = useModelStore().providerConfig('ark')!;
    fake.script('POST', '/api/v3/contents/generations/tasks', { body: { id: 'a1' } });
    expect(await ark.generateVideo(cfg, 'go', { referenceImageUrl: 'https://r/1.png', videoEndFrameUrl: 'https://r/2.png' })).toMatchObject({ status: 'submitted', taskId: 'a1' });
    expect((fake.requests.at(-1)!.json as { content: unknown[] }).content).toEqual([
      { type: 'text', text: 'go' },
      { type: 'image_url', image_url: { url: 'https://r/1.png' }, role: 'first_frame' },
      { type: 'image_url', image_url: { url: 'https://r/2.png' }, role: 'last_frame' },
    ]);
    fake.script('GET', '/api/v3/contents/generations/tasks/a1', { body: { status: 'succeeded', content: { video_url: 'https://v/a.mp4' } } });
    expect(await ark.checkVideoTask(cfg, 'a1')).toMatchObject({ status: 'completed', url: 'https://v/a.mp4' });

    setProviders({ d: remote({ baseUrl: fake.url('/api/v1'), defaultModel: 'wan2.1-t2v-plus' }) }, 'd');
    const { DashScopeAdapter } = await import('../../../web/ai/service/dashscope_adapter');
    const ds = new DashScopeAdapter({ deps, timings });
    const dcfg = useModelStore().providerConfig('d')!;
    fake.script('POST', '/api/v1/services/aigc/video-generation/video-synthesis', { body: { output: { task_id: 'd1' } } });
    expect(await ds.generateVideo(dcfg, 'go', { referenceImageUrl: 'https://r/1.png' })).toMatchObject({ status: 'submitted', taskId: 'd1' });
    expect(fake.requests.at(-1)!.json).toMatchObject({ input: { prompt: 'go', img_url: 'https://r/1.png' }, parameters: { size: '1280*720' } });
    fake.script('GET', '/api/v1/tasks/d1', { body: { output: { task_status: 'FAILED', message: 'bad' } } });
    expect(await ds.checkVideoTask(dcfg, 'd1')).toMatchObject({ status: 'failed', error: 'bad' });
  });

  it('the video relay takes multipart fields; speech answers a URL', async () => {
    setProviders({ veo: remote({ baseUrl: 'https://video-relay.orbitane.invalid/v1', defaultModel: 'veo_3_1-fast-fl' }) }, 'veo');
    let sent: { url: string; headers: Record<string, string>; fields: [string, string][] } | null = null;
    deps.proxyMultipart = async (url, headers, fields) => ((sent = { url, headers, fields }), JSON.stringify({ id: 'veo-1' }));
    expect(await AIService.generateVideo('go', { referenceImageUrls: ['https://r/1.png', 'https://r/2.png'] })).toMatchObject({ status: 'submitted', taskId: 'veo-1' });
    expect(sent!.url).toBe('https://video-relay.orbitane.invalid/v1/videos');
    expect(sent!.headers).toEqual({ Authorization: 'Bearer sk-test' });
    expect(sent!.fields.map(([k]) => k)).toEqual(['model', 'prompt', 'size', 'input_reference[]', 'input_reference[]']);

    Object.assign(deps, testDeps);
    setProviders({ p: remote({ defaultModel: 'tts-1' }) }, 'p');
    fake.script('POST', '/audio/speech', { body: { data: [{ url: 'https://a/1.mp3' }] } }, { body: {} });
    expect(await AIService.generateAudio('hello', { voice: 'nova' })).toEqual({ url: 'https://a/1.mp3' });
    expect(fake.requests.at(-1)!.json).toEqual({ model: 'tts-1', input: 'hello', voice: 'nova', response_format: 'mp3' });
    await expect(AIService.generateAudio('hello')).rejects.toThrow('音频接口未返回有效的播放地址');
  });
});

describe('model kinds, sizes and prompt optimisation', () => {
  it('name the kind of a model by the store or by its id', () => {
    const cases: [string, string][] = [
      ['wan2.1-t2v-plus', 'video'],
      ['gpt-4o', 'text'],
      ['my-model', 'unknown'],
      ['dall-e-3', 'unknown'],
      ['dalle-mini', 'image'],
      ['eleven-multilingual', 'audio'],
      ['doubao-seedance-1', 'video'],
      ['cogview-3', 'image'],
    ];
    for (const [id, kind] of cases) expect(getModelType(id), id).toBe(kind);
    const store = { allModels: [{ id: 'x', providerId: 'a', capabilities: ['image', 'video'] }, { id: 'x', providerId: 'b', capabilities: ['chat'] }] };
    expect(getModelType('x', store)).toBe('video');
    expect(getModelType('x', store, 'b')).toBe('text');
  });

  it('read a size from the prompt', () => {
    expect(parseImageSizeFromPrompt('一张 16:9 的海报', 1024)).toBe('1368x768');
    expect(parseImageSizeFromPrompt('poster 1920×1080 please', 1024)).toBe('1920x1080');
    expect(parseImageSizeFromPrompt('竖版壁纸', 1024)).toBe('776x1368');
    expect(parseImageSizeFromPrompt('3：4 portrait', 1024)).toBe('888x1184');
    expect(parseImageSizeFromPrompt('a cat', 1024)).toBeUndefined();
  });

  it('optimises a prompt by streaming, with the resources in front', async () => {
    const got: string[] = [];
    const out = await AIService.optimizePrompt('总结 {{报告.docx}}', (t) => got.push(t), '报告.docx');
    expect(out).toBe('Hello from fake');
    expect(got.join('')).toBe(out);
    const body = chatBody() as { temperature: number; messages: { role: string; content: string }[] };
    expect(body.temperature).toBe(0.5);
    expect(body.messages[0].content).toContain('{{$F_NODE_XXXXXXXX}}');
    expect(body.messages[1].content).toBe('【当前节点可用的资源】\n报告.docx\n\n---\n【需要优化的提示词】\n总结 {{报告.docx}}');
    expect(await AIService.checkHealth()).toBe(true);
    expect(chatBody()).toMatchObject({ max_tokens: 5 });
  });
});
