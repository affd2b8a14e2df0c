// The planner's streamed reply from the loopback provider through the AI service: an array of
// three steps, then 2 s of reasoning in pieces. Time from the request to the plan handed over
// against the time to the whole reply. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web skills_planner
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AIService, aiServiceDeps, modelStoreDeps, useModelStore } from '../../web/ai';
import { CategoryResolver } from '../../web/skills/planner/categories';
import { IntentParser } from '../../web/skills/planner/intent_parser';
import { plannerModel } from '../../web/skills/planner/model';
import { UserFolders } from '../../web/skills/planner/user_folders';
import { FakeProvider, sseDelta, streamed, type Step } from '../../tests/web/support/fake_provider';
import { median } from './ready_mark';
import { silent, silentSkills } from './silent_skills';

const ROUNDS = 3;
const ARRAY = JSON.stringify([
  { skill: 'fs.list_dir', parameters: { directory: '/home/u/下载' }, rationale: '列出下载目录' },
  { skill: 'fs.read', parameters: { path: '{{STEP_0_RESULT.entries[0].path}}' }, rationale: '读取第一个文件' },
  { skill: 'sys.clipboard_set', parameters: { type: 'text', content: '{{STEP_1_RESULT.content}}' }, rationale: '写入剪贴板' },
]);

let fake: FakeProvider;
beforeAll(async () => {
  fake = await FakeProvider.start();
});
afterAll(() => fake.stop());

describe('planner stream', () => {
  it('time to the plan against the whole reply', { timeout: 120_000 }, async () => {
    aiServiceDeps.fetch = (url, init) => fetch(url, init);
    Object.assign(modelStoreDeps, { call: async () => null, listen: async () => () => {} });
    setActivePinia(createPinia());
    const store = useModelStore();
    store.providers = { p: store.normalizeProviderModelCapabilities({ name: 'Fake', apiKey: 'sk', baseUrl: fake.url('/v1'), defaultModel: 'fake-chat' }) };
    store.activeProviderId = 'p';
    const { registry } = silentSkills();
    const parser = new IntentParser({ registry, categories: new CategoryResolver(registry, silent), model: plannerModel(AIService), folders: new UserFolders(async () => '/home/u', silent), initSkills: () => {}, log: silent });
    const reasoning: Step[] = [];
    for (let i = 0; i < 20; i++) reasoning.push({ pause: 100 }, { send: sseDelta('因为第 ' + i + ' 点理由……') });
    fake.script('POST', '/chat/completions', streamed([{ send: sseDelta(ARRAY.slice(0, 40)) }, { send: sseDelta(ARRAY.slice(40)) }, ...reasoning, { send: 'data: [DONE]\n\n' }]));
    const messages = await parser.buildMessages('把下载目录第一个文件的内容复制到剪贴板', []);
    const toPlan: number[] = [];
    const toEnd: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      const t = performance.now();
      let at = -1;
      const text = await parser.parseStreaming(messages, undefined, () => (at = performance.now() - t));
      toEnd.push(performance.now() - t);
      toPlan.push(at);
      expect(text.startsWith(ARRAY)).toBe(true);
      expect(at).toBeGreaterThan(0);
    }
    const p = median(toPlan);
    const e = median(toEnd);
    console.log(`planner stream: plan after ${p.toFixed(1)} ms, whole reply after ${e.toFixed(1)} ms, ratio ${(p / e).toFixed(3)} (median of ${ROUNDS})`);
  });
});
