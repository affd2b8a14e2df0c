// The AI skills through the skill gateway over a recording model and knowledge base.
import { beforeEach, describe, expect, it } from 'vitest';
import { aiSkills, type AiMessage, type PublicImageService } from '../../../web/skills/families/ai_knowledge';
import type { Invoke } from '../../../web/skills/interop/backend';
import { RecordingLog } from './support/memory_desktop';
import { memoryFiles, skillGateway } from './support/skill_gateway';

let files: Map<string, string | Uint8Array>;
let chats: AiMessage[][];
let reply: string;
let image: () => Promise<string>;
let publicImage: PublicImageService | null;
let kb: { status: { store_initialized: boolean; model_loaded: boolean }; results: { text: string; score: number }[]; asked: unknown[] };
let g: ReturnType<typeof skillGateway>;

beforeEach(() => {
  files = new Map();
  chats = [];
  reply = 'ok';
  image = async () => 'https://images.test/1.png';
  publicImage = null;
  kb = { status: { store_initialized: true, model_loaded: true }, results: [], asked: [] };
  const ai = {
    chat: async (m: AiMessage[]) => (chats.push(m), reply),
    generateImage: () => image(),
  };
  const knowledge = {
    getStatus: async () => kb.status,
    query: async (q: string, k: number) => (kb.asked.push([q, k]), kb.results),
  };
  g = skillGateway(aiSkills({ invoke: (async () => undefined) as unknown as Invoke, log: new RecordingLog(), files: memoryFiles(files) }, { ai, knowledge, publicImage: () => publicImage, random: () => 0.5 }));
});

describe('ai.summarize and ai.text_analyze', () => {
  it('send only the first 30,000 characters of a longer text and say so', async () => {
    const long = 'a'.repeat(30_000) + 'b'.repeat(10_000);
    reply = 'x'.repeat(300);
    const s = await g.data('ai.summarize', { text: long, length: 'short', language: '英文' });
    const user = chats[0][1].content as string;
    expect(user).toBe('请用1-2句话极简概括核心内容。\n请用英文输出。\n\n以下是需要摘要的内容：\n\n' + 'a'.repeat(30_000));
    expect([s.originalLength, s.summaryLength, s.compressionRatio]).toEqual([40_000, 300, '99%']);

    const t = await g.data('ai.text_analyze', { text: long, instruction: '找出 b', outputFormat: 'list' });
    const prompt = chats[1][1].content as string;
    expect(prompt.startsWith('请根据以下指令分析文本内容：\n\n## 分析指令\n找出 b\n请以编号列表格式返回结果。\n\n## 文本内容\n')).toBe(true);
    expect(prompt.endsWith('a\n\n（注意：文本已被截断，原文更长）')).toBe(true);
    expect(prompt).not.toContain('b'.repeat(2));
    expect([t.inputLength, t.truncated, t.message]).toEqual([40_000, true, '文本分析完成（40000 字符）']);
    // A text at the limit is whole.
    expect((await g.data('ai.text_analyze', { text: { k: 1 }, instruction: 'i' })).truncated).toBe(false);
  });
});

describe('ai.screen_analyze', () => {
  it('sends the image as a data URI of its type and fails on a missing file', async () => {
    const bytes = new Uint8Array(20_000).map((_, i) => i % 256);
    files.set('/shots/a.JPG', bytes);
    const r = await g.data('ai.screen_analyze', { imagePath: '/shots/a.JPG' });
    expect(r).toEqual({ status: 'success', analysis: 'ok', imagePath: '/shots/a.JPG' });
    const [text, img] = chats[0][0].content as any[];
    expect(text.text).toContain('请详细描述这张截图');
    expect(img.image_url.detail).toBe('high');
    expect(img.image_url.url).toBe('data:image/jpeg;base64,' + Buffer.from(bytes).toString('base64'));
    expect(await g.failure('ai.screen_analyze', { imagePath: '/shots/none.png' })).toContain('无法读取截图文件 "/shots/none.png"：');
  });
});

describe('ai.image_generate', () => {
  it('answers the generated image, and a failure as a failure while the public service is off', async () => {
    expect((await g.data('ai.image_generate', { description: { text: '一只猫' } })).imageUrl).toBe('https://images.test/1.png');
    image = async () => {
      throw new Error('HTTP 500');
    };
    expect(await g.failure('ai.image_generate', { description: '一只猫' })).toContain('图片生成失败: HTTP 500');
  });

  it('uses the public service only when it is set, with the prompt cleaned', async () => {
    image = async () => '';
    publicImage = { baseUrl: 'https://public.test/', model: 'm1' };
    const r = await g.data('ai.image_generate', { description: '猫 & dog <b>!' });
    expect(r.imageUrl).toBe('https://public.test/p/' + encodeURIComponent('猫   dog  b  ') + '.png?width=1024&height=1024&seed=500000&model=m1');
  });
});

describe('knowledge.query', () => {
  it('numbers the passages with their similarity and reports a store not ready', async () => {
    kb.results = [
      { text: '第一段', score: 0.8766 },
      { text: '第二段', score: 0.5 },
    ];
    const r = await g.data('knowledge.query', { query: '报销' });
    expect(kb.asked).toEqual([['报销', 5]]);
    expect(r.content).toBe('--- 结果 1 (相似度: 87.7%) ---\n第一段\n\n--- 结果 2 (相似度: 50.0%) ---\n第二段');
    expect(r.message).toBe('知识库查询完成，找到 2 条相关结果');
    kb.status = { store_initialized: true, model_loaded: false };
    expect((await g.data('knowledge.query', { query: 'x' })).message).toBe('知识库 Embedding 模型尚未加载。请先在设置中加载模型。');
  });
});
