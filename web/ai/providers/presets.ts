// The catalogue of providers a user connects from, in the order the connect dialog lists them.
import { PRESET_BASE_URLS, type PresetKey } from './hosts';

export type Capability = 'chat' | 'image' | 'video' | 'audio' | 'embedding' | 'vision';
export type Protocol = 'local-engine' | 'dashscope-native' | 'volcengine' | 'gemini' | 'openai-compatible' | 'custom';
export type AuthType = 'bearer' | 'api-key-header' | 'none';

export interface PresetModel {
  id: string;
  name: string;
  capabilities: Capability[];
  maxTokens?: number;
  contextWindow?: number;
}

export interface ProviderFeatures {
  webSearch: boolean;
  streaming: boolean;
  maxTokens: number;
}

export interface ProviderPreset {
  key: PresetKey;
  name: string;
  description: string;
  protocol: Protocol;
  authType: AuthType;
  baseUrl: string;
  capabilities: Capability[];
  defaultModels: PresetModel[];
  recommendedModel: string;
  docUrl: string;
  features: ProviderFeatures;
  icon?: string;
}

const m = (id: string, name: string, capabilities: Capability[], maxTokens?: number, contextWindow?: number): PresetModel => {
  const out: PresetModel = { id, name, capabilities };
  if (maxTokens !== undefined) out.maxTokens = maxTokens;
  if (contextWindow !== undefined) out.contextWindow = contextWindow;
  return out;
};
const f = (webSearch: boolean, streaming: boolean, maxTokens: number): ProviderFeatures => ({ webSearch, streaming, maxTokens });
// The provider's own site, where its keys are made.
const site = (key: PresetKey) => new URL(PRESET_BASE_URLS[key]).origin;

type Row = Omit<ProviderPreset, 'baseUrl' | 'docUrl'>;

const ROWS: Row[] = [
  { key: 'deepseek', name: 'DeepSeek (深度求索)', description: '国产顶尖推理模型，性价比极高', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat'],
    defaultModels: [m('deepseek-chat', 'DeepSeek V3', ['chat'], 8192, 64000), m('deepseek-reasoner', 'DeepSeek R1 (推理)', ['chat'], 8192, 64000)],
    recommendedModel: 'deepseek-chat', features: f(false, true, 8192) },
  { key: 'aliyun', name: '阿里云百炼 (通义千问)', description: '阿里云 AI 平台，支持对话/绘图/视频', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image', 'embedding', 'vision'],
    defaultModels: [m('qwen-plus', 'Qwen Plus', ['chat'], 8192, 131072), m('qwen-turbo', 'Qwen Turbo (高速)', ['chat'], 8192, 131072), m('qwen-max', 'Qwen Max (旗舰)', ['chat'], 8192, 32768),
      m('qwen-vl-plus', 'Qwen VL Plus (视觉)', ['chat', 'vision'], 8192), m('wan2.1-t2i-plus', '通义万相 2.1 (绘图)', ['image'])],
    recommendedModel: 'qwen-plus', features: f(false, true, 8192) },
  { key: 'aliyun-native', name: '阿里云 DashScope (原生)', description: '阿里云 DashScope 原生协议，视频/高级图片生成', protocol: 'dashscope-native', authType: 'bearer', capabilities: ['image', 'video'],
    defaultModels: [m('wanx-v1', '通义万相 (经典)', ['image']), m('wan2.1-t2i-plus', '万相 2.1 T2I', ['image']), m('wan2.1-t2v-plus', '万相 2.1 视频', ['video'])],
    recommendedModel: 'wan2.1-t2i-plus', features: f(false, false, 4096) },
  { key: 'moonshot', name: 'Moonshot AI (Kimi)', description: '月之暗面出品，长上下文对话', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat'],
    defaultModels: [m('moonshot-v1-8k', 'Moonshot 8K', ['chat'], undefined, 8192), m('moonshot-v1-32k', 'Moonshot 32K', ['chat'], undefined, 32768), m('moonshot-v1-128k', 'Moonshot 128K', ['chat'], undefined, 131072)],
    recommendedModel: 'moonshot-v1-8k', features: f(false, true, 4096) },
  { key: 'minimax', name: 'MiniMax (海螺 AI)', description: '支持对话、绘图、联网搜索', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image'],
    defaultModels: [m('abab6.5s-chat', 'ABAB 6.5s', ['chat'], 8192), m('abab6.5g-chat', 'ABAB 6.5g', ['chat'], 8192), m('image-01', 'MiniMax 绘图', ['image'])],
    recommendedModel: 'abab6.5s-chat', features: f(true, true, 8192) },
  { key: 'doubao', name: '火山引擎 (豆包)', description: '字节跳动 AI 平台，支持对话/视频生成', protocol: 'volcengine', authType: 'bearer', capabilities: ['chat', 'video'],
    defaultModels: [m('doubao-1-5-pro-256k', '豆包 1.5 Pro (对话)', ['chat'], undefined, 256000), m('doubao-1-5-thinking-pro-250415', '豆包 1.5 Thinking (推理)', ['chat'], undefined, 128000),
      m('doubao-seedance-1-5-pro-251215', 'Seedance 1.5 Pro (视频)', ['video']), m('doubao-seedance-1-0-pro-fast-251015', 'Seedance 1.0 Fast (视频)', ['video'])],
    recommendedModel: 'doubao-1-5-pro-256k', features: f(false, true, 4096) },
  { key: 'zhipu', name: '智谱 AI (GLM)', description: '清华系大模型，支持对话/绘图/视频', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image', 'video'],
    defaultModels: [m('glm-4-flash', 'GLM-4 Flash', ['chat'], 4096), m('glm-4', 'GLM-4', ['chat'], 4096), m('cogview-3', 'CogView 3 (绘图)', ['image']), m('cogvideox', 'CogVideoX (视频)', ['video'])],
    recommendedModel: 'glm-4-flash', features: f(true, true, 4096) },
  { key: 'siliconflow', name: '硅基流动 (SiliconFlow)', description: '国内聚合平台，一个 Key 多种模型', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image'],
    defaultModels: [m('deepseek-ai/DeepSeek-V3', 'DeepSeek V3', ['chat']), m('deepseek-ai/DeepSeek-R1', 'DeepSeek R1', ['chat']), m('Qwen/Qwen2.5-72B-Instruct', 'Qwen 2.5 72B', ['chat'])],
    recommendedModel: 'deepseek-ai/DeepSeek-V3', features: f(false, true, 4096) },
  { key: 'openai', name: 'OpenAI', description: 'GPT-4o / DALL·E / Whisper', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image', 'audio', 'embedding', 'vision'],
    defaultModels: [m('gpt-4o', 'GPT-4o', ['chat', 'vision'], undefined, 128000), m('gpt-4o-mini', 'GPT-4o Mini', ['chat', 'vision'], undefined, 128000), m('dall-e-3', 'DALL·E 3', ['image']), m('tts-1', 'TTS-1', ['audio'])],
    recommendedModel: 'gpt-4o-mini', features: f(false, true, 4096) },
  { key: 'gemini', name: 'Google Gemini', description: 'Google AI，支持对话/视觉/长上下文', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'vision'],
    defaultModels: [m('gemini-2.0-flash', 'Gemini 2.0 Flash', ['chat', 'vision'], undefined, 1048576), m('gemini-1.5-pro', 'Gemini 1.5 Pro', ['chat', 'vision'], undefined, 2097152)],
    recommendedModel: 'gemini-2.0-flash', features: f(false, true, 8192) },
  { key: 'anthropic', name: 'Anthropic (Claude)', description: 'Claude 3.5 系列，长上下文编码专家', protocol: 'openai-compatible', authType: 'api-key-header', capabilities: ['chat', 'vision'],
    defaultModels: [m('claude-3-5-sonnet-20241022', 'Claude 3.5 Sonnet', ['chat', 'vision'], undefined, 200000), m('claude-3-5-haiku-20241022', 'Claude 3.5 Haiku', ['chat'], undefined, 200000)],
    recommendedModel: 'claude-3-5-sonnet-20241022', features: f(false, true, 8192) },
  { key: '12api-veo', name: '12API Veo (视频)', description: 'Veo 视频生成，使用 multipart 异步任务协议', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['video'],
    defaultModels: [m('veo_3_1-fast-fl', 'Veo 3.1 Fast FL (视频)', ['video'])],
    recommendedModel: 'veo_3_1-fast-fl', features: f(false, false, 4096), icon: 'ph:video-camera' },
  { key: 'openrouter', name: 'OpenRouter', description: '聚合网关，一个 Key 访问数百种模型', protocol: 'openai-compatible', authType: 'bearer', capabilities: ['chat', 'image', 'vision'],
    defaultModels: [m('deepseek/deepseek-chat', 'DeepSeek Chat', ['chat']), m('google/gemini-2.0-flash-exp:free', 'Gemini 2.0 Flash (免费)', ['chat']), m('anthropic/claude-3.5-sonnet', 'Claude 3.5 Sonnet', ['chat'])],
    recommendedModel: 'deepseek/deepseek-chat', features: f(false, true, 4096) },
  { key: 'local-engine', name: 'llama.cpp (本地引擎)', description: '本地运行开源 GGUF 模型，无需 API Key', protocol: 'local-engine', authType: 'none', capabilities: ['chat'],
    defaultModels: [m('Llama-3.2-3B-Instruct-Q4_K_M', 'Llama 3.2 3B', ['chat'])],
    recommendedModel: 'Llama-3.2-3B-Instruct-Q4_K_M', features: f(false, true, 4096) },
  { key: 'lmstudio', name: 'LM Studio (本地引擎)', description: '本地运行开源模型，图形化管理', protocol: 'openai-compatible', authType: 'none', capabilities: ['chat'],
    defaultModels: [], recommendedModel: '', features: f(false, true, 4096) },
];

export const PROVIDER_PRESETS: readonly ProviderPreset[] = Object.freeze(ROWS.map((r) => ({ ...r, baseUrl: PRESET_BASE_URLS[r.key], docUrl: site(r.key) })));

export function presetByKey(key: string | null | undefined): ProviderPreset | undefined {
  return key ? PROVIDER_PRESETS.find((p) => p.key === key) : undefined;
}
