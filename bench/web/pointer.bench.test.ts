// The pointer's own costs: a question answered straight from the picked target against the same
// conversation asking the model (the AI service streaming a short answer from the loopback fake
// provider); and the enricher's first report of a picked window against the picker's answer, with
// commands that answer at once, so that only its own work is timed.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web pointer
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createAIService, defaultAiServiceDeps, defineModelStore, type AiService } from '../../web/ai';
import { Conversation } from '../../web/assistant/pointer/conversation';
import { ContextEnricher } from '../../web/assistant/pointer/enricher';
import { PointerChat } from '../../web/assistant/pointer/pipeline';
import { KiteContextStore } from '../../web/assistant/pointer/sessions';
import { FakeProvider, sseAnswer, streamed } from '../../tests/web/support/fake_provider';

let fake: FakeProvider;
let service: AiService;
beforeAll(async () => {
  fake = await FakeProvider.start();
  setActivePinia(createPinia());
  const s = defineModelStore({ call: async () => null, listen: async () => () => {}, label: () => 'kitepopup' } as never)();
  s.providers = { p: s.normalizeProviderModelCapabilities({ name: 'Fake', apiKey: 'sk', baseUrl: fake.url('/v1'), defaultModel: 'm' }) };
  s.activeProviderId = 'p';
  service = createAIService({ ...defaultAiServiceDeps(), fetch: (url, init) => fetch(url, init), store: () => s });
});
afterAll(() => fake.stop());

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const log = { info: () => {}, warn: () => {} };

describe('pointer', () => {
  it('an instant answer against a model round trip', { timeout: 120_000 }, async () => {
    fake.script('POST', '/chat/completions', streamed([{ send: sseAnswer(['一个', '笑话']) }]));
    const conv = new Conversation({ store: new KiteContextStore({ get: () => undefined }), readText: async () => null, uuid: () => globalThis.crypto.randomUUID(), now: () => Date.now(), log });
    await conv.handleRecord({ _contextId: 'p', name: '报告.docx', resolved_file_path: '/home/u/桌面/报告.docx', _enrichmentComplete: true });
    const chat = new PointerChat({
      conversation: conv,
      judge: { process: async () => ({ resolvedBy: 'chat', isChat: true, elapsedMs: 0 }) },
      execute: async () => ({ output: '', steps: [], files: [] }),
      stream: (messages, onChunk, signal) => service.chatCompletionStream({ messages, temperature: 0.3, signal }, onChunk),
      skillSummary: () => '',
      exists: async () => false,
      confirm: async () => true,
      repick: () => {},
      sleep: async () => {},
      now: () => Date.now(),
      log,
    });
    const instant: number[] = [];
    const model: number[] = [];
    for (let i = 0; i < 40; i++) {
      let t = performance.now();
      await chat.sendMessage('这个文件在哪里？');
      instant.push(performance.now() - t);
      expect(conv.messages.at(-1)?.content).toBe('这个目标的路径是：/home/u/桌面/报告.docx');
      t = performance.now();
      // Talk that leaves the target: straight to the model, no judge.
      await chat.sendMessage('讲个笑话');
      model.push(performance.now() - t);
      expect(conv.messages.at(-1)?.content).toBe('一个笑话');
      await conv.handleRecord({ _contextId: 'p' + i, name: '报告.docx', resolved_file_path: '/home/u/桌面/报告.docx', _enrichmentComplete: true });
    }
    console.log(`instant answer ${median(instant).toFixed(3)} ms, model round trip ${median(model).toFixed(3)} ms; ratio ${(median(instant) / median(model)).toFixed(3)}x`);
  });

  it('the first enrichment report after the picker\'s answer', { timeout: 60_000 }, async () => {
    const e = new ContextEnricher({
      browserUrl: async () => null,
      appIcon: async (s) => '/icons/' + s + '.png',
      toUrl: (p) => p,
      exists: async () => false,
      isDirectory: async () => false,
      home: async () => '/home/u',
      knownFolders: async () => ({ desktop: [], downloads: [], documents: [], pictures: [], music: [], videos: [] }),
      associatedProgram: async () => null,
      processPath: async () => null,
      captureWindow: async () => ({ success: true, path: '/tmp/s.png' }),
      captureRegion: async () => ({ success: true, path: '/tmp/r.png' }),
      ocr: async () => '文字',
      uiaTree: async () => [{ control_type: 'Button', name: 'OK' }],
      dataRoot: () => '/data',
      log,
    });
    const first: number[] = [];
    for (let i = 0; i < 200; i++) {
      const id = 'c' + i;
      e.setActiveContextId(id);
      const t = performance.now();
      let at = 0;
      await new Promise<void>((done) => {
        void e.enrichContextData({ _contextId: id, name: 'OK', control_type: 'Button', process_name: 'gedit', process_path: '/usr/bin/gedit', window_title: '编辑器' }, () => {
          if (!at) {
            at = performance.now() - t;
            done();
          }
        });
      });
      first.push(at);
    }
    console.log(`first enrichment report ${median(first).toFixed(3)} ms after the picker's answer (goal: within 30 ms)`);
  });
});
