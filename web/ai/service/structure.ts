// A chat transcript rewritten by the active model into a clean Markdown document for export.
import { Logger } from '../../pages/runtime/logger';
import { isLocalApiEndpoint, OFFICIAL_KEY } from '../providers/record';
import type { Resolved } from './ai_service';
import type { AiServiceDeps } from './deps';
import { deltaOf, SseLines } from './sse';

const TAG = 'AiMockService';

export const STRUCTURE_SYSTEM_PROMPT = [
  '你是一名专业的文档整理助手。请把用户给出的对话或零散内容整理成一篇结构清晰、格式规范的 Markdown 文档：',
  '1. 使用 "#"、"##"、"###" 标题组织层级结构；',
  '2. 修正段落，合并断句，去除重复内容；',
  '3. 把要点改写为列表；',
  '4. 代码块标注其语言；',
  '5. 删除寒暄与客套话（例如 "你好"、"谢谢"、"好的"）；',
  '6. 只输出 Markdown 文档本身，不要任何解释或前言。',
].join('\n');

export interface StructureTimings {
  retryMs: number;
  maxRetries: number;
}

// While a local engine loads its model, the request is tried again this often.
export const STRUCTURE_TIMINGS: Readonly<StructureTimings> = Object.freeze({ retryMs: 1000, maxRetries: 30 });

export interface StructureParts {
  deps: AiServiceDeps;
  timings: Readonly<StructureTimings>;
  // The active provider and model.
  resolve(): Promise<Resolved>;
}

// The base URL a request goes to: the gateway's old relay address is the engine's own port now.
function correctedBase(url: string): string {
  if (/:9507\b/.test(url) && url.includes('/v1')) {
    Logger.info(TAG, '[AiMockService] Auto-corrected legacy local proxy port -> 8081');
    return url.replace(/:9507\b/, ':8081');
  }
  return url;
}

async function readAnswer(res: Response): Promise<string> {
  const type = res.headers.get('content-type') ?? '';
  const body = res.body;
  if (type.includes('text/event-stream') && body) {
    let text = '';
    const lines = new SseLines((data) => (text += deltaOf(data)));
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (!lines.push(value)) {
        await reader.cancel().catch(() => {});
        break;
      }
    }
    lines.finish();
    return text;
  }
  const raw = await res.text();
  if (/^\s*data:/m.test(raw)) {
    let text = '';
    const lines = new SseLines((data) => (text += deltaOf(data)));
    lines.push(new TextEncoder().encode(raw));
    lines.finish();
    return text;
  }
  try {
    const v = JSON.parse(raw) as { choices?: { message?: { content?: unknown } }[] };
    const c = v?.choices?.[0]?.message?.content;
    return typeof c === 'string' ? c : '';
  } catch {
    return '';
  }
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function structureContent(parts: StructureParts, text: string, options: { signal?: AbortSignal } = {}): Promise<string> {
  const { deps, timings: structureTimings } = parts;
  const { config, model, managed } = await parts.resolve();
  let key = config.apiKey;
  if (key === OFFICIAL_KEY) key = (await deps.accessToken()) ?? '';
  const base = correctedBase(config.baseUrl).replace(/\/+$/, '');
  const local = managed || isLocalApiEndpoint(base);
  if (!local && !key) throw new Error('API Key 未配置，无法整理内容');
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (key) headers.Authorization = 'Bearer ' + key;
  const body = JSON.stringify({
    model,
    stream: true,
    messages: [
      { role: 'system', content: STRUCTURE_SYSTEM_PROMPT },
      { role: 'user', content: '请整理以下内容：\n\n' + text },
    ],
  });
  for (let attempt = 0; ; attempt++) {
    let res: Response;
    try {
      res = await deps.fetch(base + '/chat/completions', { method: 'POST', headers, body, signal: options.signal });
    } catch (e) {
      if (local && attempt < structureTimings.maxRetries && !options.signal?.aborted) {
        await wait(structureTimings.retryMs);
        continue;
      }
      throw e;
    }
    if (!res.ok) {
      const detail = await res.text().catch(() => '');
      if (local && res.status === 503 && detail.includes('Loading model') && attempt < structureTimings.maxRetries) {
        await wait(structureTimings.retryMs);
        continue;
      }
      throw new Error(`API 请求失败: ${res.status} ${res.statusText} - ${detail}`);
    }
    const answer = (await readAnswer(res)).trim();
    if (!answer) throw new Error('API 返回了空响应');
    return answer;
  }
}
