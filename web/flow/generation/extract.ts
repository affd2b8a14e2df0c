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
    const c = text.charCodeAt(i);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 92) escaped = true; // backslash
      else if (c === 34) inString = false; // quote
    } else if (c === 34) inString = true;
    else if (c === 123) depth++;
    else if (c === 125 && --depth === 0) return text.slice(start, i + 1);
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
  // When the text up to the last brace parses, that brace closes the first one: no scan needed.
  const last = text.lastIndexOf('}');
  const whole = last > start ? text.slice(start, last + 1) : '';
  const direct = whole ? parseTolerant(whole) : undefined;
  if (direct !== undefined) return direct;
  const body = balancedObject(text, start);
  if (body === null) throw new Error(EXTRACT_ERRORS.incomplete);
  const value = body === whole ? undefined : parseTolerant(body);
  if (value === undefined) throw new Error(EXTRACT_ERRORS.invalid);
  return value;
}

// The value, read again with raw line breaks in strings escaped when the plain read refuses it.
function parseTolerant(body: string): unknown {
  try {
    return JSON.parse(body);
  } catch {
    try {
      return JSON.parse(escapeRawControls(body));
    } catch {
      return undefined;
    }
  }
}
