// The model manager's logic and the API lab's conversation over scripted stores and services:
// counters, the connect checks (local targets unprobed, remote ones probed and key-checked), the
// repair's choices, and failures explained.
import { describe, expect, it } from 'vitest';
import type { ModelStore } from '../../../web/ai/store/model_store';
import type { AiService } from '../../../web/ai/service/ai_service';
import type { ProviderRecord } from '../../../web/ai/providers/record';
import { counters, fieldsForPreset, fieldsForRecord, fixEnvironment, clearTextWarning, submitConnect, type ConnectFields } from '../../../web/windows/main/models/manager';
import { diagnose, errorDetails, historyStep, runTest, type TestMessage } from '../../../web/windows/main/models/api_test';

const gguf = (m: string): ProviderRecord => ({ name: m, apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1', defaultModel: m, supportedModels: [m] });
const remote = (name: string): ProviderRecord => ({ name, apiKey: 'sk-1', baseUrl: 'https://llm.example.test/v1', defaultModel: 'm', supportedModels: ['m', 'n'] });

describe('the counters', () => {
  it('say what is configured', () => {
    expect(counters({ providers: {}, activeProviderId: '' })).toEqual({ main: '待配置', api: 0, local: 0, configured: false });
    const providers = { a: gguf('a'), b: gguf('b'), lm: { ...remote('LM'), apiKey: '', baseUrl: 'http://localhost:1234/v1' }, r: remote('Remote'), s: remote('Other') };
    expect(counters({ providers, activeProviderId: 'r' })).toEqual({ main: 'Remote', api: 2, local: 3, configured: true });
    expect(counters({ providers: { x: { ...remote('未配置') } }, activeProviderId: 'x' }).configured).toBe(false);
  });
});

describe('the connect dialog', () => {
  function world() {
    const calls: string[] = [];
    const written: [string, ProviderRecord][] = [];
    const answers: Record<string, unknown> = { probe_url: true, verify_api_key: 0 };
    const d = {
      store: {
        addProvider: async (id: string, r: ProviderRecord) => void written.push([id, r]),
        updateProviderConfig: async (id: string, r: Partial<ProviderRecord>) => void written.push([id, r as ProviderRecord]),
      },
      call: async (cmd: string) => (calls.push(cmd), answers[cmd]),
      now: () => 1700,
    };
    return { calls, written, answers, d };
  }
  const custom = (over: Partial<ConnectFields>): ConnectFields => ({ ...fieldsForPreset('custom', { preset: 'deepseek', name: '', apiKey: '', baseUrl: '', model: '', capability: 'chat' }), ...over });

  it('a localhost custom provider without a key is written without a probe', async () => {
    const w = world();
    const r = await submitConnect(custom({ name: 'Mine', baseUrl: 'http://localhost:8000/v1', model: 'qwen' }), null, w.d);
    expect(r).toEqual({ ok: true, id: 'custom_1700', toast: '添加成功,请在应用环境中启用' });
    expect(w.calls).toEqual([]);
    expect(w.written[0][1]).toMatchObject({ name: 'Mine', apiKey: '', baseUrl: 'http://localhost:8000/v1', defaultModel: 'qwen' });
  });

  it('a remote one needs a key, an answer and an accepted key', async () => {
    const w = world();
    const base = custom({ name: 'Far', baseUrl: 'https://far.test/v1', model: 'm1' });
    expect(await submitConnect(base, null, w.d)).toEqual({ ok: false, error: '缺少必填配置 项' });
    w.answers.verify_api_key = 1;
    expect(await submitConnect({ ...base, apiKey: 'sk-x' }, null, w.d)).toEqual({ ok: false, error: '连接失败，请检查配置。' });
    w.answers.probe_url = false;
    expect(await submitConnect({ ...base, apiKey: 'sk-x' }, null, w.d)).toEqual({ ok: false, error: '连接失败，请检查配置。' });
    expect(w.calls).toEqual(['probe_url', 'verify_api_key', 'probe_url']);
    w.answers.probe_url = true;
    w.answers.verify_api_key = 0;
    expect(await submitConnect({ ...base, apiKey: ' sk-x ', capability: '' }, null, w.d)).toEqual({ ok: false, error: '请选择一种模型能力' });
    expect(await submitConnect({ ...base, apiKey: ' sk-x ' }, 'custom_1', w.d)).toEqual({ ok: true, id: 'custom_1', toast: '修改成功' });
    expect(w.written).toEqual([['custom_1', expect.objectContaining({ apiKey: 'sk-x', baseUrl: 'https://far.test/v1' })]]);
    // A preset fills address and model from its own; editing finds the preset by its address.
    const ds = fieldsForPreset('deepseek', base);
    expect(ds).toMatchObject({ preset: 'deepseek', baseUrl: '', model: '', capability: 'chat' });
    expect(await submitConnect({ ...ds, apiKey: 'sk-y' }, null, w.d)).toMatchObject({ ok: true, id: 'deepseek_1700' });
    expect(fieldsForRecord(w.written.at(-1)![1])).toMatchObject({ preset: 'deepseek', model: 'deepseek-chat', capability: 'chat' });
  });

  it('warns while a key would travel in clear to another host', () => {
    const text = '该服务地址使用 http://，API Key 将以明文在网络上传输，请改用 https:// 地址';
    expect(clearTextWarning(custom({ apiKey: 'sk', baseUrl: 'http://10.0.0.5:8000/v1' }))).toBe(text);
    expect(clearTextWarning(custom({ apiKey: 'sk', baseUrl: 'http://127.0.0.1:8000/v1' }))).toBe(null);
    expect(clearTextWarning(custom({ apiKey: 'sk', baseUrl: 'https://far.test/v1' }))).toBe(null);
    expect(clearTextWarning(custom({ apiKey: '', baseUrl: 'http://far.test/v1' }))).toBe(null);
  });
});

describe('the repair', () => {
  function store(over: Partial<ModelStore>) {
    const jobs: [string, unknown][] = [];
    const s = {
      engineStatus: 'stopped',
      engineInstallStatus: 'idle',
      ocrStatus: 'ready',
      kbStatus: 'ready',
      kbModelLoaded: true,
      installEngine: async (o: unknown) => void jobs.push(['engine', o]),
      installOCR: async (o: unknown) => void jobs.push(['ocr', o]),
      initKnowledgeBase: async (o: unknown) => void jobs.push(['kb', o]),
      ...over,
    } as unknown as ModelStore;
    return { s, jobs };
  }
  const catalogue = [
    { componentId: 'llama-server', enabled: true, version: 'b2', downloadUrls: '["http://c/e.zip"]', checksum: 'ab'.repeat(32) },
    { componentId: 'rapidocr', enabled: true, version: 'v1', downloadUrls: ['http://c/o.zip'] },
    { componentId: 'bge-m3', enabled: true, version: 'v1.0', downloadUrls: ['http://c/kb'] },
  ];

  it('reinstalls an engine of another version and leaves what is current', async () => {
    const versions: Record<string, string> = { local_engine_version: 'b1', local_kb_version: 'v1.0' };
    const { s, jobs } = store({});
    await fixEnvironment({ store: s, baseComponents: async () => ({ data: catalogue }), stored: (k) => versions[k] ?? null, warn: () => {} });
    expect(jobs).toEqual([['engine', { urls: ['http://c/e.zip'], version: 'b2', sha256: 'ab'.repeat(32) }]]);
  });

  it('installs what is missing; a failed catalogue still sets up the knowledge model, without a source', async () => {
    const { s, jobs } = store({ ocrStatus: 'not_installed', kbStatus: 'ready', kbModelLoaded: false, engineInstallStatus: 'downloading' } as Partial<ModelStore>);
    await fixEnvironment({ store: s, baseComponents: async () => catalogue, stored: () => 'b2', warn: () => {} });
    expect(jobs.map((j) => j[0])).toEqual(['ocr', 'kb']);
    const warned: string[] = [];
    const other = store({ kbStatus: 'not_installed' } as Partial<ModelStore>);
    await fixEnvironment({ store: other.s, baseComponents: async () => Promise.reject(new Error('offline')), stored: () => null, warn: (t) => void warned.push(t) });
    expect([warned, other.jobs]).toEqual([['获取远端基础组件配置失败'], [['kb', { url: undefined, version: undefined }]]]);
  });
});

describe('the API lab', () => {
  const httpError = (status: number) => Object.assign(new Error(`API Error: ${status}`), { status });
  it.each([
    [new TypeError('Failed to fetch'), '网络不通、跨域限制或接口地址配错，请检查本地网络或后端配置。'],
    [httpError(401), '鉴权可能失败 (401)，请检查 API Key 是否正确或未过期。'],
    [httpError(403), '权限拒绝 (403)，可能是余额不足或模型未开通，请前往服务商后台检查。'],
    [httpError(404), '接口地址找不到 (404)，请检查模型名称是否拼写正确、基础 URL 是否多写或少写了路径 (如 /v1)。'],
    ['request timeout', '请求超时，模型响应可能过慢或者连接被直接阻断。'],
    [null, '未能自动识别错误类型，请展开下方的诊断详情查看原始错误。'],
  ])('diagnoses %s', (e, text) => expect(diagnose(e)).toBe(text));

  it('details of any error', () => {
    expect(errorDetails(null)).toEqual({ error: 'Unknown error (null/undefined)' });
    expect(errorDetails('x')).toEqual({ message: 'x' });
    expect(errorDetails(Object.assign(new Error('m'), { code: 'E1' }))).toMatchObject({ name: 'Error', message: 'm', code: 'E1' });
  });

  const deps = (ai: Partial<AiService>) => ({ ai: ai as AiService, now: () => 0, time: () => '10:00:00', sleep: async () => {}, changed: () => {} });

  it('a streamed chat sends the conversation without system lines; a failure is explained, never thrown', async () => {
    const sent: unknown[] = [];
    const messages: TestMessage[] = [
      { role: 'system', content: 'welcome', time: '' },
      { role: 'user', content: '你好', time: '' },
    ];
    const ai = {
      chatCompletionStream: async (req: { messages: unknown[] }, on: (t: string) => void) => {
        sent.push(req.messages);
        on('你');
        on('好');
      },
    } as unknown as AiService;
    await runTest(deps(ai), messages, { model: 'm', capability: 'chat', prompt: '你好', temperature: 0.7, stream: true });
    expect(sent).toEqual([[{ role: 'user', content: '你好' }]]);
    expect(messages.at(-1)).toMatchObject({ role: 'assistant', content: '你好', modelName: 'm' });

    const failing = { chatCompletion: async () => Promise.reject(httpError(401)) } as unknown as AiService;
    await runTest(deps(failing), messages, { model: 'm', capability: 'chat', prompt: 'again', temperature: 0.7, stream: false });
    expect(messages.at(-1)!.content).toBe('❌ 发生未捕获异常: API Error: 401\n分析: 鉴权可能失败 (401)，请检查 API Key 是否正确或未过期。');
    expect(messages.filter((m) => m.role === 'assistant')).toHaveLength(1);
  });

  it('a video task is polled until it finishes', async () => {
    const messages: TestMessage[] = [];
    let polls = 0;
    const ai = {
      generateVideo: async () => ({ status: 'submitted', taskId: 't1', urls: [] }),
      checkVideoTask: async () => (++polls < 3 ? { status: 'processing', urls: [], progress: 0 } : { status: 'completed', urls: ['https://v/1.mp4'], progress: 100 }),
    } as unknown as AiService;
    await runTest(deps(ai), messages, { model: 'v', capability: 'video', prompt: '海', temperature: 0.7, stream: true });
    expect(messages.map((m) => m.content.split('\n')[0])).toEqual(['🔍 [诊断] 准备视频请求...', '![generated_video](https://v/1.mp4)']);
    expect(polls).toBe(3);
  });

  it('the input history walks older and newer entries', () => {
    const h = ['c', 'b', 'a'];
    let s = { cursor: -1, text: '' };
    const keys = ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown'] as const;
    const seen = keys.map((k) => (s = historyStep(h, s.cursor, k)).text);
    expect(seen).toEqual(['c', 'b', 'a', 'a', 'b', 'c', '']);
  });
});
