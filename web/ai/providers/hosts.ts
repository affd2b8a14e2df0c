// The remote hosts the providers' rules look for. The presets' API hosts are the same table as the
// native side's admitted provider addresses (src/context/provider_urls.cpp): change both together.
export const PRESET_BASE_URLS = Object.freeze({
  deepseek: 'https://api.deepseek.com/v1',
  aliyun: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  'aliyun-native': 'https://dashscope.aliyuncs.com/api/v1',
  moonshot: 'https://api.moonshot.cn/v1',
  minimax: 'https://api.minimax.chat/v1',
  doubao: 'https://ark.cn-beijing.volces.com/api/v3',
  zhipu: 'https://open.bigmodel.cn/api/paas/v4',
  siliconflow: 'https://api.siliconflow.cn/v1',
  openai: 'https://api.openai.com/v1',
  gemini: 'https://generativelanguage.googleapis.com/v1beta/openai',
  anthropic: 'https://api.anthropic.com/v1',
  '12api-veo': 'https://video-relay.orbitane.invalid/v1',
  openrouter: 'https://openrouter.ai/api/v1',
  'local-engine': 'http://127.0.0.1:8081/v1',
  lmstudio: 'http://localhost:1234/v1',
} as const);

export type PresetKey = keyof typeof PRESET_BASE_URLS;

// Domains (a host equal to one or below it) that pick an adapter or a request form.
export const PROVIDER_DOMAINS = Object.freeze({
  volcengine: ['volces.com', 'volcengineapi.com'],
  gemini: ['generativelanguage.googleapis.com'],
  minimax: ['minimax.chat', 'minimaxi.com'],
  bigmodel: ['bigmodel.cn'],
  dashscope: ['dashscope.aliyuncs.com'],
  qiniu: ['qnaigc.com'],
  videoRelay: ['video-relay.orbitane.invalid'],
});

// The words (whole runs of letters) of a provider's id, model or address that name its family,
// beside the family's domains above: the generation options and the adapters go by the same two
// tables. "minimaxi" is the family's other host name, "wanx" its classic image models.
export const PROVIDER_FAMILY_WORDS = Object.freeze({
  dashscope: ['dashscope', 'wan', 'wanx'],
  minimax: ['minimax', 'minimaxi'],
  qiniu: ['qiniu', 'qnaigc'],
  volcengine: ['volces', 'volcengine', 'volcengineapi', 'doubao', 'seedance'],
});

// The account service's relay of official models.
export const CLOUD_RELAY_PATH = '/api/ai-proxy';

// Whether `url`'s host is one of `domains` or below one; false for an unparsable URL.
export function onDomain(url: string | undefined | null, domains: readonly string[]): boolean {
  let host: string;
  try {
    host = new URL(String(url ?? '').trim()).hostname.toLowerCase();
  } catch {
    return false;
  }
  return domains.some((d) => host === d || host.endsWith('.' + d));
}
