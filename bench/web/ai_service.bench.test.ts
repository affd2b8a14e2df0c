// The AI service's own cost: a streamed answer of 5,000 deltas read through the service against a
// raw fetch with a reader loop doing the same decoding and parsing, both from the loopback fake
// provider; and the drift of image-task polling over 60 polls against 60 intervals.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web ai_service
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AIService, aiServiceDeps, aiTimings, modelStoreDeps, useModelStore } from '../../web/ai';
import { FakeProvider, sseAnswer, streamed } from '../../tests/web/support/fake_provider';

let fake: FakeProvider;
beforeAll(async () => {
  fake = await FakeProvider.start();
  Object.assign(modelStoreDeps, { call: async () => null, listen: async () => () => {}, label: () => 'aichat' });
  Object.assign(aiServiceDeps, {
    fetch: (url: string, init: RequestInit) => fetch(url, init),
    proxyPost: async (url: string, headers: Record<string, string>, body: string) => (await fetch(url, { method: 'POST', headers, body })).text(),
    proxyGet: async (url: string, headers: Record<string, string>) => (await fetch(url, { headers })).text(),
  });
  setActivePinia(createPinia());
  const s = useModelStore();
  s.providers = { p: s.normalizeProviderModelCapabilities({ name: 'Fake', apiKey: 'sk', baseUrl: fake.url('/v1'), defaultModel: 'm' }) };
  s.activeProviderId = 'p';
});
afterAll(() => fake.stop());

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function rawStream(url: string): Promise<string> {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk' }, body: JSON.stringify({ model: 'm', messages: [], stream: true }) });
  const reader = res.body!.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let out = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    const lines = buf.split('\n');
    buf = lines.pop() ?? '';
    for (const l of lines) {
      const t = l.trim();
      if (!t.startsWith('data: ')) continue;
      const d = t.slice(6);
      if (d === '[DONE]') return out;
      out += JSON.parse(d).choices[0].delta.content ?? '';
    }
  }
  return out;
}

describe('AI service', () => {
  it('5,000 streamed deltas: the service against a raw reader loop', { timeout: 120_000 }, async () => {
    const texts = Array.from({ length: 5000 }, (_, i) => `tok${i} `);
    const body = sseAnswer(texts);
    // Pieces of 4 KiB, as a network delivers them.
    const pieces = [];
    for (let i = 0; i < body.length; i += 4096) pieces.push({ send: body.slice(i, i + 4096) });
    fake.script('POST', '/chat/completions', streamed(pieces));
    const want = texts.join('');
    const service: number[] = [];
    const raw: number[] = [];
    for (let i = 0; i < 15; i++) {
      let t = performance.now();
      let got = '';
      await AIService.chatCompletionStream({ messages: [{ role: 'user', content: 'hi' }] }, (d) => (got += d));
      service.push(performance.now() - t);
      expect(got).toBe(want);
      t = performance.now();
      expect(await rawStream(fake.url('/v1/chat/completions'))).toBe(want);
      raw.push(performance.now() - t);
    }
    console.log(`5,000 deltas: service ${median(service).toFixed(2)} ms, raw fetch + reader ${median(raw).toFixed(2)} ms; ratio ${(median(service) / median(raw)).toFixed(2)}x`);
  });

  it('polling drift over 60 polls', { timeout: 120_000 }, async () => {
    const INTERVAL = 20;
    Object.assign(aiTimings, { imagePollMs: INTERVAL, imagePolls: 60 });
    let n = 0;
    fake.script('POST', '/images/generations', { body: { task_id: 'x', status: 'queued' } });
    fake.script('GET', '/images/tasks/x', () => (++n >= 60 ? { body: { status: 'succeeded', data: [{ url: 'https://img/x.png' }] } } : { body: { status: 'running' } }));
    const t = performance.now();
    expect(await AIService.generateImages('cat', { size: '1024x1024' })).toEqual(['https://img/x.png']);
    const total = performance.now() - t;
    console.log(`60 polls every ${INTERVAL} ms: ${total.toFixed(1)} ms against ${60 * INTERVAL} ms; ratio ${(total / (60 * INTERVAL)).toFixed(3)}x`);
  });
});
