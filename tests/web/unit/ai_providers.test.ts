// The provider record's rules, the preset catalogue and the model selection rules.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  authTypeOf,
  buildProviderConfig,
  capabilitiesFromModelName,
  classifyModelProvider,
  defaultModelSelection,
  findModel,
  isLocalApiEndpoint,
  isModelMissing,
  keyInClearWarning,
  localModelRecord,
  modelDisplayName,
  nameOfModelFile,
  normalizeProviderModelCapabilities,
  officialRecord,
  presetByKey,
  protocolOf,
  PROVIDER_PRESETS,
  recordFromPreset,
  resolveModelCapabilities,
  type CatalogueEntry,
  type SelectionStore,
} from '../../../web/ai';

describe('provider rules', () => {
  it('classify a provider, its protocol and its authentication', () => {
    const cases: [string, Record<string, string>, string, string, string][] = [
      // id, record, class, protocol, auth
      ['Llama-3B', { baseUrl: 'http://127.0.0.1:8081/v1', apiKey: 'local-engine' }, 'managed-gguf', 'openai-compatible', 'none'],
      ['local-engine', { baseUrl: 'http://127.0.0.1:8081/v1', apiKey: 'local-engine' }, 'managed-gguf', 'local-engine', 'none'],
      ['lm', { baseUrl: 'http://localhost:1234/v1', apiKey: '' }, 'external-local-api', 'openai-compatible', 'none'],
      ['gw', { baseUrl: 'http://localhost:9507/v1', apiKey: 'k' }, 'external-local-api', 'local-engine', 'bearer'],
      ['v6', { baseUrl: 'http://[::1]:8000/v1', apiKey: '' }, 'external-local-api', 'openai-compatible', 'none'],
      ['official-gpt', { baseUrl: 'https://api.orbitane.invalid/api/ai-proxy', apiKey: 'local-engine' }, 'official', 'openai-compatible', 'none'],
      ['c1', { baseUrl: 'https://api.anthropic.com/v1', apiKey: 'sk' }, 'remote-api', 'openai-compatible', 'api-key-header'],
      ['c2', { baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', apiKey: 'sk' }, 'remote-api', 'openai-compatible', 'bearer'],
      ['c3', { baseUrl: 'https://dashscope.aliyuncs.com/api/v1', apiKey: 'sk' }, 'remote-api', 'dashscope-native', 'bearer'],
      ['c4', { baseUrl: 'https://ark.cn-beijing.volces.com/api/v3', apiKey: 'sk' }, 'remote-api', 'volcengine', 'bearer'],
      ['c5', { baseUrl: 'https://my-volcengine-proxy.test/v3', apiKey: 'sk' }, 'remote-api', 'volcengine', 'bearer'],
      ['c6', { baseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai', apiKey: 'sk' }, 'remote-api', 'gemini', 'bearer'],
      ['c7', { baseUrl: 'https://notvolces.com.evil.test/v1', apiKey: 'sk' }, 'remote-api', 'openai-compatible', 'bearer'],
    ];
    for (const [id, rec, cls, protocol, auth] of cases) {
      expect([classifyModelProvider(id, rec), protocolOf(id, rec.baseUrl), authTypeOf(rec as never)], id).toEqual([cls, protocol, auth]);
    }
    expect(isLocalApiEndpoint(undefined)).toBe(false);
    expect(isLocalApiEndpoint('  HTTP://LOCALHOST:1/ ')).toBe(true);
  });

  it('derive model kinds from the name alone', () => {
    const cases: [string, string][] = [
      ['doubao-seedance-1-0-pro', 'video'],
      ['wan2.1-t2v-plus', 'video'],
      ['wan2.1-t2i-plus', 'image'],
      ['doubao-seedream-3', 'image'],
      ['dall-e-3', 'chat'], // "dalle" is the word, the dashed name is not it
      ['image-01', 'image'],
      ['flux-dev', 'image'],
      ['tts-1', 'audio'],
      ['whisper-1', 'audio'],
      ['gpt-4o', 'chat'],
    ];
    for (const [id, kind] of cases) expect(capabilitiesFromModelName(id), id).toEqual([kind]);
  });

  it('normalise records: the default model first, models appended, capabilities filled', () => {
    expect(normalizeProviderModelCapabilities({ defaultModel: 'm2', supportedModels: ['m1'] })).toMatchObject({
      supportedModels: ['m2', 'm1'],
      modelCapabilities: { m2: 'chat', m1: 'chat' },
    });
    const r = normalizeProviderModelCapabilities({
      defaultModel: 'a',
      supportedModels: ['a'],
      modelCapabilities: { a: 'video' },
      capabilities: ['chat', 'vision'],
      models: [{ id: 'b', capabilities: ['image'] }, { id: 'c', capabilities: [] }, { id: 'a' }],
    });
    expect(r.supportedModels).toEqual(['a', 'b', 'c']);
    expect(r.modelCapabilities).toEqual({ a: 'video', b: 'image', c: 'chat,vision' });
  });

  it('build the request-time config', () => {
    const c = buildProviderConfig('official-x', {
      name: 'X',
      apiKey: 'k',
      baseUrl: 'https://cloud.test/api/models',
      defaultModel: 'seedream-3',
      supportedModels: ['seedream-3', 'gpt-4o'],
    });
    expect(c.baseUrl).toBe('https://cloud.test/api/ai-proxy');
    expect(c.models).toEqual([
      { id: 'seedream-3', name: 'seedream-3', capabilities: ['image'], defaultImageSize: '1920x1920' },
      { id: 'gpt-4o', name: 'gpt-4o', capabilities: ['chat'] },
    ]);
    expect(c.capabilities).toEqual(['image', 'chat']);
    expect(c.features).toEqual({ webSearch: false, streaming: true, maxTokens: 4096 });
    expect(buildProviderConfig('p', { name: 'P', apiKey: '', baseUrl: 'https://cloud.test/api/models', defaultModel: '' }).baseUrl).toBe('https://cloud.test/api/models');
  });

  it('make official, local-file and preset records', () => {
    expect(officialRecord({ modelId: 'm1', name: 'Big', type: 'movie' }, 'https://r.test/api/ai-proxy')).toMatchObject({
      name: '[官方] Big',
      apiKey: 'uzbkwuhe-dsjiz-aejplcvzgna',
      capabilities: ['chat'],
      modelCapabilities: { m1: 'chat' },
      models: [{ id: 'm1', name: 'Big', capabilities: ['chat'] }],
    });
    expect(localModelRecord('qwen', nameOfModelFile('Qwen2.5-7B_Instruct.gguf'))).toMatchObject({ name: 'Qwen2.5 7B Instruct', apiKey: 'local-engine', baseUrl: 'http://127.0.0.1:8081/v1' });
    const deep = recordFromPreset('deepseek', { name: 'D', apiKey: 'sk' });
    expect(deep).toMatchObject({ baseUrl: 'https://api.deepseek.com/v1', defaultModel: 'deepseek-chat', supportedModels: ['deepseek-chat', 'deepseek-reasoner'] });
    expect(deep.modelCapabilities).toEqual({ 'deepseek-chat': 'chat', 'deepseek-reasoner': 'chat' });
    const typed = recordFromPreset('openai', { name: 'O', apiKey: 'sk', model: 'dall-e-3', capability: 'image', baseUrl: 'https://proxy.test/v1' });
    expect(typed).toMatchObject({ baseUrl: 'https://proxy.test/v1', supportedModels: ['dall-e-3'], modelCapabilities: { 'dall-e-3': 'image' } });
    expect(recordFromPreset(null, { name: 'C', apiKey: '', model: 'm' }).features).toEqual({ webSearch: false, streaming: true, maxTokens: 4096 });
  });

  it('warn when a key would go to a remote host in clear', () => {
    expect(keyInClearWarning({ apiKey: 'sk', baseUrl: 'http://llm.example.test/v1' })).toContain('明文');
    for (const r of [
      { apiKey: 'sk', baseUrl: 'https://llm.example.test/v1' },
      { apiKey: 'sk', baseUrl: 'http://127.0.0.1:1234/v1' },
      { apiKey: '', baseUrl: 'http://llm.example.test/v1' },
      { apiKey: 'sk', baseUrl: 'not a url' },
    ]) {
      expect(keyInClearWarning(r), r.baseUrl).toBeNull();
    }
  });
});

describe('presets', () => {
  it('are the 15 of the catalogue, in order, each recommended model among its defaults', () => {
    expect(PROVIDER_PRESETS.map((p) => p.key)).toEqual([
      'deepseek', 'aliyun', 'aliyun-native', 'moonshot', 'minimax', 'doubao', 'zhipu', 'siliconflow', 'openai', 'gemini', 'anthropic', '12api-veo', 'openrouter', 'local-engine', 'lmstudio',
    ]);
    for (const p of PROVIDER_PRESETS) {
      if (p.recommendedModel) expect(p.defaultModels.map((m) => m.id), p.key).toContain(p.recommendedModel);
      // The protocol and authentication the rules derive from the preset's address agree with its row
      // (the gemini protocol is served by the OpenAI-compatible adapter).
      const derived: Record<string, string> = { gemini: 'openai-compatible' };
      const protocol = protocolOf(p.key, p.baseUrl);
      expect(derived[protocol] ?? protocol, p.key).toBe(p.protocol);
      expect(authTypeOf({ apiKey: p.authType === 'none' ? '' : 'sk', baseUrl: p.baseUrl }), p.key).toBe(p.authType);
    }
    expect(presetByKey('12api-veo')?.icon).toBe('ph:video-camera');
    expect(presetByKey('nope')).toBeUndefined();
    expect(presetByKey(undefined)).toBeUndefined();
  });

  it('have the base URLs the native side admits', () => {
    const cpp = readFileSync(resolve(import.meta.dirname, '../../../src/context/provider_urls.cpp'), 'utf8');
    const block = cpp.slice(cpp.indexOf('kPresetBases'), cpp.indexOf('};', cpp.indexOf('kPresetBases')));
    const native = [...block.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    expect(native).toEqual(PROVIDER_PRESETS.map((p) => p.baseUrl));
  });
});

describe('model selection', () => {
  const entry = (id: string, providerId: string, isLocal: boolean, capabilities: string[], providerName = providerId.toUpperCase()): CatalogueEntry => ({ id, name: id, providerId, providerName, isLocal, capabilities });
  const store = (over: Partial<SelectionStore> = {}): SelectionStore => ({
    allModels: [entry('m', 'a', false, ['chat']), entry('m', 'b', true, ['image']), entry('n', 'b', true, []), entry('x', 'c', false, ['video'], '')],
    activeProviderId: 'b',
    activeProviderRecord: { name: 'B', defaultModel: 'n', modelCapabilities: { n: ' audio , ,vision' } },
    ...over,
  });

  it('find, miss and name models', () => {
    const s = store();
    expect(findModel(s.allModels, 'm', 'b')?.providerId).toBe('b');
    expect(findModel(s.allModels, 'm', 'zz')?.providerId).toBe('a');
    expect(findModel(s.allModels, '', 'a')).toBeUndefined();
    expect(isModelMissing([], '', null)).toBe(false);
    expect(isModelMissing(s.allModels, 'gone', null)).toBe(true);
    expect(modelDisplayName(s, '', null)).toBe('主力模型：B');
    expect(modelDisplayName(store({ activeProviderRecord: null }), '', null)).toBe('使用主力模型');
    expect(modelDisplayName(s, 'm', 'b')).toBe('B');
    expect(modelDisplayName(s, 'x', null)).toBe('x');
    expect(modelDisplayName(s, 'gone', null)).toBe('gone');
  });

  it('default to the active provider model of the wanted kind, else the first', () => {
    expect(defaultModelSelection(store(), 'local')).toEqual({ modelId: 'n', providerId: 'b' });
    expect(defaultModelSelection(store(), 'online')).toEqual({ modelId: 'm', providerId: 'a' });
    expect(defaultModelSelection(store({ allModels: [entry('m', 'a', false, [])] }), 'local')).toEqual({ modelId: '', providerId: '' });
  });

  it('resolve capabilities', () => {
    const s = store();
    expect(resolveModelCapabilities(s, 'n', 'b')).toEqual(['chat']);
    expect(resolveModelCapabilities(s, 'm', 'b')).toEqual(['image']);
    expect(resolveModelCapabilities(s, '', null)).toEqual(['audio', 'vision']);
    expect(resolveModelCapabilities(store({ activeProviderRecord: { name: 'B', defaultModel: 'n', modelCapabilities: { n: ['video'] } } }), '', null)).toEqual(['video']);
    expect(resolveModelCapabilities(store({ activeProviderRecord: null }), '', null)).toEqual(['chat']);
  });
});
