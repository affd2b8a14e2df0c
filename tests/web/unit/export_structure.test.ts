// Rewriting a transcript into Markdown through the active provider, against the loopback fake:
// the messages sent, streamed and plain answers, the local engine's warm-up, and the failures.
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createAIService, defaultAiServiceDeps, defineModelStore, STRUCTURE_TIMINGS, type ProviderRecord } from '../../../web/ai';
import { FakeProvider, sseAnswer, streamed } from '../support/fake_provider';

let fake: FakeProvider;
beforeAll(async () => {
  fake = await FakeProvider.start();
});
afterAll(() => fake.stop());

const useModelStore = defineModelStore({ call: async () => null, listen: async () => () => {}, label: () => 'aichat' });

const service = createAIService(
  { ...defaultAiServiceDeps(), store: () => useModelStore(), fetch: (url: string, init: RequestInit) => fetch(url, init), accessToken: async () => 'account-token' },
  { structure: { ...STRUCTURE_TIMINGS, retryMs: 5 } },
);
const structureContentForExport = (text: string, options?: { signal?: AbortSignal }) => service.structureContentForExport(text, options);

function useProvider(record: ProviderRecord, id = 'p') {
  const s = useModelStore();
  s.providers = { [id]: s.normalizeProviderModelCapabilities(record) };
  s.activeProviderId = id;
}

beforeEach(() => {
  fake.reset();
  setActivePinia(createPinia());
  useProvider({ name: 'Fake', apiKey: 'sk-test', baseUrl: fake.url('/v1'), defaultModel: 'fake-chat' });
});

describe('structureContentForExport', () => {
  it('sends the transcript with the document instructions and joins a streamed answer', async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: sseAnswer(['# 标题', '\n\n- 要点']) }]));
    expect(await structureContentForExport('你好，帮我总结一下')).toBe('# 标题\n\n- 要点');
    const req = fake.seen('/chat/completions', 'POST')[0];
    expect(req.headers.authorization).toBe('Bearer sk-test');
    const body = req.json as { model: string; messages: { role: string; content: string }[] };
    expect(body.model).toBe('fake-chat');
    expect(body.messages[0].role).toBe('system');
    expect(body.messages[0].content).toContain('"你好"');
    expect(body.messages[1]).toEqual({ role: 'user', content: '请整理以下内容：\n\n你好，帮我总结一下' });
  });

  it('reads a plain answer and carries the account token for an official model', async () => {
    useProvider({ name: 'Official', apiKey: 'uzbkwuhe-dsjiz-aejplcvzgna', baseUrl: fake.url('/v1'), defaultModel: 'm' }, 'official-m');
    fake.script('POST', '/chat/completions', { body: { choices: [{ message: { content: ' # Doc ' } }] } });
    expect(await structureContentForExport('x')).toBe('# Doc');
    expect(fake.requests.at(-1)!.headers.authorization).toBe('Bearer account-token');
  });

  it('waits for a local engine that is loading its model', async () => {
    fake.script('POST', '/chat/completions', { status: 503, body: 'Loading model' }, { status: 503, body: 'Loading model' }, { body: { choices: [{ message: { content: 'ok' } }] } });
    useProvider({ name: 'Local', apiKey: '', baseUrl: fake.url('/v1'), defaultModel: 'm' });
    expect(await structureContentForExport('x')).toBe('ok');
    expect(fake.seen('/chat/completions')).toHaveLength(3);
  });

  it('fails on an empty answer, an HTTP error, and a remote provider without a key', async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: 'data: [DONE]\n\n' }]));
    await expect(structureContentForExport('x')).rejects.toThrow('API 返回了空响应');
    fake.script('POST', '/chat/completions', { status: 500, body: 'boom' });
    await expect(structureContentForExport('x')).rejects.toThrow('API 请求失败: 500 Internal Server Error - boom');
    fake.reset();
    useProvider({ name: 'Remote', apiKey: '', baseUrl: fake.base('llm.fake.test'), defaultModel: 'm' });
    await expect(structureContentForExport('x')).rejects.toThrow('API Key');
    expect(fake.requests).toHaveLength(0);
  });
});
