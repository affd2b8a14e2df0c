// The AI node handler in a window of the real program: a small global knowledge base made through
// the backend's commands with the tiny embedding model, a node answered by the fake provider with
// the retrieved passage before its resources, and an HTML answer written as output.html whose chat
// widget streams a reply through the real gateway, showing model markup as text.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { gatewayOf } from './harness';
import { installTinyModel } from './tiny_model';
import { activateFakeProvider, useAiPages, useFakeProviderProgram } from './provider_env';
import { sseAnswer, streamed } from '../support/fake_provider';
import type { AiProbe } from './probe/ai';
import type { AiNodeProbe } from './probe/ainode';

declare global {
  interface Window {
    __ai: AiProbe;
    __ainode: AiNodeProbe;
    __obChat?: { ask(q: string): Promise<void> };
    __pwned?: number;
  }
}

const env = useFakeProviderProgram();
const pages = useAiPages(env, () => {}, 'ainode.ts');
const PASSAGE = 'hello world KB-PASSAGE-7';
let removeModel = () => {};
let main: Page;

beforeAll(async () => {
  removeModel = installTinyModel(env.ob.home);

  main = await pages.open('main');
  await activateFakeProvider(main, env.fake.base());
  await main.evaluate(async (text) => {
    const { kb, invoke } = window.__ainode;
    await kb.init();
    await kb.loadModel('');
    await invoke('plugin_kb_save_knowledge_batch', { projectId: 'global', chunks: [{ id: 'c1', content: text, metadata: '{}' }], nodes: [], edges: [] });
  }, PASSAGE);
}, 60_000);

afterAll(() => removeModel());

describe('the AI node handler in a window', () => {
  it('a qa node with retrieval sends the retrieved passage before its two resources, and streams the answer', async () => {
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['答', '案']) }]));
    const r = await main.evaluate(async () => {
      const seen: string[] = [];
      const result = await window.__ainode.handler.execute(
        {
          prompt: 'hello',
          nodeTitle: '问答',
          config: { actionType: 'qa', advancedConfig: { ragEnabled: true } },
          assets: [
            { id: 'a', name: 'a.txt', type: 'txt', content: 'RESOURCE-A' },
            { id: 'b', name: 'b.txt', type: 'txt', content: 'RESOURCE-B' },
          ],
        },
        (t) => seen.push(t),
      );
      return { content: result.content, seen };
    });
    expect(r).toEqual({ content: '答案', seen: ['答', '答案'] });
    const sent = env.fake.seen('/v1/chat/completions').at(-1)!.json as { model: string; messages: { role: string; content: string }[] };
    expect(sent.model).toBe('fake-chat');
    const user = sent.messages.at(-1)!.content;
    const at = ['🔍 **基于知识库的检索结果**', PASSAGE, '[资源: a.txt]', 'RESOURCE-A', '[资源: b.txt]', 'RESOURCE-B'].map((t) => user.indexOf(t));
    expect(at.every((v, i) => v >= 0 && (i === 0 || v > at[i - 1]))).toBe(true);
  });

  it('an HTML answer becomes output.html whose widget streams a reply from the gateway, model markup shown as text', async () => {
    const nodeDir = join(env.ob.home, 'runs', 'n1');
    const html = '<!DOCTYPE html><html><head><title>报告</title></head><body><main>页面正文 PAGE-TEXT</main></body></html>';
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['```html\n', html]) }]));
    const r = await main.evaluate(
      ({ dir, base }) =>
        window.__ainode.handler.execute(
          { prompt: '生成网页', nodeTitle: '报告', nodeDir: dir, chatConfig: { apiEndpoint: base + '/chat/completions', apiKey: 'sk-chat', model: 'fake-chat', welcomeMessage: '你好' } },
          () => {},
        ),
      { dir: nodeDir, base: env.fake.base() },
    );
    const path = join(nodeDir, 'output.html');
    expect(r.files).toEqual([{ name: 'output.html', ext: 'html', path }]);
    const page = readFileSync(path, 'utf8');
    expect(page).toContain(JSON.stringify(await gatewayOf(env.ob)));

    // The page opened as a mini-app page is (its origin is one the gateway serves).
    const context = pages.context();
    await context.route('http://asset.localhost/output.html', (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: page }));
    const app = await context.newPage();
    await app.goto('http://asset.localhost/output.html');
    await app.waitForFunction(() => !!window.__obChat);
    env.fake.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['第一段 ', '<img src=x onerror="window.__pwned=1">', ' **结束**']) }, { pause: 1 }]));
    await app.evaluate(() => window.__obChat!.ask('这一页讲了什么？'));
    const shown = await app.locator('.ob-msg-assistant').last();
    await expect.poll(() => shown.textContent()).toBe('第一段 <img src=x onerror="window.__pwned=1"> 结束');
    expect(await app.locator('#ob-chat-panel img').count()).toBe(0);
    expect(await shown.locator('strong').textContent()).toBe('结束');
    expect(await app.evaluate(() => window.__pwned)).toBeUndefined();
    expect(await app.locator('.ob-msg-assistant').first().textContent()).toBe('你好');

    const upstream = env.fake.seen('/v1/chat/completions').at(-1)!;
    expect(upstream.headers.authorization).toBe('Bearer sk-chat');
    const messages = (upstream.json as { messages: { role: string; content: string }[] }).messages;
    expect(messages.at(-1)).toEqual({ role: 'user', content: '这一页讲了什么？' });
    expect(messages[0].content).toContain('PAGE-TEXT');
    expect(messages[0].content).not.toContain('AI 智能助手');
    await app.close();
  });
});
