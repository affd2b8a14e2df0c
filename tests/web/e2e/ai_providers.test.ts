// Connecting a provider as a new user does, against the real program and the fake provider reached
// by a non-loopback name: activation with its probes and key check, the choice seen by a second
// window, the built-in engine entry that cannot be deleted, a rejected key that keeps the old
// provider, chat through the HTTP plug-in's scope, and the gateway relaying through the provider.
import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { gatewayOf } from './harness';
import { useAiPages, useFakeProviderProgram } from './provider_env';
import type { AiProbe } from './probe/ai';

declare global {
  interface Window {
    __ai: AiProbe;
  }
}

const env = useFakeProviderProgram();
let gateway = '';
beforeAll(async () => {
  env.fake.keys.add('sk-good');
  gateway = await gatewayOf(env.ob);
});
const logs: string[] = [];
const pages = useAiPages(env, (t) => logs.push(t));
const openPage = (label: string) => pages.open(label);

describe('providers as a user connects them', () => {
  let main: Page;
  let chat: Page;
  const base = () => env.fake.base();

  it('a provider on the fake is added, activated and seen by a second window', async () => {
    main = await openPage('main');
    chat = await openPage('aichat');
    await main.evaluate(async (b) => {
      const { ai, models } = window.__ai;
      await models.addProvider('local-engine', ai.recordFromPreset('local-engine', { name: 'llama.cpp (本地引擎)', apiKey: 'local-engine' }));
      const rec = ai.recordFromPreset(null, { name: 'Fake', apiKey: 'sk-good', baseUrl: b, model: 'fake-chat' });
      await models.addProvider('custom_1', rec);
      await models.addProvider('custom_bad', { ...rec, name: 'Bad key', apiKey: 'sk-wrong' });
    }, base());
    const ok = await main.evaluate(() => window.__ai.models.setActiveProvider('custom_1'));
    expect(ok, logs.join('\n')).toBe(true);
    expect(await main.evaluate(() => [window.__ai.models.activeProviderId, window.__ai.models.activationStatus])).toEqual(['custom_1', '连接成功']);
    // The key check asked the provider's model list with the key, by the provider's own name.
    const check = env.fake.seen('/v1/models', 'GET').at(-1)!;
    expect(check.headers.authorization).toBe('Bearer sk-good');
    expect(check.headers.host).toBe(`llm.fake.test:${env.fake.port}`);

    await chat.waitForFunction(() => window.__ai.models.activeProviderId === 'custom_1');
    expect(await chat.evaluate(() => Object.keys(window.__ai.models.providers).sort())).toEqual(['custom_1', 'custom_bad', 'local-engine']);
  });

  it('a rejected key keeps the old provider and says so', async () => {
    const before = env.fake.seen('/v1/models').length;
    expect(await main.evaluate(() => window.__ai.models.setActiveProvider('custom_bad'))).toBe(false);
    expect(await main.evaluate(() => [window.__ai.models.activeProviderId, window.__ai.models.activationStatus])).toEqual(['custom_1', 'API Key 校验失败']);
    expect(env.fake.seen('/v1/models').length).toBe(before + 1);
  });

  it('the built-in engine entry cannot be deleted', async () => {
    expect(await main.evaluate(() => window.__ai.models.deleteProvider('local-engine'))).toBe(false);
    expect(await main.evaluate(() => 'local-engine' in window.__ai.models.providers)).toBe(true);
  });

  it('a window chats through the HTTP plug-in by the provider name; an unsaved name is refused', async () => {
    const answer = await chat.evaluate(async (b) => {
      const http = (window as unknown as { __ORBITANE__: { http: { fetch: (u: string, i: object) => Promise<Response> } } }).__ORBITANE__.http;
      const res = await http.fetch(b + '/chat/completions', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-good' },
        body: JSON.stringify({ model: 'fake-chat', messages: [{ role: 'user', content: 'hi' }] }),
      });
      return { status: res.status, body: await res.json() };
    }, base());
    expect(answer.status).toBe(200);
    expect(answer.body.choices[0].message.content).toBe('Hello from fake');
    const refused = await chat.evaluate(async (port) => {
      const http = (window as unknown as { __ORBITANE__: { http: { fetch: (u: string, i: object) => Promise<Response> } } }).__ORBITANE__.http;
      return http.fetch(`http://other.fake.test:${port}/v1/chat/completions`, { method: 'POST', body: '{}' }).then(
        () => 'sent',
        (e: unknown) => String(e),
      );
    }, env.fake.port);
    expect(refused).toContain('url not allowed on the configured scope');
  });

  it('the gateway relays chat completions through the newly active provider', async () => {
    const key = 'ob-sk-' + 'A1b2C3d4E5f6G7h8I9j0K1l2';
    await main.evaluate(async (k) => {
      window.__ai.settings.proxyApiKey = k;
      await window.__ai.settings.syncProxyConfigToServer();
    }, key);
    const before = env.fake.seen('/chat/completions', 'POST').length;
    const res = await fetch(gateway + '/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + key },
      body: JSON.stringify({ model: 'fake-chat', messages: [{ role: 'user', content: 'relay me' }] }),
    });
    expect(res.status, await res.clone().text()).toBe(200);
    expect((await res.json()).choices[0].message.content).toBe('Hello from fake');
    const sent = env.fake.seen('/chat/completions', 'POST');
    expect(sent.length).toBe(before + 1);
    expect(sent.at(-1)!.headers.authorization).toBe('Bearer sk-good');
    expect(JSON.stringify(sent.at(-1)!.json)).toContain('relay me');
  });

  it('no key is left in local storage or the log', async () => {
    const stored = await main.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain('sk-good');
    expect(logs.join('\n')).not.toContain('sk-good');
    expect(env.ob.output()).not.toContain('sk-good');
  });
});
