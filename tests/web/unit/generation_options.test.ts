// The generation options of a node's model: provider families, the capability policy, the
// sanitiser, chips and the reference pickers.
import { describe, expect, it } from 'vitest';
import {
  addReference,
  capabilityPolicy,
  chipsFor,
  modelKind,
  normalizeFidelity,
  normalizeVideoDuration,
  OPTION_CHIPS,
  providerFamilies,
  removeReference,
  sanitizeGenerationOptions,
  toggleChip,
  typedVideoDuration,
  type ProviderDescription,
} from '../../../web/flow/generation_options';
import { PROVIDER_DOMAINS } from '../../../web/ai/providers/hosts';

describe('provider families', () => {
  it.each<[string, ProviderDescription, string[]]>([
    ['the relay path', { providerId: 'p', baseUrl: 'https://x.example/ai-proxy/v1' }, ['official']],
    ['the official prefix', { providerId: 'official-main' }, ['official']],
    ['the native protocol', { providerId: 'p', protocol: 'dashscope-native' }, ['dashscope']],
    ['a wan model without a protocol', { providerId: 'p', modelId: 'wan2.1-i2v' }, ['dashscope']],
    ['a wan model on another protocol', { providerId: 'p', modelId: 'wan2.1-i2v', protocol: 'openai-compatible' }, []],
    ['a word that only contains wan', { providerId: 'p', modelId: 'swan-7b', baseUrl: 'https://taiwan.example' }, []],
    ['a word that only contains veo', { providerId: 'veon', modelId: 'chevo-1' }, []],
    ['a veo model', { providerId: 'p', modelId: 'veo-3.0-fast' }, ['veo']],
    ['the video relay preset', { providerId: '12api-veo' }, ['veo']],
    ['kling needs its host', { providerId: 'p', modelId: 'kling-v2' }, []],
    ['kling on its host', { providerId: 'p', modelId: 'kling-v2', baseUrl: 'https://api.qiniu.example' }, ['kling']],
    ['volcengine by model words', { modelId: 'doubao-seedance-1-0-pro' }, ['volcengine']],
    ['minimax by its other host', { providerId: 'custom_1', modelId: 'image-01', baseUrl: 'https://api.minimaxi.com/v1' }, ['minimax']],
    ['dashscope by its classic image model', { providerId: 'custom_2', modelId: 'wanx-v1', baseUrl: 'https://relay.example/v1' }, ['dashscope']],
    ['dashscope by its host alone', { providerId: 'custom_3', modelId: 'm', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1' }, ['dashscope']],
    ['kling on the qiniu host', { providerId: 'p', modelId: 'kling-v2', baseUrl: 'https://api.qnaigc.com/v1' }, ['kling']],
    ['volcengine by its host', { providerId: 'custom_4', modelId: 'm', baseUrl: 'https://ark.cn-beijing.volces.com/api/v3' }, ['volcengine']],
    ['a host that only contains a family name', { providerId: 'p', modelId: 'm', baseUrl: 'https://notminimaxi.com.example/v1' }, []],
    ['an explicit family wins', { providerId: 'swan', modelId: 'veo-3', family: 'minimax' }, ['minimax']],
  ])('%s', (_what, d, families) => {
    expect([...providerFamilies(d)].sort()).toEqual(families);
  });

  it('gives the families the AI service\'s own host table names', () => {
    for (const [family, domains] of [['minimax', PROVIDER_DOMAINS.minimax], ['dashscope', PROVIDER_DOMAINS.dashscope], ['volcengine', PROVIDER_DOMAINS.volcengine]] as const) {
      for (const host of domains) expect([...providerFamilies({ providerId: 'custom_9', modelId: 'm', baseUrl: `https://api.${host}/v1` })], host).toContain(family);
    }
    expect(capabilityPolicy('image', { providerId: 'custom_1', modelId: 'image-01', baseUrl: 'https://api.minimaxi.com/v1' }).imageReferenceLimit).toBe(4);
  });

  it('takes the kind from the capabilities', () => {
    expect([modelKind(['chat', 'video']), modelKind(['image']), modelKind(['audio']), modelKind([])]).toEqual(['video', 'image', 'audio', 'text']);
  });
});

describe('the capability policy and the sanitiser', () => {
  const image = capabilityPolicy('image', { providerId: 'p', modelId: 'img' });
  const officialImage = capabilityPolicy('image', { providerId: 'official-x' });
  const veo = capabilityPolicy('video', { providerId: 'p', modelId: 'veo-3' });
  const plainVideo = capabilityPolicy('video', { providerId: 'p', modelId: 'v1' });
  const text = capabilityPolicy('text', { providerId: 'p' });

  it('allows a veo video neither duration, count nor sound, but frames and four references', () => {
    expect(veo).toMatchObject({ allowVideoDuration: false, allowVideoCount: false, allowVideoAudio: false, allowVideoStartEnd: true, videoReferenceLimit: 4 });
    expect(chipsFor(veo).map((c) => c.label)).toEqual(['视频比例', '首尾帧模式', '视频分辨率', '参考图片/视频']);
    expect(chipsFor(text).map((c) => c.label)).toEqual(['创造性', '系统角色']);
    expect(OPTION_CHIPS.audio).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, ReturnType<typeof capabilityPolicy>, Record<string, unknown>]>([
    [
      'an image node switched to a text model',
      { imageRatio: '1:1', imageCount: 2, imageQuality: '4k', imageReference: 'a1', imageFidelity: 0.4, temperature: 0.3 },
      text,
      { temperature: 0.3, imageReferenceDisabled: true },
    ],
    ['a text node switched to an image model', { temperature: 0.3, systemPrompt: 's', imageRatio: '4:3' }, image, { imageRatio: '4:3', imageReferenceDisabled: true }],
    ['a preset style stays, with no reference', { imageStyle: 'anime' }, image, { imageStyle: 'anime', imageReferenceDisabled: true }],
    ['an asset id in the style moves to the references', { imageStyle: 'a9' }, image, { imageReference: 'a9' }],
    ['one reference allowed of three', { imageReference: 'a1,a2,a3', imageFidelity: 0.3 }, image, { imageReference: 'a1' }],
    ['fidelity kept where allowed', { imageReference: 'a1,a2', imageFidelity: 0.3, imageQuality: '16k' }, officialImage, { imageReference: 'a1,a2', imageFidelity: 0.3, imageQuality: 'auto' }],
    ['4K on a video model', { videoResolution: '4K', videoDuration: 8, videoCount: 2, videoAudioEnabled: false }, veo, { videoResolution: '1080p', videoReferenceDisabled: true }],
    ['8k on a video model', { videoResolution: '8k', videoStartFrame: 'f1', videoStartEndEnabled: true }, plainVideo, { videoResolution: 'auto', videoReferenceDisabled: true }],
    ['a video node switched to an image model', { videoReference: 'c1', videoFps: 24, videoMotion: 3 }, image, { videoReferenceDisabled: true, imageReferenceDisabled: true }],
  ])('%s', (_what, before, policy, after) => {
    const c = { ...before };
    sanitizeGenerationOptions(c, policy);
    expect(c).toEqual(after);
  });
});

describe('chips and editors', () => {
  const image = capabilityPolicy('image', { providerId: 'official-x' });
  const video = capabilityPolicy('video', { providerId: 'p', protocol: 'volcengine' });

  it('switches options on and off with what each takes along', () => {
    const c: Record<string, unknown> = {};
    const ref = chipsFor(image).find((x) => x.key === 'imageReference')!;
    toggleChip(c, ref);
    expect(c).toEqual({ imageReference: 'default', imageReferenceDisabled: false });
    c.imageFidelity = 0.5;
    toggleChip(c, ref);
    expect(c).toEqual({ imageReferenceDisabled: true });

    const frames = chipsFor(video).find((x) => x.key === 'videoStartEndEnabled')!;
    const v: Record<string, unknown> = { videoStartEndEnabled: true, videoStartFrame: 's1', videoEndFrame: 'e1' };
    expect(toggleChip(v, frames)).toEqual(['s1', 'e1']);
    expect(v).toEqual({});
  });

  it('refuses references that are no pictures or over the limit, and empties to "default"', () => {
    const one = capabilityPolicy('image', { providerId: 'p' });
    const c: Record<string, unknown> = { imageReference: 'default' };
    expect(addReference(c, one, { id: 'd1', type: 'pdf', name: 'a.pdf' })).toBe('图片模型只能选择图片作为参考素材');
    expect(addReference(c, one, { id: 'p1', type: 'file', name: 'a.PNG' })).toBeNull();
    expect(addReference(c, one, { id: 'p2', type: 'image' })).toBe('参考图片最多只能选择 1 个');
    expect(c).toEqual({ imageReference: 'p1', imageReferenceDisabled: false });
    removeReference(c, one, 'p1');
    expect(c).toEqual({ imageReference: 'default', imageReferenceDisabled: false });

    const f: Record<string, unknown> = {};
    addReference(f, image, { id: 'p1', name: 'x.webp' });
    expect(f.imageFidelity).toBe(0.5);
    const v: Record<string, unknown> = {};
    expect(addReference(v, video, { id: 'c1', type: 'video' })).toBeNull();
    expect(addReference(v, video, { id: 'c2', type: 'video' })).toBe('参考图片/视频最多只能选择 1 个');
  });

  it.each([
    [undefined, 5],
    ['', 5],
    ['x', 5],
    [0, 1],
    [7.6, 8],
    ['25', 20],
  ])('a duration of %s is %s', (v, n) => {
    expect(normalizeVideoDuration(v)).toBe(n);
  });

  it('caps a duration being typed and normalises fidelity', () => {
    expect(['', '0', '25', '-3', '7'].map(typedVideoDuration)).toEqual(['', '0', '20', '1', '7']);
    expect([normalizeFidelity('x'), normalizeFidelity(1.7), normalizeFidelity(0.123), normalizeFidelity(null)]).toEqual([0.5, 1, 0.12, 0.5]);
  });
});
