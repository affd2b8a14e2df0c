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

// Walks the text keeping track of strings: `visit` sees each character with whether it lies inside
// a string (its quotes and escape marks not) and may give a replacement; the end state is answered.
function walkStrings(text: string, visit: (ch: string, inString: boolean) => string | void = () => {}) {
  let inString = false;
  let escaped = false;
  let out = '';
  for (const ch of text) {
    const inside = inString;
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
    } else if (ch === '"') inString = true;
    out += visit(ch, inside && inString && !escaped) ?? ch;
  }
  return { out, inString, escaped };
}

// Closes an open string and every open bracket, innermost first.
export function repair(text: string): string {
  const open: string[] = [];
  const end = walkStrings(text, (ch, inString) => {
    if (inString) return;
    if (ch === '{' || ch === '[') open.push(ch);
    else if ((ch === '}' || ch === ']') && open.length) open.pop();
  });
  let out = text;
  if (end.inString) {
    if (out.endsWith('\\') && end.escaped) out = out.slice(0, -1);
    out += '"';
  }
  for (let i = open.length - 1; i >= 0; i--) out += open[i] === '{' ? '}' : ']';
  return out;
}

// Raw line feeds, carriage returns and tabs inside strings, escaped (models write prompts over
// several lines); everything outside strings is left as it is.
const CONTROL_ESCAPES: Record<string, string> = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };
export function escapeRawControls(text: string): string {
  return walkStrings(text, (ch, inString) => (inString ? CONTROL_ESCAPES[ch] : undefined)).out;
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
