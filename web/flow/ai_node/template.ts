// HTML templates among a node's resources: when the prompt asks to fill one, the model either
// writes a whole page from it, or (a data-driven template) only the JSON data, put into the
// template's `database` object afterwards.
import { scriptSafeJson } from './script_json';
import type { NodeAsset } from './types';

const TRIGGERS = [
  '模板', '生成html', '生成 html', '生成页面', '输出html', '输出 html', '套用', '填充', '按格式', '按照格式',
  '转化成html', '转化成 html', '转换成html', '转换成 html', '转化为html', '转化为 html', '转换为html', '转换为 html',
  '转为html', '转为 html', '按照模板', '根据模板', '参照模板', '参考模板', '按此模板', '使用模板', '用这个模板',
  '用该模板', '此模板', '该模板', 'html页面', 'html 页面', 'html文件', 'html 文件',
];

export const HIDE_TEMPLATE_ABOVE = 1000;
const DEFAULT_SCHEMA = '"meta": {}, "risks": [], "chunks": []';
const TEMPLATE_HIDDEN = '[模板已由系统自动处理，请专注于生成 JSON 数据]';
const HTML_HIDDEN = '[系统提示：原 HTML 模板内容已被隐藏，请直接输出 JSON 数据]';

export type TemplateKind = 'data' | 'html';

export interface DetectedTemplate {
  kind: TemplateKind;
  asset: NodeAsset;
  text: string;
  schema?: string;
}

const isMarkerStart = (line: string) => /^\s*(\/\/|\/\*|<!--)/.test(line) && line.includes('===') && line.includes('👇');
const isMarkerEnd = (line: string) => /^\s*(\/\/|\/\*|<!--)/.test(line) && line.includes('===') && line.includes('👆');

export function isDataDriven(text: string): boolean {
  return text.includes('const database = {') || text.includes('const database={');
}

// The lines between the template's two marker comments, or none.
function markerSpan(text: string): { start: number; end: number } | null {
  const lines = text.split('\n');
  let pos = 0;
  let start = -1;
  for (const line of lines) {
    const next = pos + line.length + 1;
    if (start < 0 && isMarkerStart(line)) start = Math.min(next, text.length);
    else if (start >= 0 && isMarkerEnd(line)) return { start, end: pos };
    pos = next;
  }
  return null;
}

export function templateSchema(text: string): string {
  const span = markerSpan(text);
  const inner = span ? text.slice(span.start, span.end).trim() : '';
  return inner || DEFAULT_SCHEMA;
}

export function detectTemplate(assets: readonly NodeAsset[], finalPrompt: string): DetectedTemplate | null {
  const asset = assets.find((a) => /\.html?$/i.test(String(a.name ?? '')));
  if (!asset) return null;
  const prompt = finalPrompt.toLowerCase();
  if (!TRIGGERS.some((t) => prompt.includes(t))) return null;
  const text = typeof asset.content === 'string' ? asset.content : '';
  if (isDataDriven(text)) return { kind: 'data', asset, text, schema: templateSchema(text) };
  return { kind: 'html', asset, text };
}

export function dataTemplateInstructions(schema: string): string {
  return `

【系统指令 - 数据驱动模板填充（最高优先级）】
本节点使用数据驱动的 HTML 模板，系统会把你的输出填入模板。你必须：
1. 只输出一个 JSON 对象，以 "{" 开头、以 "}" 结尾；
2. 不要输出任何 HTML，不要使用代码块标记，不要做任何解释；
3. 字符串值内部绝对不能出现未转义的英文双引号（"），需要引号时请使用中文引号“”或单引号；
4. JSON 的结构如下：
${schema}
5. 填充规则：每个字段都要根据上游节点的产出（以 "[节点产出: xxx]" 形式给出）填写；数组至少给出一项，除非确实没有相关内容；expertVerdict 等评语类字段请以专家口吻给出有见地的评价。`;
}

export const HTML_TEMPLATE_INSTRUCTIONS = `

【系统指令 - HTML 模板填充输出要求（最高优先级）】
1. 输出一个完整的 HTML 文档，从 "<!DOCTYPE html>" 开始，到 "</html>" 结束；
2. 保留模板原有的样式（style）和脚本（script）；
3. 把节点数据填入模板的占位位置；
4. 除 HTML 外不要输出任何其他内容；
5. 输出的页面必须能直接在浏览器中打开查看。`;

const JSON_WARNING = `

【⚠️ 严重警告：输出格式限制】
- 禁止输出 HTML，禁止输出 "<!DOCTYPE html>"；
- 你的输出必须以 "{" 开头，以 "}" 结尾。`;

// The prompt of a data-driven run: a long template hidden, then the warning block.
export function dataTemplatePrompt(finalPrompt: string, t: DetectedTemplate, block: string): string {
  let p = finalPrompt;
  if (t.text.length > HIDE_TEMPLATE_ABOVE) {
    if (block) p = p.split(block).join('');
    if (t.text) p = p.split(t.text).join(TEMPLATE_HIDDEN);
    p = p.replace(/<!doctype html[\s\S]*?<\/html>/gi, '\n' + HTML_HIDDEN + '\n');
  }
  return p + JSON_WARNING;
}

// ---- putting the answer into the template

function stripFences(answer: string): string {
  return answer
    .trim()
    .replace(/^```(?:json|html)?[^\n]*\n?/i, '')
    .replace(/\n?```\s*$/, '')
    .trim();
}

const parses = (text: string) => {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
};

// Keeps the quotes that open or close keys and values and turns the others into "“"; line
// breaks inside values become "\n".
export function repairJsonQuotes(data: string): string {
  let out = '';
  let inString = false;
  for (let i = 0; i < data.length; i++) {
    const ch = data[i];
    if (ch === '\\' && inString) {
      out += ch + (data[i + 1] ?? '');
      i++;
      continue;
    }
    if (ch === '"') {
      const before = data.slice(0, i).replace(/\s+$/, '');
      const prev = before[before.length - 1] ?? '';
      const after = data.slice(i + 1).replace(/^\s+/, '');
      const next = after[0] ?? '';
      const opens = !inString && (prev === '' || prev === '{' || prev === ',' || prev === '[' || prev === ':');
      const closes = inString && (next === '' || next === ':' || next === ',' || next === '}' || next === ']');
      if (opens || closes) {
        inString = !inString;
        out += ch;
      } else out += inString ? '“' : ch;
      continue;
    }
    if (inString && ch === '\r') continue;
    if (inString && ch === '\n') {
      out += '\\n';
      continue;
    }
    out += ch;
  }
  return out;
}

export interface Injection {
  // The page, or null when the answer is used as it stands.
  html: string | null;
  repaired: boolean;
  valid: boolean;
}

export function injectTemplateData(template: string, answer: string, warn: (m: string) => void = () => {}): Injection {
  const body = stripFences(answer);
  if (/^(<!doctype html|<html)/i.test(body)) return { html: body, repaired: false, valid: true };
  let data = body.startsWith('{') && body.endsWith('}') ? body.slice(1, -1) : body;
  let repaired = false;
  let valid = parses('{' + data + '}');
  if (!valid) {
    data = repairJsonQuotes(data);
    repaired = true;
    valid = parses('{' + data + '}');
    if (!valid) warn('模板数据修复后仍不是有效 JSON，按原样填入');
  }
  // The data goes inside a <script>: "</" and the two line separators must not end it.
  const safe = scriptSafeJson(data);
  const span = markerSpan(template);
  if (span) return { html: template.slice(0, span.start) + safe + '\n' + template.slice(span.end), repaired, valid };
  const inner = fTestSpan(template);
  if (inner) return { html: template.slice(0, inner.start) + ' ' + safe + ' ' + template.slice(inner.end), repaired, valid };
  return { html: null, repaired, valid };
}

// The inside of the `f_test` object of "const database = { 'f_test': { ... } };", found by
// counting brackets outside strings.
function fTestSpan(text: string): { start: number; end: number } | null {
  const m = /const\s+database\s*=\s*\{\s*(['"]?)f_test\1\s*:\s*\{/.exec(text);
  if (!m) return null;
  const start = m.index + m[0].length;
  let depth = 1;
  let quote = '';
  for (let i = start; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      if (ch === '\\') i++;
      else if (ch === quote) quote = '';
    } else if (ch === '"' || ch === "'" || ch === '`') quote = ch;
    else if (ch === '{') depth++;
    else if (ch === '}' && --depth === 0) return { start, end: i };
  }
  return null;
}
