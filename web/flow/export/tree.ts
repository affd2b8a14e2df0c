// The document tree that the Word and PDF writers share, read from Markdown; and the way back from a
// tree to Markdown and from Markdown to plain text.
import MarkdownIt from 'markdown-it';
import { chartFromJson, type ChartData } from './chart_data';

export const UNTITLED = '未命名文档';

export interface DocMeta {
  title: string;
  docType: 'report';
  language: 'zh-CN';
  theme: string;
  createdAt: string;
  subtitle?: string;
  author?: string;
  company?: string;
}

// A piece of a line with its inline styles.
export interface InlineRun {
  text: string;
  bold?: boolean;
  italic?: boolean;
  strike?: boolean;
  code?: boolean;
  link?: string;
  // A hard line break before this run's text.
  br?: boolean;
}

interface BlockBase {
  id: string;
  slideBreak?: 'after';
}

export type ParagraphRole = 'quote' | 'note' | 'summary' | 'code' | 'clause';

export type Block = BlockBase &
  (
    | { type: 'heading'; level: number; text: string; layoutHint?: string }
    | { type: 'paragraph'; text: string; tokens: InlineRun[]; layoutHint?: string; role?: ParagraphRole }
    | { type: 'image'; url: string; alt: string }
    | { type: 'list'; ordered: boolean; items: string[]; itemTokens: InlineRun[][]; layoutHint?: string }
    | { type: 'code'; language: string; code: string }
    | { type: 'chart'; chartType: string; chartTitle: string; chartData: ChartData; content: string; layoutHint?: string }
    | { type: 'table'; headers: string[]; rows: string[][]; headerTokens: InlineRun[][]; rowTokens: InlineRun[][][] }
  );

// A block before it is given its id.
export type NewBlock = Block extends infer B ? (B extends Block ? Omit<B, 'id'> : never) : never;

export interface DocTree {
  meta: DocMeta;
  blocks: Block[];
}

const md = new MarkdownIt({ html: true, linkify: true });
type Token = ReturnType<typeof md.parse>[number];

function uuid(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const LAYOUT = /\[layout:\s*([A-Za-z0-9_-]+)\s*\]/i;

// Removes a layout marker from a text; the hint is the marker's word in lower case.
export function takeLayoutHint(text: string): { text: string; hint?: string } {
  const m = LAYOUT.exec(text);
  if (!m) return { text };
  return { text: (text.slice(0, m.index) + text.slice(m.index + m[0].length)).replace(/[ \t]{2,}/g, ' ').trim(), hint: m[1].toLowerCase() };
}

// Emphasis markers that the tokenizer left as text, and inline HTML.
export function cleanText(text: string): string {
  return text
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/?[A-Za-z][^<>]*>/g, '')
    .replace(/(\*\*|__|~~)(?=\S)([\s\S]*?\S)\1/g, '$2')
    .replace(/(^|[^\w*])[*_](?=\S)([^*_\n]*?\S)[*_](?![\w*])/g, '$1$2');
}

// The runs of an inline token: its text with bold, italics, strikethrough, code and links.
function inlineRuns(token: Token | undefined): InlineRun[] {
  const runs: InlineRun[] = [];
  let bold = 0, italic = 0, strike = 0;
  let link: string | undefined;
  let br = false;
  const push = (text: string, extra: Partial<InlineRun> = {}) => {
    if (!text && !br) return;
    const r: InlineRun = { text };
    if (bold) r.bold = true;
    if (italic) r.italic = true;
    if (strike) r.strike = true;
    if (link) r.link = link;
    if (br) r.br = true;
    br = false;
    runs.push(Object.assign(r, extra));
  };
  for (const t of token?.children ?? []) {
    switch (t.type) {
      case 'text': push(cleanText(t.content)); break;
      case 'code_inline': push(t.content, { code: true }); break;
      case 'strong_open': bold++; break;
      case 'strong_close': bold--; break;
      case 'em_open': italic++; break;
      case 'em_close': italic--; break;
      case 's_open': strike++; break;
      case 's_close': strike--; break;
      case 'link_open': link = String(t.attrGet('href') ?? '') || undefined; break;
      case 'link_close': link = undefined; break;
      case 'softbreak': push(' '); break;
      case 'hardbreak': br = true; break;
      case 'html_inline': if (/^<br\s*\/?>$/i.test(t.content)) br = true; break;
      case 'image': push(t.content); break;
    }
  }
  return runs;
}

export function runsText(runs: InlineRun[]): string {
  return runs.map((r) => (r.br ? '\n' : '') + r.text).join('');
}

// Drops the layout marker from the runs' text as it is dropped from the joined text.
function runsWithoutHint(runs: InlineRun[]): InlineRun[] {
  return runs.map((r) => (LAYOUT.test(r.text) ? { ...r, text: takeLayoutHint(r.text).text } : r)).filter((r) => r.text || r.br);
}

function firstImage(token: Token | undefined): Token | undefined {
  return token?.children?.find((c: Token) => c.type === 'image');
}

export interface TreeOptions {
  log?: (line: string) => void;
}

// Markdown to a document tree.
export function markdownToTree(markdown: string, options: TreeOptions = {}): DocTree {
  const tokens = md.parse(markdown ?? '', {});
  const blocks: Block[] = [];
  let title = '';
  let quote = 0;
  const add = (b: NewBlock) => blocks.push({ id: uuid(), ...b } as Block);

  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    switch (t.type) {
      case 'heading_open': {
        const level = Number(t.tag.slice(1));
        const { text, hint } = takeLayoutHint(runsText(inlineRuns(tokens[i + 1])).trim());
        if (level === 1 && !title) title = text;
        add({ type: 'heading', level, text, ...(hint ? { layoutHint: hint } : {}) });
        i += 2;
        break;
      }
      case 'blockquote_open': quote++; break;
      case 'blockquote_close': quote--; break;
      case 'paragraph_open': {
        const inline = tokens[i + 1];
        const img = firstImage(inline);
        if (img && !quote) {
          add({ type: 'image', url: String(img.attrGet('src') ?? ''), alt: img.content });
        } else {
          const runs = inlineRuns(inline);
          const { text, hint } = takeLayoutHint(runsText(runs).trim());
          if (text) add({ type: 'paragraph', text, tokens: hint ? runsWithoutHint(runs) : runs, ...(hint ? { layoutHint: hint } : {}), ...(quote ? { role: 'quote' as const } : {}) });
        }
        i += 2;
        break;
      }
      case 'bullet_list_open':
      case 'ordered_list_open': {
        const ordered = t.type === 'ordered_list_open';
        const close = ordered ? 'ordered_list_close' : 'bullet_list_close';
        const items: string[] = [];
        const itemTokens: InlineRun[][] = [];
        let hint: string | undefined;
        let depth = 0;
        let j = i;
        for (; j < tokens.length; j++) {
          const u = tokens[j];
          if (u.type === t.type) depth++;
          else if (u.type === close && --depth === 0) break;
          else if (u.type === 'inline') {
            const runs = inlineRuns(u);
            const taken = takeLayoutHint(runsText(runs).trim());
            hint ??= taken.hint;
            items.push(taken.text);
            itemTokens.push(taken.hint ? runsWithoutHint(runs) : runs);
          }
        }
        add({ type: 'list', ordered, items, itemTokens, ...(hint ? { layoutHint: hint } : {}) });
        i = j;
        break;
      }
      case 'fence':
      case 'code_block': {
        const language = (t.info ?? '').trim().split(/\s+/)[0] ?? '';
        const chart = language.toLowerCase() === 'json' ? chartBlock(t.content) : null;
        if (chart) add(chart);
        else add({ type: 'code', language, code: t.content.replace(/\n$/, '') });
        break;
      }
      case 'table_open': {
        const headers: string[] = [];
        const headerTokens: InlineRun[][] = [];
        const rows: string[][] = [];
        const rowTokens: InlineRun[][][] = [];
        let inHead = false;
        let j = i;
        for (; j < tokens.length && tokens[j].type !== 'table_close'; j++) {
          const u = tokens[j];
          if (u.type === 'thead_open') inHead = true;
          else if (u.type === 'thead_close') inHead = false;
          else if (u.type === 'tr_open' && !inHead) { rows.push([]); rowTokens.push([]); }
          else if (u.type === 'inline') {
            const runs = inlineRuns(u);
            if (inHead) { headers.push(runsText(runs).trim()); headerTokens.push(runs); }
            else { rows[rows.length - 1].push(runsText(runs).trim()); rowTokens[rowTokens.length - 1].push(runs); }
          }
        }
        add({ type: 'table', headers, rows, headerTokens, rowTokens });
        i = j;
        break;
      }
      case 'hr':
        if (blocks.length) blocks[blocks.length - 1].slideBreak = 'after';
        break;
    }
  }
  if (!blocks.length) options.log?.('Parsed AST is empty');
  return {
    meta: { title: title || UNTITLED, docType: 'report', language: 'zh-CN', theme: 'default', createdAt: new Date().toISOString() },
    blocks,
  };
}

// A JSON code block that describes a chart, else null.
function chartBlock(content: string): NewBlock | null {
  let obj: unknown;
  try {
    obj = JSON.parse(content);
  } catch {
    return null;
  }
  if (!obj || typeof obj !== 'object' || (obj as { type?: unknown }).type !== 'chart') return null;
  const chart = chartFromJson(obj as Record<string, unknown>);
  if (!chart) return null;
  return { type: 'chart', chartType: chart.chartType, chartTitle: chart.title, chartData: chart.data, content: content.trim() };
}

// The title a document is written under: the given file name without its extension when it is
// not the default name.
export function titleFor(tree: DocTree, fileName: string | undefined, defaultName: string): string {
  if (fileName && fileName !== defaultName) {
    const base = fileName.split(/[\\/]/).pop() ?? fileName;
    const stem = base.replace(/\.[^.]+$/, '');
    if (stem) return stem;
  }
  return tree.meta.title;
}

const cell = (s: string) => s.replace(/\|/g, '\\|').replace(/\n/g, '<br>');

// A tree written back as Markdown.
export function treeToMarkdown(tree: DocTree): string {
  const out: string[] = [];
  for (const b of tree.blocks) {
    switch (b.type) {
      case 'heading': out.push('#'.repeat(Math.min(6, Math.max(1, b.level))) + ' ' + b.text); break;
      case 'paragraph': out.push(b.role === 'quote' ? b.text.split('\n').map((l) => '> ' + l).join('\n') : b.text); break;
      case 'image': out.push(`![${b.alt}](${b.url})`); break;
      case 'list': out.push(b.items.map((it, n) => (b.ordered ? `${n + 1}. ` : '- ') + it).join('\n')); break;
      case 'code': out.push('```' + b.language + '\n' + b.code + '\n```'); break;
      case 'chart': out.push('```json\n' + b.content + '\n```'); break;
      case 'table': {
        const width = Math.max(b.headers.length, ...b.rows.map((r) => r.length), 1);
        const row = (r: string[]) => '| ' + Array.from({ length: width }, (_, k) => cell(r[k] ?? '')).join(' | ') + ' |';
        out.push([row(b.headers), '|' + ' --- |'.repeat(width), ...b.rows.map(row)].join('\n'));
        break;
      }
    }
    if (b.slideBreak === 'after') out.push('---');
  }
  return out.join('\n\n') + '\n';
}

// Markdown reduced to plain text: code is kept as written, HTML and Markdown markers go.
export function markdownToText(markdown: string): string {
  const kept: string[] = [];
  const keep = (s: string) => `\u0000${kept.push(s) - 1}\u0000`;
  let s = String(markdown ?? '')
    .replace(/^(```|~~~)[^\n]*\n([\s\S]*?)^\1[ \t]*$/gm, (_m, _f, code: string) => keep(code.replace(/\n$/, '')))
    .replace(/`([^`\n]+)`/g, (_m, code: string) => keep(code));
  s = cleanText(s)
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, '')
    .replace(/^[ \t]{0,3}>[ \t]?/gm, '')
    .replace(/^[ \t]*([-*_])([ \t]*\1){2,}[ \t]*$/gm, '')
    .replace(/^[ \t]*\|?[ \t]*:?-{3,}:?[ \t]*(\|[ \t]*:?-{3,}:?[ \t]*)*\|?[ \t]*$/gm, '')
    .replace(/^([ \t]*)[-*+][ \t]+/gm, '$1')
    .replace(/\n{3,}/g, '\n\n');
  return s.replace(/\u0000(\d+)\u0000/g, (m, n: string) => kept[Number(n)] ?? m).trim() + '\n';
}
