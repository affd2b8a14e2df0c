// The flow draft cut out of a model's answer: fences dropped, the first object taken to its
// matching brace, and raw line breaks inside strings escaped when the plain parse refuses them.
import { escapeRawControls } from '../../ai/json_utils';

export const EXTRACT_ERRORS = {
  empty: 'AI 返回内容为空',
  noJson: 'AI 返回内容中未找到工作流 JSON',
  incomplete: 'AI 返回的工作流 JSON 不完整',
  invalid: 'AI 返回的工作流 JSON 格式无效，请调整需求后重试',
} as const;

// The text from the first "{" to the brace that closes it (braces in strings ignored), or
// null when it never closes.
function balancedObject(text: string, start: number): string | null {
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i++) {
    const ch = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
    } else if (ch === '"') inString = true;
    else if (ch === '{') depth++;
    else if (ch === '}' && --depth === 0) return text.slice(start, i + 1);
  }
  return null;
}

export function extractDraft(answer: string | null | undefined): unknown {
  if (!answer || !answer.trim()) throw new Error(EXTRACT_ERRORS.empty);
  const text = answer
    .trim()
    .replace(/^```(?:json|javascript|js)?[ \t]*\r?\n?/i, '')
    .replace(/\r?\n?```\s*$/, '');
  const start = text.indexOf('{');
  if (start < 0) throw new Error(EXTRACT_ERRORS.noJson);
  const body = balancedObject(text, start);
  if (body === null) throw new Error(EXTRACT_ERRORS.incomplete);
  try {
    return JSON.parse(body);
  } catch {
    try {
      return JSON.parse(escapeRawControls(body));
    } catch {
      throw new Error(EXTRACT_ERRORS.invalid);
    }
  }
}
