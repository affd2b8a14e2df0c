// Browser automation: the model writes a page script for the instruction, the backend's headless
// browser runs it on the page.
import { wrapped, type InteropDeps } from './backend';

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

// The AI service's chat, as far as these services need it: the reply's text.
export interface ChatModel {
  chat(messages: ChatMessage[]): Promise<string>;
}

export interface BrowserResult {
  success: true;
  data: unknown;
  metadata: { method: 'ocr'; original_error?: unknown } | { method: 'script' };
  content: string;
}

function systemPrompt(url: string): string {
  return [
    '你是一名浏览器自动化开发者。请只返回一段在网页控制台中执行的 JavaScript 代码片段。',
    '目标地址: ' + url,
    '规则:',
    '1. 只输出代码，不要 Markdown，不要解释。',
    '2. 代码在页面上下文中运行。',
    '3. 返回提取到的数据，最好是 JSON 对象或数组。',
    '4. 处理元素不存在的情况。',
    '5. 不要使用 require 或 import，只用标准 DOM 接口。',
    '6. 需要 "text" 或 "content" 时，返回干净的可见文本。',
    '示例（提取价格）: return [...document.querySelectorAll(".price")].map(e => e.textContent.trim());',
  ].join('\n');
}

// The reply without a surrounding code fence ("javascript" or "js" tag included).
export function stripCodeFence(reply: string): string {
  const t = reply.trim();
  if (!t.startsWith('```')) return t;
  return t
    .replace(/^```(?:javascript|js)?[^\n]*\n?/i, '')
    .replace(/\n?```\s*$/, '')
    .trim();
}

export class BrowserService {
  constructor(
    private readonly deps: InteropDeps,
    private readonly model: ChatModel,
  ) {}

  async executeAutomation(url: string, instruction: string, ocrFallback = false): Promise<BrowserResult> {
    if (!url || !url.trim()) throw new Error('目标 URL 不能为空');
    if (!instruction || !instruction.trim()) throw new Error('执行指令不能为空');
    let script: string;
    try {
      script = stripCodeFence(
        await this.model.chat([
          { role: 'system', content: systemPrompt(url) },
          { role: 'user', content: instruction },
        ]),
      );
    } catch {
      throw new Error('无法根据 prompt 生成自动化脚本');
    }
    const result = await wrapped('浏览器自动化失败: ', () => this.deps.invoke('scrape_webpage', { url, script, enableOcrFallback: ocrFallback }));
    const r = result as { type?: unknown; content?: unknown; original_error?: unknown } | null;
    if (r && typeof r === 'object' && r.type === 'ocr_fallback') {
      return { success: true, data: r.content, metadata: { method: 'ocr', original_error: r.original_error }, content: '[OCR 识别结果]\n' + String(r.content ?? '') };
    }
    return { success: true, data: result, metadata: { method: 'script' }, content: typeof result === 'string' ? result : JSON.stringify(result, null, 2) };
  }
}
