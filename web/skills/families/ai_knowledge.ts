// AI skills: screenshots and texts analysed by the language model, summaries, image generation and
// the knowledge base's nearest passages.
import { SkillCategory, errorMessage, type SkillContext, type BuiltinSkill } from '../types';
import type { SkillHost } from './host';
import { params, text } from './screen_ocr_ui_debug';

export interface AiMessage {
  role: 'system' | 'user' | 'assistant';
  content: string | ({ type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string; detail?: string } })[];
}

export interface ContentModel {
  chat(messages: AiMessage[], model?: string): Promise<string>;
  generateImage(prompt: string, opts?: { model?: string }): Promise<string>;
}

export interface KnowledgeQuery {
  getStatus(): Promise<{ store_initialized: boolean; model_loaded: boolean }>;
  query(text: string, topK: number): Promise<{ text: string; score: number }[]>;
}

// The public text-to-image service; the prompt leaves the machine, so it is used only when the
// user has turned it on.
export interface PublicImageService {
  baseUrl: string;
  model: string;
}

export interface AiSkillDeps {
  ai: ContentModel;
  knowledge?: KnowledgeQuery;
  publicImage?: () => PublicImageService | null | undefined;
  random?: () => number;
}

export const TEXT_LIMIT = 30_000;
const TAG = 'AISkills';

const IMAGE_TYPES: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', bmp: 'image/bmp', webp: 'image/webp', gif: 'image/gif' };

export function imageType(path: string): string {
  const m = /\.([^./\\]+)$/.exec(path);
  return IMAGE_TYPES[m ? m[1].toLowerCase() : ''] ?? 'image/png';
}

// Base64 built in pieces, so a large image never goes through one huge argument list.
export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

const asText = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : (JSON.stringify(v) ?? String(v)));

function cut(v: unknown): { text: string; length: number; truncated: boolean } {
  const t = asText(v);
  return { text: t.length > TEXT_LIMIT ? t.slice(0, TEXT_LIMIT) : t, length: t.length, truncated: t.length > TEXT_LIMIT };
}

const DEFAULT_VISION = '请详细描述这张截图中显示的内容，包括标题、主要文字、按钮、菜单、图片等所有可见元素，以及它们的大致布局关系。请用中文回答。';

export function publicImageUrl(service: PublicImageService, description: string, seed: number): string {
  const prompt = encodeURIComponent(description.slice(0, 300).replace(/[^\w\s\u4e00-\u9fa5]/g, ' '));
  return service.baseUrl.replace(/\/+$/, '') + '/p/' + prompt + '.png?width=1024&height=1024&seed=' + seed + '&model=' + encodeURIComponent(service.model);
}

function describe(v: unknown, host: SkillHost): string {
  if (v && typeof v === 'object') {
    host.log.warn(TAG, 'ai.image_generate 的 description 是对象，取其文本');
    const o = v as Record<string, unknown>;
    for (const k of ['content', 'message', 'text']) if (typeof o[k] === 'string' && o[k]) return o[k] as string;
    return JSON.stringify(v);
  }
  return typeof v === 'string' && v.trim() ? v : '生成一张图片';
}

const contextModel = (c: SkillContext) => (typeof c.model === 'string' ? c.model : '');

export function aiSkills(host: SkillHost, deps: AiSkillDeps): BuiltinSkill[] {
  const ai = { category: SkillCategory.AI_CAPABILITY, safetyLevel: 'safe' as const };
  return [
    {
      ...ai,
      name: 'ai.screen_analyze',
      priority: 75,
      _timeoutMs: 60_000,
      description: '用视觉模型分析一张截图或图片的内容（需要 imagePath，可先用 screen.capture 截图）。',
      tags: ['截图分析', '看图', '视觉'],
      examples: [{ userSays: '看看这张截图里有什么', params: { imagePath: 'C:/shot.png' } }],
      parameters: params({ imagePath: text('图片文件的绝对路径'), instruction: text('分析指令') }, ['imagePath']),
      handler: async (p) => {
        const imagePath = typeof p.imagePath === 'string' ? p.imagePath.trim() : '';
        if (!imagePath) throw new Error('ai.screen_analyze 需要 imagePath 参数（截图文件的绝对路径）。请先调用 screen.capture 获取截图路径。');
        let url: string;
        try {
          if (!host.files) throw new Error('当前页面无法读取文件');
          url = 'data:' + imageType(imagePath) + ';base64,' + toBase64(await host.files.readFile(imagePath));
        } catch (e) {
          throw new Error('无法读取截图文件 "' + imagePath + '"：' + errorMessage(e) + '。请确认文件路径正确且文件存在。');
        }
        const instruction = typeof p.instruction === 'string' && p.instruction.trim() ? p.instruction : DEFAULT_VISION;
        const analysis = await deps.ai.chat([
          { role: 'user', content: [{ type: 'text', text: instruction }, { type: 'image_url', image_url: { url, detail: 'high' } }] },
        ]);
        return { status: 'success', analysis, imagePath };
      },
    },
    {
      ...ai,
      name: 'ai.image_generate',
      safetyLevel: 'careful',
      priority: 70,
      description: '根据文字描述生成一张图片，返回图片地址。',
      tags: ['生成图片', '画图', '文生图'],
      examples: [{ userSays: '画一只猫', params: { description: '一只猫' } }],
      parameters: params({ description: text('图片描述'), aspect_ratio: { type: 'string', enum: ['1:1', '16:9', '4:3'], description: '宽高比，默认 1:1' } }, ['description']),
      handler: async (p, c) => {
        const description = describe(p.description, host);
        let imageUrl: string;
        try {
          imageUrl = await deps.ai.generateImage(description, { model: contextModel(c) });
          if (!imageUrl) throw new Error('未返回图片');
        } catch (e) {
          const service = deps.publicImage?.();
          if (!service?.baseUrl) throw new Error('图片生成失败: ' + errorMessage(e));
          host.log.warn(TAG, '图片生成失败，改用公共文生图服务:', errorMessage(e));
          imageUrl = publicImageUrl(service, description, Math.floor((deps.random ?? Math.random)() * 1_000_000));
        }
        return { status: 'success', imageUrl, url: imageUrl, message: 'Successfully generated image: ' + description };
      },
    },
    {
      ...ai,
      name: 'ai.text_analyze',
      priority: 65,
      _timeoutMs: 90_000,
      description: '按指令分析一段文本（信息提取、推理、分类等），可要求以 JSON 或编号列表返回。',
      tags: ['文本分析', '提取信息', '分析'],
      examples: [{ userSays: '从这段文字里提取人名', params: { text: '……', instruction: '提取所有人名' } }],
      parameters: params(
        { text: text('要分析的文本'), instruction: text('分析指令'), outputFormat: { type: 'string', enum: ['text', 'json', 'list'], description: '输出格式' } },
        ['text', 'instruction'],
      ),
      handler: async (p) => {
        const input = cut(p.text);
        const format = p.outputFormat === 'json' ? '\n请以 JSON 格式返回结果。' : p.outputFormat === 'list' ? '\n请以编号列表格式返回结果。' : '';
        const user = '请根据以下指令分析文本内容：\n\n## 分析指令\n' + asText(p.instruction) + format + '\n\n## 文本内容\n' + input.text + (input.truncated ? '\n\n（注意：文本已被截断，原文更长）' : '');
        const reply = await deps.ai.chat([
          { role: 'system', content: '你是一个专业的文本分析助手，擅长信息提取、逻辑推理和内容总结。请直接给出分析结果，不要重复引用原文。' },
          { role: 'user', content: user },
        ]);
        return { status: 'success', analysis: reply, content: reply, inputLength: input.length, truncated: input.truncated, message: '文本分析完成（' + input.length + ' 字符）' };
      },
    },
    {
      ...ai,
      name: 'ai.summarize',
      priority: 65,
      _timeoutMs: 90_000,
      description: '为一段文本生成摘要（short 一两句、medium 一段、long 结构化详细摘要），可指定输出语言。',
      tags: ['摘要', '总结', '概括'],
      examples: [{ userSays: '总结一下这篇文章', params: { text: '……' } }],
      parameters: params(
        { text: text('要摘要的文本'), length: { type: 'string', enum: ['short', 'medium', 'long'], description: '摘要长度，默认 medium' }, language: text('输出语言') },
        ['text'],
      ),
      handler: async (p) => {
        const input = cut(p.text);
        const instruction =
          p.length === 'short' ? '请用1-2句话极简概括核心内容。' : p.length === 'long' ? '请提供详细的结构化摘要，包含所有关键信息和要点，分段落组织。' : '请用一段话简明扼要地概括主要内容和关键要点。';
        const language = typeof p.language === 'string' && p.language ? '\n请用' + p.language + '输出。' : '';
        const summary = await deps.ai.chat([
          { role: 'system', content: '你是一个专业的文本摘要助手。你的摘要应该准确、精炼、保留关键信息。不要添加原文中没有的信息。' },
          { role: 'user', content: instruction + language + '\n\n以下是需要摘要的内容：\n\n' + input.text },
        ]);
        const ratio = input.length ? Math.round((1 - summary.length / input.length) * 100) : 0;
        return {
          status: 'success',
          summary,
          content: summary,
          originalLength: input.length,
          summaryLength: summary.length,
          compressionRatio: ratio + '%',
          message: '摘要完成（原文 ' + input.length + ' 字符 → 摘要 ' + summary.length + ' 字符）',
        };
      },
    },
    {
      ...ai,
      name: 'knowledge.query',
      description: '在本地知识库中检索与问题最相关的内容片段。',
      tags: ['知识库', '检索', '查资料'],
      examples: [{ userSays: '在知识库里查一下报销流程', params: { query: '报销流程' } }],
      parameters: params({ query: text('检索问题'), topK: { type: 'number', description: '返回条数，默认 5' } }, ['query']),
      handler: async (p) => {
        try {
          if (!deps.knowledge) throw new Error('知识库服务不可用');
          const status = await deps.knowledge.getStatus();
          if (!status?.store_initialized) return { status: 'failed', message: '知识库尚未初始化。请先在设置中初始化知识库并导入文档。', results: [] };
          if (!status.model_loaded) return { status: 'failed', message: '知识库 Embedding 模型尚未加载。请先在设置中加载模型。', results: [] };
          const topK = typeof p.topK === 'number' && p.topK > 0 ? Math.floor(p.topK) : 5;
          const results = await deps.knowledge.query(asText(p.query), topK);
          if (!results.length) return { status: 'success', results: [], content: '未在知识库中找到相关内容。', message: '查询完成，无匹配结果' };
          const content = results.map((r, i) => '--- 结果 ' + (i + 1) + ' (相似度: ' + (r.score * 100).toFixed(1) + '%) ---\n' + r.text).join('\n\n');
          return { status: 'success', results, content, resultCount: results.length, message: '知识库查询完成，找到 ' + results.length + ' 条相关结果' };
        } catch (e) {
          return { status: 'failed', message: '知识库查询失败: ' + errorMessage(e), results: [] };
        }
      },
    },
  ];
}
