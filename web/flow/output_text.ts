// The text of a node's answer as it is kept: reasoning and chatter removed, an HTML document told
// apart from Markdown, and the sections later nodes may refer to by number.
import { CLOSING_PHRASES, CLOSING_WINDOW, OPENING_PHRASES, OPENING_WINDOW, REASONING_TAGS } from './data/chatter';
import type { Section } from './container';

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const REASONING = REASONING_TAGS.map((t) => new RegExp(`<${escape(t)}>[\\s\\S]*?</${escape(t)}>`, 'gi'));
const RULE = /^\s*([-=*]\s*){3,}$/;

const blank = (l: string) => l.trim() === '';
const opens = (l: string) => OPENING_PHRASES.some((re) => re.test(l.trim()));
const closes = (l: string) => CLOSING_PHRASES.some((re) => re.test(l.trim()));

export function cleanText(text: string): string {
  if (!text) return text;
  let t = text;
  for (const re of REASONING) t = t.replace(re, '');
  let lines = t.split('\n');
  let start = 0;
  while (start < Math.min(OPENING_WINDOW, lines.length) && (blank(lines[start]) || opens(lines[start]))) start++;
  lines = lines.slice(start);
  let end = lines.length;
  const floor = Math.max(0, lines.length - CLOSING_WINDOW);
  while (end > floor && (blank(lines[end - 1]) || closes(lines[end - 1]))) end--;
  if (lines.slice(0, end).some((l) => !blank(l))) lines = lines.slice(0, end);
  while (lines.length && RULE.test(lines[0])) lines.shift();
  while (lines.length && RULE.test(lines[lines.length - 1])) lines.pop();
  return lines.join('\n').replace(/\n{4,}/g, '\n\n\n').trim();
}

const DOC_START = /^\s*(<!doctype html|<html[\s>])/i;
const FENCE_OPEN = /```html[ \t]*\n/i;

// The HTML document a text is, or null for Markdown. A document inside a text counts only when
// it opens the text or is closed by </html>: Markdown that mentions a tag stays Markdown.
export function detectHtmlDocument(text: string): string | null {
  const t = text.trim();
  const open = FENCE_OPEN.exec(t);
  if (open) {
    const rest = t.slice(open.index + open[0].length);
    const close = rest.indexOf('\n```');
    const inner = (close >= 0 ? rest.slice(0, close) : rest.replace(/\n?```\s*$/, '')).trim();
    if (DOC_START.test(inner)) return inner;
  }
  const tag = /(^|\n)[ \t]*(<!doctype html|<html[\s>])/i.exec(t);
  if (!tag) return null;
  const from = tag.index + tag[1].length;
  const body = t.slice(from);
  const closing = /<\/html\s*>/i.exec(body);
  if (closing) return body.slice(0, closing.index + closing[0].length).trim();
  if (from === 0 || t.slice(0, from).trim() === '') return body.replace(/\n?```\s*$/, '').trim();
  return null;
}

const HEADING = /^(#{1,3})\s+(.+)$/;
const CN_NUMBERED = /^([一二三四五六七八九十百]+[、.．：:]|第[一二三四五六七八九十百\d]+(章|节|部分|篇))/;
const NUMBERED = /^(\d+)[.、）)：:]\s*(.*)$/;

function byTitles(lines: string[], isTitle: (l: string) => string | null): Section[] {
  const out: Section[] = [];
  let current: { title: string; body: string[] } | null = null;
  const flush = () => {
    if (current && current.body.some((l) => !blank(l))) out.push({ index: out.length + 1, title: current.title, content: current.body.join('\n').trim() });
  };
  for (const l of lines) {
    const title = isTitle(l);
    if (title !== null) {
      flush();
      current = { title, body: [] };
    } else current?.body.push(l);
  }
  flush();
  return out;
}

function numbered(lines: string[]): Section[] {
  const marks = lines.map((l, i) => ({ i, m: NUMBERED.exec(l.trim()) })).filter((x) => x.m);
  if (marks.length < 2 || Number(marks[0].m![1]) !== 1) return [];
  for (let k = 1; k < marks.length; k++) if (Number(marks[k].m![1]) <= Number(marks[k - 1].m![1])) return [];
  return marks.map((x, k) => {
    const body = lines.slice(x.i + 1, k + 1 < marks.length ? marks[k + 1].i : lines.length).join('\n').trim();
    return { index: k + 1, title: lines[x.i].trim(), content: body || x.m![2].trim() };
  });
}

// Sections by the first method that yields two or more: headings, Chinese numbering, numbered lines.
export function extractSections(text: string): Section[] {
  const lines = text.split('\n');
  const heads = byTitles(lines, (l) => HEADING.exec(l)?.[2].trim() ?? null);
  if (heads.length >= 2) return heads;
  const cn = byTitles(lines, (l) => (CN_NUMBERED.test(l.trim()) ? l.trim() : null));
  if (cn.length >= 2) return cn;
  const num = numbered(lines);
  return num.length >= 2 ? num : [];
}
