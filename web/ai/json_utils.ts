// The tolerant reader of JSON that models write: fences and a byte-order mark dropped, the JSON cut
// out of surrounding prose, and an answer that was cut off closed again.
import { Logger } from '../pages/runtime/logger';

export function clean(text: string): string {
  let t = text.trim();
  if (t.charCodeAt(0) === 0xfeff) t = t.slice(1).trim();
  t = t.replace(/^```(?:json)?/i, '').replace(/```$/, '');
  if (t.charCodeAt(0) === 0xfeff) t = t.slice(1);
  return t.trim();
}

// Closes an open string and every open bracket, innermost first.
export function repair(text: string): string {
  const open: string[] = [];
  let inString = false;
  let escaped = false;
  for (const ch of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === '{' || ch === '[') open.push(ch);
    else if ((ch === '}' || ch === ']') && open.length) open.pop();
  }
  let out = text;
  if (inString) {
    if (out.endsWith('\\') && escaped) out = out.slice(0, -1);
    out += '"';
  }
  for (let i = open.length - 1; i >= 0; i--) out += open[i] === '{' ? '}' : ']';
  return out;
}

// Raw line feeds, carriage returns and tabs inside strings, escaped (models write prompts over
// several lines); everything outside strings is left as it is.
const CONTROL_ESCAPES: Record<string, string> = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };
export function escapeRawControls(text: string): string {
  return text.replace(/"[^"\\\n\r\t]*(?:(?:\\[\s\S]|[\n\r\t])[^"\\\n\r\t]*)*"/g, (literal) => (/[\n\r\t]/.test(literal) ? literal.replace(/[\n\r\t]/g, (c) => CONTROL_ESCAPES[c]!) : literal));
}

function tryParse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function parse<T = unknown>(text: string | null | undefined, fallback?: T): T | undefined {
  if (!text) return fallback;
  const cleaned = clean(text);
  const direct = tryParse(cleaned);
  if (direct.ok) return direct.value as T;
  const starts = [cleaned.indexOf('{'), cleaned.indexOf('[')].filter((i) => i >= 0);
  const start = starts.length ? Math.min(...starts) : -1;
  const end = Math.max(cleaned.lastIndexOf('}'), cleaned.lastIndexOf(']'));
  if (start < 0 || end <= start) return fallback;
  const cut = cleaned.slice(start, end + 1);
  const second = tryParse(cut);
  if (second.ok) return second.value as T;
  const third = tryParse(repair(cut));
  if (third.ok) return third.value as T;
  Logger.warn('JsonUtils', 'Failed to parse JSON after all recovery attempts:', cut.length > 200 ? cut.slice(0, 200) + '…' : cut);
  return fallback;
}

export const jsonUtils = Object.freeze({ clean, parse, repair, escapeRawControls });
