// The generation options of a node's model: which options a model allows (by its kind and the
// family of its provider), the editors' values, and the sanitiser that drops what a model does not
// allow from a node's `advancedConfig`. The node panel and the workbench apply the same rules.
import { onDomain, PROVIDER_DOMAINS, PROVIDER_FAMILY_WORDS } from '../ai/providers/hosts';
import { OFFICIAL_PREFIX } from '../ai/providers/record';

export type ModelKind = 'text' | 'image' | 'video' | 'audio';
export type ProviderFamily = 'official' | 'dashscope' | 'minimax' | 'kling' | 'volcengine' | 'veo';

export function modelKind(capabilities: readonly string[]): ModelKind {
  if (capabilities.includes('video')) return 'video';
  if (capabilities.includes('image')) return 'image';
  if (capabilities.includes('audio')) return 'audio';
  return 'text';
}

export interface ProviderDescription {
  providerId?: string | null;
  modelId?: string | null;
  baseUrl?: string | null;
  protocol?: string | null;
  // A record that names its family is taken at its word.
  family?: ProviderFamily | null;
}

// The preset of the outside video relay service.
const VIDEO_RELAY_PRESET = '12api-veo';

// Words are whole runs of letters: "swan-7b" or "veon" name no family, "wan2.1-i2v" does.
const words = (text: string) => new Set(text.split(/[^a-z]+/).filter(Boolean));

export function providerFamilies(d: ProviderDescription): Set<ProviderFamily> {
  if (d.family) return new Set([d.family]);
  const text = [d.providerId, d.modelId, d.baseUrl].map((v) => String(v ?? '')).join(' ').toLowerCase();
  const protocol = String(d.protocol ?? '').trim().toLowerCase();
  const w = words(text);
  const has = (...list: string[]) => list.some((x) => w.has(x));
  // A family by its words or by its host, as the AI service tells providers apart.
  const named = (words: readonly string[], domains: readonly string[]) => has(...words) || onDomain(d.baseUrl, domains);
  const out = new Set<ProviderFamily>();
  if (text.includes('/ai-proxy') || text.includes(OFFICIAL_PREFIX)) out.add('official');
  if (protocol === 'dashscope-native' || (!protocol && named(PROVIDER_FAMILY_WORDS.dashscope, PROVIDER_DOMAINS.dashscope))) out.add('dashscope');
  if (named(PROVIDER_FAMILY_WORDS.minimax, PROVIDER_DOMAINS.minimax)) out.add('minimax');
  if (named(PROVIDER_FAMILY_WORDS.qiniu, PROVIDER_DOMAINS.qiniu) && has('kling')) out.add('kling');
  if (protocol === 'volcengine' || (!protocol && named(PROVIDER_FAMILY_WORDS.volcengine, PROVIDER_DOMAINS.volcengine))) out.add('volcengine');
  if (has('veo') || text.includes(VIDEO_RELAY_PRESET)) out.add('veo');
  return out;
}

export const IMAGE_QUALITY_OPTIONS = ['auto', '2k', '4k', '8k'] as const;
export const VIDEO_RESOLUTION_OPTIONS = ['auto', '480p', '720p', '1080p'] as const;
export const RATIOS = ['1:1', '16:9', '9:16', '4:3', '3:4', '21:9'] as const;
export const PRESET_STYLES = ['default', 'realistic', 'anime', 'cyberpunk', '3d-render', 'oil-painting', 'ink-wash'] as const;

export interface CapabilityPolicy {
  modelType: ModelKind;
  allowImageRatio: boolean;
  allowImageCount: boolean;
  allowImageQuality: boolean;
  allowImageReference: boolean;
  allowImageFidelity: boolean;
  imageReferenceLimit: number;
  imageQualityOptions: string[];
  allowVideoRatio: boolean;
  allowVideoResolution: boolean;
  allowVideoReference: boolean;
  allowVideoDuration: boolean;
  allowVideoAudio: boolean;
  allowVideoStartEnd: boolean;
  allowVideoCount: boolean;
  videoReferenceLimit: number;
  videoResolutionOptions: string[];
}

export function capabilityPolicy(kind: ModelKind, provider: ProviderDescription): CapabilityPolicy {
  const f = providerFamilies(provider);
  const image = kind === 'image';
  const video = kind === 'video';
  const any = (...list: ProviderFamily[]) => list.some((x) => f.has(x));
  return {
    modelType: kind,
    allowImageRatio: image,
    allowImageCount: image,
    allowImageQuality: image,
    allowImageReference: image,
    allowImageFidelity: image && any('official', 'kling'),
    imageReferenceLimit: any('official', 'minimax', 'dashscope') ? 4 : 1,
    imageQualityOptions: [...IMAGE_QUALITY_OPTIONS],
    allowVideoRatio: video,
    allowVideoResolution: video,
    allowVideoReference: video,
    allowVideoDuration: video && !f.has('veo'),
    allowVideoAudio: video && !f.has('veo'),
    allowVideoStartEnd: video && any('official', 'dashscope', 'volcengine', 'veo'),
    allowVideoCount: video && !any('veo', 'volcengine'),
    videoReferenceLimit: any('official', 'veo') ? 4 : 1,
    videoResolutionOptions: [...VIDEO_RESOLUTION_OPTIONS],
  };
}

type Config = Record<string, unknown>;

const isSet = (v: unknown) => v !== undefined && v !== null && v !== '';
const clear = (c: Config, ...keys: string[]) => keys.forEach((k) => k in c && delete c[k]);
const isPreset = (v: unknown) => (PRESET_STYLES as readonly unknown[]).includes(v);

export const referenceIds = (list: unknown): string[] =>
  typeof list === 'string' && list !== 'default' ? list.split(',').map((s) => s.trim()).filter(Boolean) : [];

// The pictures a record refers to: its list, else an older style field that holds asset ids.
export function effectiveImageReference(c: Config): string | null {
  if (isSet(c.imageReference) && c.imageReference !== 'default') return String(c.imageReference);
  if (isSet(c.imageStyle) && !isPreset(c.imageStyle)) return String(c.imageStyle);
  return null;
}

const IMAGE_KEYS = ['imageRatio', 'imageCount', 'imageQuality', 'imageStyle', 'imageReference', 'imageFidelity'];
const VIDEO_KEYS = ['videoRatio', 'videoDuration', 'videoFps', 'videoMotion', 'videoCount', 'videoResolution', 'videoReference', 'videoStartEndEnabled', 'videoStartFrame', 'videoEndFrame', 'videoAudioEnabled'];

// Changes the record in place.
export function sanitizeGenerationOptions(c: Config, p: CapabilityPolicy): void {
  const kind = p.modelType;
  const eff = effectiveImageReference(c);
  if (eff && c.imageReference === undefined) {
    c.imageReference = eff;
    if (!isPreset(c.imageStyle)) clear(c, 'imageStyle');
  }
  if (kind !== 'text') clear(c, 'temperature', 'systemPrompt');

  if (kind !== 'image') {
    const noted = effectiveImageReference(c) !== null || c.imageReferenceDisabled === false;
    clear(c, ...IMAGE_KEYS);
    if (noted) c.imageReferenceDisabled = true;
  } else {
    if (!p.allowImageRatio) clear(c, 'imageRatio');
    if (!p.allowImageCount) clear(c, 'imageCount');
    if (!p.allowImageQuality) clear(c, 'imageQuality');
    else if ('imageQuality' in c && !p.imageQualityOptions.includes(String(c.imageQuality))) c.imageQuality = 'auto';
    if (p.allowImageReference) {
      const ids = referenceIds(effectiveImageReference(c) ?? '').slice(0, p.imageReferenceLimit);
      if (ids.length) c.imageReference = ids.join(',');
      else clear(c, 'imageReference');
      if (!ids.length && c.imageReferenceDisabled === undefined) c.imageReferenceDisabled = true;
      if (!ids.length || !p.allowImageFidelity) clear(c, 'imageFidelity');
    } else {
      clear(c, 'imageReference', 'imageFidelity');
      c.imageReferenceDisabled = true;
    }
  }

  if (kind !== 'video') {
    const noted = referenceIds(c.videoReference).length > 0 || c.videoReferenceDisabled === false;
    clear(c, ...VIDEO_KEYS);
    if (noted) c.videoReferenceDisabled = true;
  } else {
    if (!p.allowVideoDuration) clear(c, 'videoDuration');
    if (!p.allowVideoStartEnd) clear(c, 'videoStartEndEnabled', 'videoStartFrame', 'videoEndFrame');
    if (!p.allowVideoCount) clear(c, 'videoCount');
    if (!p.allowVideoResolution) clear(c, 'videoResolution');
    else if ('videoResolution' in c && !p.videoResolutionOptions.includes(String(c.videoResolution))) {
      c.videoResolution = /^(2k|4k)$/i.test(String(c.videoResolution)) ? '1080p' : 'auto';
    }
    if (!p.allowVideoAudio) clear(c, 'videoAudioEnabled');
    if (p.allowVideoReference) {
      const ids = referenceIds(c.videoReference).slice(0, p.videoReferenceLimit);
      if (ids.length) c.videoReference = ids.join(',');
      else clear(c, 'videoReference');
      if (!ids.length && c.videoReferenceDisabled === undefined) c.videoReferenceDisabled = true;
    } else {
      clear(c, 'videoReference');
      c.videoReferenceDisabled = true;
    }
  }
}

export interface OptionChip {
  key: string;
  label: string;
  on: unknown;
  allowed(p: CapabilityPolicy): boolean;
}

export const OPTION_CHIPS: Record<ModelKind, OptionChip[]> = {
  text: [
    { key: 'temperature', label: '创造性', on: 0.7, allowed: (p) => p.modelType === 'text' },
    { key: 'systemPrompt', label: '系统角色', on: '', allowed: (p) => p.modelType === 'text' },
  ],
  image: [
    { key: 'imageRatio', label: '图片比例', on: '1:1', allowed: (p) => p.allowImageRatio },
    { key: 'imageCount', label: '生成数量', on: 1, allowed: (p) => p.allowImageCount },
    { key: 'imageQuality', label: '图像质量', on: 'auto', allowed: (p) => p.allowImageQuality },
    { key: 'imageReference', label: '参考图片', on: 'default', allowed: (p) => p.allowImageReference },
  ],
  video: [
    { key: 'videoRatio', label: '视频比例', on: '16:9', allowed: (p) => p.allowVideoRatio },
    { key: 'videoDuration', label: '生成时长', on: 5, allowed: (p) => p.allowVideoDuration },
    { key: 'videoStartEndEnabled', label: '首尾帧模式', on: true, allowed: (p) => p.allowVideoStartEnd },
    { key: 'videoCount', label: '生成数量', on: 1, allowed: (p) => p.allowVideoCount },
    { key: 'videoResolution', label: '视频分辨率', on: 'auto', allowed: (p) => p.allowVideoResolution },
    { key: 'videoReference', label: '参考图片/视频', on: 'default', allowed: (p) => p.allowVideoReference },
  ],
  audio: [],
};

export const chipsFor = (p: CapabilityPolicy): OptionChip[] => OPTION_CHIPS[p.modelType].filter((c) => c.allowed(p));

// A chip switches its option on (its on-value) or off; the frame ids it drops are returned so the
// caller can unbind them when the first-and-last-frame editor asked.
export function toggleChip(c: Config, chip: OptionChip): string[] {
  const dropped: string[] = [];
  if (!(chip.key in c)) {
    c[chip.key] = chip.on;
    if (chip.key === 'imageReference') c.imageReferenceDisabled = false;
    if (chip.key === 'videoReference') c.videoReferenceDisabled = false;
    return dropped;
  }
  delete c[chip.key];
  if (chip.key === 'imageReference') {
    c.imageReferenceDisabled = true;
    clear(c, 'imageFidelity');
  }
  if (chip.key === 'videoReference') c.videoReferenceDisabled = true;
  if (chip.key === 'videoStartEndEnabled') {
    for (const k of ['videoStartFrame', 'videoEndFrame']) if (isSet(c[k])) dropped.push(String(c[k]));
    clear(c, 'videoStartFrame', 'videoEndFrame');
  }
  return dropped;
}

// The sound switch is on while its key is absent or true.
export function toggleVideoAudio(c: Config): void {
  c.videoAudioEnabled = c.videoAudioEnabled === false;
}

export function normalizeVideoDuration(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 5;
  return Math.min(20, Math.max(1, Math.round(n)));
}

// What a duration being typed becomes at once: capped at 20, raised to 1 unless 0 or empty.
export function typedVideoDuration(v: string): string {
  if (v === '' || Number(v) === 0) return v;
  const n = Number(v);
  if (!Number.isFinite(n)) return v;
  if (n > 20) return '20';
  if (n < 1) return '1';
  return v;
}

export function normalizeFidelity(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return 0.5;
  return Math.round(Math.min(1, Math.max(0, n)) * 100) / 100;
}

const PICTURE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'image']);

export function isPictureAsset(a: { type?: string | null; name?: string | null; path?: string | null }): boolean {
  if (PICTURE.has(String(a.type ?? '').toLowerCase())) return true;
  const ext = (/\.([a-z0-9]+)$/i.exec(String(a.name || a.path || ''))?.[1] ?? '').toLowerCase();
  return PICTURE.has(ext);
}

// Adds a chosen reference; the refusal message when it cannot be.
export function addReference(c: Config, p: CapabilityPolicy, asset: { id: string; type?: string | null; name?: string | null; path?: string | null }): string | null {
  const video = p.modelType === 'video';
  const key = video ? 'videoReference' : 'imageReference';
  const limit = video ? p.videoReferenceLimit : p.imageReferenceLimit;
  if (!video && !isPictureAsset(asset)) return '图片模型只能选择图片作为参考素材';
  const ids = referenceIds(c[key]);
  if (ids.includes(asset.id)) return null;
  if (ids.length >= limit) return (video ? '参考图片/视频最多只能选择 ' : '参考图片最多只能选择 ') + limit + ' 个';
  c[key] = [...ids, asset.id].join(',');
  c[video ? 'videoReferenceDisabled' : 'imageReferenceDisabled'] = false;
  if (!video && p.allowImageFidelity && !isSet(c.imageFidelity)) c.imageFidelity = 0.5;
  return null;
}

export function removeReference(c: Config, p: CapabilityPolicy, id: string): void {
  const video = p.modelType === 'video';
  const key = video ? 'videoReference' : 'imageReference';
  const ids = referenceIds(c[key]).filter((x) => x !== id);
  c[key] = ids.length ? ids.join(',') : 'default';
  c[video ? 'videoReferenceDisabled' : 'imageReferenceDisabled'] = false;
  if (!video && !ids.length) clear(c, 'imageFidelity');
}
