// The AI service in a window of the real program: streamed chat through the shell's HTTP plug-in
// to a provider reached by a non-loopback name (pieces cut anywhere, "[DONE]" before junk, the key
// in the header its kind asks for, an abort), and media through the native proxy commands (an
// image task polled, multipart video fields).
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useAiPages, useFakeProviderProgram } from './provider_env';
import { cutAt, sseAnswer, sseDelta, streamed } from '../support/fake_provider';
import type { AiProbe } from './probe/ai';

declare global {
  interface Window {
    __ai: AiProbe;
  }
}

const RELAY = 'video-relay.orbitane.invalid';
const env = useFakeProviderProgram([RELAY]);
const pages = useAiPages(env);

let main: Page;
let chat: Page;
beforeAll(async () => {
  main = await pages.open('main');
  chat = await pages.open('aichat');
  const base = env.fake.base();
  const relay = env.fake.base(RELAY);
  // The main window saves the providers: the native side then admits their addresses.
  await main.evaluate(
    async ({ b, r }) => {
      const { models } = window.__ai;
      const rec = { name: 'Fake', apiKey: 'sk-chat', baseUrl: b, defaultModel: 'fake-chat', supportedModels: ['fake-chat', 'dall-e-3'] };
      await models.addProvider('custom_1', rec);
      await models.addProvider('anthropic_1', { ...rec, name: 'Claude-like', apiKey: 'sk-ant', baseUrl: b.replace('/v1', '/anthropic/v1'), defaultModel: 'claude-x', supportedModels: ['claude-x'] });
      await models.addProvider('veo_1', { ...rec, name: 'Veo', apiKey: 'sk-veo', baseUrl: r, defaultModel: 'veo_3_1-fast-fl', supportedModels: ['veo_3_1-fast-fl'] });
      models.activeProviderId = 'custom_1';
      await models.publishProviderSnapshot({ persist: false });
    },
    { b: base, r: relay },
  );
  await chat.waitForFunction(() => window.__ai.models.activeProviderId === 'custom_1' && 'veo_1' in window.__ai.models.providers);
});

describe('the AI service in a window', () => {
  it('streams through the HTTP plug-in, whatever the byte where the stream is cut', async () => {
    const body = sseAnswer(['流式', '回答 ✓', ' done'], sseDelta('junk after done'));
    const len = new TextEncoder().encode(body).length;
    env.fake.script('POST', '/v1/chat/completions', streamed(cutAt(body, Array.from({ length: len - 1 }, (_, i) => i + 1)).flatMap((s) => [s, { pause: 1 }])));
    const got = await chat.evaluate(async () => {
      const parts: string[] = [];
      await window.__ai.service.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }] }, (t) => parts.push(t));
      return parts.join('');
    });
    expect(got).toBe('流式回答 ✓ done');
    const req = env.fake.seen('/v1/chat/completions').at(-1)!;
    expect([req.headers.authorization, req.headers.host]).toEqual(['Bearer sk-chat', `llm.fake.test:${env.fake.port}`]);
    expect((req.json as { stream: boolean }).stream).toBe(true);
  });

  it('sends x-api-key for its kind, and an abort ends the stream with USER_ABORTED', async () => {
    env.fake.script('POST', '/anthropic/v1/chat/completions', streamed([{ send: sseDelta('first') }, { stall: true }]));
    const r = await chat.evaluate(async () => {
      const ctl = new AbortController();
      try {
        await window.__ai.service.chatCompletionStream({ providerId: 'anthropic_1', messages: [{ role: 'user', content: 'hi' }], signal: ctl.signal }, () => void ctl.abort());
        return 'finished';
      } catch (e) {
        return `${(e as Error).name}: ${(e as Error).message}`;
      }
    });
    expect(r).toBe('AbortError: USER_ABORTED');
    const req = env.fake.seen('/anthropic/v1/chat/completions').at(-1)!;
    expect([req.headers['x-api-key'], req.headers.authorization]).toEqual(['sk-ant', undefined]);
  });

  it('a provider that never answers fails with the first-data text', async () => {
    env.fake.script('POST', '/v1/chat/completions', { steps: [{ stall: true }] });
    const r = await chat.evaluate(async () => {
      window.__ai.timings.firstDataMs = 300;
      try {
        await window.__ai.service.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }] }, () => {});
        return 'finished';
      } catch (e) {
        return (e as Error).message;
      } finally {
        window.__ai.timings.firstDataMs = 30_000;
      }
    });
    expect(r).toBe('AI 模型无响应（0.3s 内未返回任何数据），当前模型可能不可用，请检查模型配置');
  });

  it('an image task is submitted and polled through the native proxy', async () => {
    env.fake.script('POST', '/v1/images/generations', { body: { task_id: 'img-1', status: 'submitted' } });
    env.fake.script('GET', '/v1/images/tasks/img-1', { body: { status: 'processing' } }, { body: { status: 'succeeded', data: [{ url: 'https://img.example.test/1.png' }] } });
    const urls = await chat.evaluate(async () => {
      window.__ai.timings.imagePollMs = 20;
      return window.__ai.service.generateImages('a red cat', { model: 'dall-e-3', size: '1024x1024' });
    });
    expect(urls).toEqual(['https://img.example.test/1.png']);
    expect(env.fake.seen('/v1/images/tasks/img-1')).toHaveLength(2);
    const submit = env.fake.seen('/v1/images/generations').at(-1)!;
    expect([submit.headers.authorization, (submit.json as { model: string }).model]).toEqual(['Bearer sk-chat', 'dall-e-3']);
  });

  it('a video on the relay goes as multipart fields', async () => {
    env.fake.script('POST', '/v1/videos', { body: { id: 'veo-task' } });
    const r = await chat.evaluate(() => window.__ai.service.generateVideo('waves', { providerId: 'veo_1', referenceImageUrls: ['https://r.example.test/1.png', 'https://r.example.test/2.png'] }));
    expect(r).toMatchObject({ status: 'submitted', taskId: 'veo-task' });
    const req = env.fake.seen('/v1/videos', 'POST').at(-1)!;
    expect(req.headers.host).toBe(`${RELAY}:${env.fake.port}`);
    expect(req.headers.authorization).toBe('Bearer sk-veo');
    expect(req.fields.map(([k]) => k)).toEqual(['model', 'prompt', 'size', 'input_reference[]', 'input_reference[]']);
    expect(req.fields[0]).toEqual(['model', 'veo_3_1-fast-fl']);
  });
});
