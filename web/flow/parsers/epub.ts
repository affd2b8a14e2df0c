// E-books: the package's reading order, its table of contents, and chapters of block chunks for
// the knowledge base. Every archive read counts against one inflated-size budget per book.
import type JSZip from 'jszip';
import { errorText } from './deps';
import { htmlToMarkdown } from './html';
import { INFLATE_BUDGET, InflateBudget, openZip, readEntryText } from './zip_budget';

const MEDIA = new Set(['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'mp3', 'mp4']);
const BLOCK = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'div', 'td', 'th', 'blockquote', 'ul', 'ol', 'dl', 'dt', 'dd', 'table', 'pre', 'figure', 'hr', 'img', 'section', 'article', 'header', 'footer', 'aside', 'nav', 'main', 'tr', 'tbody', 'thead']);
const TEXT_BLOCK = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'div', 'td', 'th', 'blockquote']);
const INLINE = new Set(['a', 'span', 'b', 'strong', 'i', 'em', 'u', 'sup', 'sub', 'small', 'br', 'code', 'mark', 'font', 'abbr', 'cite', 'q', 's']);
const MATTER = ['推荐序', '译者序', '译序', '作者序', '自序', '代序', '前言', '序言', '序', '引言', '导言', '导读', '引子', '楔子', '后记', '跋', '尾声', '结语', '致谢', '附录'];

export type ChunkType = `heading-${1 | 2 | 3 | 4 | 5 | 6}` | 'paragraph' | 'quote' | 'list-item' | 'image' | 'table' | 'code' | 'divider' | 'unknown';

export interface EpubChunk {
  index: number;
  type: ChunkType;
  depth: number;
  text: string;
  html: string;
  imageSrc?: string;
  imageAlt?: string;
  anchors: string[];
}

export interface EpubChapter {
  id: string;
  title: string;
  order: number;
  chunks: EpubChunk[];
}

interface TocEntry {
  title: string;
  path: string;
  fragment: string;
}

interface SpineDoc {
  path: string;
  html: string;
}

interface Book {
  zip: JSZip;
  budget: InflateBudget;
  opf: Document;
  opfPath: string;
  manifest: Map<string, { href: string; type: string; properties: string }>;
  spine: string[];
}

// Joins an archive-relative reference to a folder, dropping "." and ".." (never above the root).
export function resolvePath(base: string, href: string): string {
  if (/^(data:|https?:)/i.test(href)) return href;
  let clean = href.split('#')[0];
  try {
    clean = decodeURIComponent(clean);
  } catch {
    // keep the text as written
  }
  const parts = (clean.startsWith('/') ? [] : base.split('/').filter(Boolean)).concat(clean.split('/'));
  const out: string[] = [];
  for (const p of parts) {
    if (!p || p === '.') continue;
    if (p === '..') out.pop();
    else out.push(p);
  }
  return out.join('/');
}

const dirOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const extOf = (p: string) => p.split('?')[0].split('.').pop()?.toLowerCase() ?? '';
const collapse = (s: string | null | undefined) => (s ?? '').replace(/\s+/g, ' ').trim();
const byLocal = (root: Document | Element, name: string) => [...root.getElementsByTagName('*')].filter((e) => e.localName === name);

function parseXml(text: string): Document {
  return new DOMParser().parseFromString(text, 'application/xml');
}

function parseHtml(text: string): Document {
  return new DOMParser().parseFromString(text, 'text/html');
}

async function openBook(bytes: Uint8Array | ArrayBuffer, limit: number): Promise<Book> {
  const zip = await openZip(bytes);
  const budget = new InflateBudget(limit);
  const container = await readEntryText(zip, 'META-INF/container.xml', budget);
  if (container === null) throw new Error('无效的 EPUB: 缺少 container.xml');
  const rootfile = byLocal(parseXml(container), 'rootfile')[0]?.getAttribute('full-path');
  if (!rootfile) throw new Error('无法找到 OPF 文件路径');
  const opfPath = resolvePath('', rootfile);
  const opfText = await readEntryText(zip, opfPath, budget);
  if (opfText === null) throw new Error('找不到 OPF 文件: ' + opfPath);
  const opf = parseXml(opfText);
  const base = dirOf(opfPath);
  const manifest = new Map<string, { href: string; type: string; properties: string }>();
  for (const item of byLocal(opf, 'item')) {
    const id = item.getAttribute('id');
    const href = item.getAttribute('href');
    if (id && href) manifest.set(id, { href: resolvePath(base, href), type: item.getAttribute('media-type') ?? '', properties: item.getAttribute('properties') ?? '' });
  }
  const spine = byLocal(opf, 'itemref')
    .map((r) => manifest.get(r.getAttribute('idref') ?? '')?.href)
    .filter((h): h is string => !!h && !MEDIA.has(extOf(h)));
  return { zip, budget, opf, opfPath, manifest, spine };
}

async function spineDocs(book: Book): Promise<SpineDoc[]> {
  const docs: SpineDoc[] = [];
  for (const path of book.spine) {
    const html = await readEntryText(book.zip, path, book.budget);
    if (html !== null) docs.push({ path, html });
  }
  return docs;
}

function bodyHtml(html: string): string {
  const m = /<body[^>]*>([\s\S]*)<\/body>/i.exec(html);
  return m ? m[1] : html;
}

async function tableOfContents(book: Book): Promise<TocEntry[]> {
  const tocId = byLocal(book.opf, 'spine')[0]?.getAttribute('toc') ?? '';
  const ncx = book.manifest.get(tocId) ?? [...book.manifest.values()].find((m) => m.type === 'application/x-dtbncx+xml');
  const entry = (base: string, title: string, src: string): TocEntry => ({ title: collapse(title), path: resolvePath(base, src), fragment: src.includes('#') ? src.slice(src.indexOf('#') + 1) : '' });
  if (ncx) {
    const text = await readEntryText(book.zip, ncx.href, book.budget);
    const navMap = text === null ? undefined : byLocal(parseXml(text), 'navMap')[0];
    if (navMap) {
      const points = [...navMap.children].filter((e) => e.localName === 'navPoint');
      const entries = points.map((p) => entry(dirOf(ncx.href), byLocal(p, 'text')[0]?.textContent ?? '', byLocal(p, 'content')[0]?.getAttribute('src') ?? '')).filter((e) => e.title);
      if (entries.length) return entries;
    }
  }
  const navItem = [...book.manifest.values()].find((m) => m.properties.split(/\s+/).includes('nav'));
  if (navItem) {
    const text = await readEntryText(book.zip, navItem.href, book.budget);
    if (text !== null) {
      const navs = [...parseHtml(text).getElementsByTagName('nav')];
      const nav = navs.find((n) => n.getAttribute('epub:type') === 'toc' || n.getAttribute('role') === 'doc-toc') ?? navs[0];
      const list = nav ? [...nav.children].find((c) => c.localName === 'ol' || c.localName === 'ul') : undefined;
      if (list) {
        return [...list.children]
          .filter((li) => li.localName === 'li')
          .map((li) => {
            const a = [...li.children].find((c) => c.localName === 'a' || c.localName === 'span');
            return entry(dirOf(navItem.href), a?.textContent ?? '', a?.getAttribute('href') ?? '');
          })
          .filter((e) => e.title);
      }
    }
  }
  return [];
}

// ---- chunks ----

function isChapterTitle(c: EpubChunk): boolean {
  if ((c.type !== 'paragraph' && c.type !== 'unknown') || c.text.length > 40) return false;
  const t = c.text;
  if (/^第[0-9０-９零〇一二两三四五六七八九十百千万]+[章回节篇卷幕部集]/.test(t)) return true;
  if (/^(chapter|part|book|act|section|prologue|epilogue)\s/i.test(t)) return true;
  if (t.length <= 20 && /^[零〇一二两三四五六七八九十百]{1,5}([、.\s].*)?$/.test(t)) return true;
  return MATTER.some((m) => t.startsWith(m));
}

function emphasisedOnly(el: Element): boolean {
  const text = collapse(el.textContent);
  const marked = [...el.querySelectorAll('b, strong, em, i')].filter((m) => !m.parentElement?.closest('b, strong, em, i') || m.parentElement === el).map((m) => collapse(m.textContent)).join('');
  return marked.replace(/\s/g, '') === text.replace(/\s/g, '');
}

function anchorsOf(el: Element): string[] {
  const ids: string[] = [];
  if (el.id) ids.push(el.id);
  let up = el.parentElement;
  for (let i = 0; i < 3 && up; i++, up = up.parentElement) if (up.id) ids.push(up.id);
  let prev = el.previousElementSibling;
  for (let i = 0; i < 5 && prev; i++, prev = prev.previousElementSibling) {
    const empty = !collapse(prev.textContent) && !prev.querySelector('img');
    if (!empty && !INLINE.has(prev.localName)) break;
    if (prev.id) ids.push(prev.id);
    for (const inner of prev.querySelectorAll('[id]')) ids.push(inner.id);
  }
  return ids;
}

function chunksOf(body: Element, docPath: string): EpubChunk[] {
  const chunks: EpubChunk[] = [];
  const push = (c: Omit<EpubChunk, 'index'>) => chunks.push({ index: chunks.length + 1, ...c });
  const image = (el: Element, img: Element) => {
    const src = img.getAttribute('src') ?? img.getAttribute('xlink:href') ?? img.getAttribute('href') ?? '';
    const caption = collapse(el.querySelector('figcaption')?.textContent);
    const alt = collapse(img.getAttribute('alt'));
    const name = src.split('/').pop() ?? src;
    push({ type: 'image', depth: 0, text: alt || caption || '[图片: ' + name + ']', html: el.outerHTML, imageSrc: resolvePath(dirOf(docPath), src), imageAlt: alt || caption, anchors: anchorsOf(el) });
  };
  const walk = (parent: Element) => {
    for (const el of [...parent.children]) {
      const tag = el.localName;
      if (tag === 'script' || tag === 'style') continue;
      if (tag === 'img') image(el, el);
      else if (tag === 'figure' && el.querySelector('img')) image(el, el.querySelector('img')!);
      else if (tag === 'hr') push({ type: 'divider', depth: 0, text: '---', html: '<hr/>', anchors: anchorsOf(el) });
      else if (tag === 'table') push({ type: 'table', depth: 0, text: collapse(el.textContent), html: el.outerHTML, anchors: anchorsOf(el) });
      else if (tag === 'pre') push({ type: 'code', depth: 0, text: (el.textContent ?? '').trim(), html: el.outerHTML, anchors: anchorsOf(el) });
      else if (TEXT_BLOCK.has(tag) && collapse(el.textContent) && ![...el.querySelectorAll('*')].some((d) => BLOCK.has(d.localName))) {
        const text = collapse(el.textContent);
        const h = /^h([1-6])$/.exec(tag);
        let type: ChunkType = h ? (`heading-${h[1]}` as ChunkType) : tag === 'p' ? 'paragraph' : tag === 'blockquote' ? 'quote' : tag === 'li' ? 'list-item' : 'unknown';
        let depth = h ? Number(h[1]) : 0;
        if (type === 'paragraph' && text.length <= 30 && /[\p{L}\u4e00-\u9fff]/u.test(text) && emphasisedOnly(el)) [type, depth] = ['heading-2', 2];
        push({ type, depth, text, html: el.outerHTML, anchors: anchorsOf(el) });
      } else walk(el);
    }
  };
  walk(body);
  if (!chunks.length) {
    for (const para of htmlToMarkdown(body.innerHTML).split(/\n\s*\n/)) {
      const text = para.trim();
      if (text) push({ type: 'paragraph', depth: 0, text, html: '', anchors: [] });
    }
  }
  return chunks;
}

// ---- chapters ----

const isHeading = (c: EpubChunk, levels: number[]) => c.type.startsWith('heading-') && levels.includes(c.depth);
const onlyPictures = (cs: EpubChunk[]) => cs.every((c) => c.type === 'image' || c.type === 'divider');

interface Draft {
  title: string;
  chunks: EpubChunk[];
}

// Splits chunks at the given starts; each start's title comes from `titleAt`. Leading chunks
// form a chapter titled `lead`, and a piece of only pictures joins its neighbour.
function splitAt(chunks: EpubChunk[], starts: Map<number, string>, lead: (cs: EpubChunk[]) => string): Draft[] {
  const out: Draft[] = [];
  let current: Draft | null = null;
  chunks.forEach((c, i) => {
    if (starts.has(i)) {
      current = { title: starts.get(i)!, chunks: [] };
      out.push(current);
    } else if (!current) {
      current = { title: '', chunks: [] };
      out.push(current);
    }
    current.chunks.push(c);
  });
  if (out[0] && !starts.has(0)) out[0].title = lead(out[0].chunks);
  const merged: Draft[] = [];
  for (const d of out) {
    const prev = merged[merged.length - 1];
    if (prev && onlyPictures(d.chunks)) prev.chunks.push(...d.chunks);
    else if (prev && onlyPictures(prev.chunks)) {
      prev.chunks.push(...d.chunks);
      prev.title = d.title;
    } else merged.push(d);
  }
  return merged;
}

const firstHeadingOr = (fallback: string) => (cs: EpubChunk[]) => cs.find((c) => c.type.startsWith('heading-'))?.text || fallback;

function documentChapters(doc: Document, chunks: EpubChunk[], toc: TocEntry[], n: number): Draft[] {
  const withFragment = toc.filter((e) => e.fragment);
  if (withFragment.length >= 2) {
    const starts = new Map<number, string>();
    for (const e of toc) {
      const i = e.fragment ? chunks.findIndex((c) => c.anchors.includes(e.fragment)) : 0;
      if (i >= 0 && !starts.has(i)) starts.set(i, e.title);
    }
    return splitAt(chunks, starts, firstHeadingOr('前言'));
  }
  const h1 = chunks.map((c, i) => [c, i] as const).filter(([c]) => c.type === 'heading-1');
  if (h1.length > 1) return splitAt(chunks, new Map(h1.map(([c, i]) => [i, c.text])), firstHeadingOr('前言'));
  const heading = doc.querySelector('h1, h2, h3');
  const title = toc[0]?.title || collapse(heading?.textContent) || collapse(doc.querySelector('title')?.textContent) || '第 ' + n + ' 章';
  return [{ title, chunks }];
}

function weakTocSplit(drafts: Draft[]): Draft[] {
  const total = drafts.reduce((n, d) => n + d.chunks.length, 0);
  if (drafts.length > 3 || total < 30) return drafts;
  const byHeadings = drafts.flatMap((d) => {
    const at = d.chunks.map((c, i) => [c, i] as const).filter(([c]) => isHeading(c, [2, 3]));
    return at.length >= 2 ? splitAt(d.chunks, new Map(at.map(([c, i]) => [i, c.text])), () => d.title) : [d];
  });
  if (byHeadings.length > drafts.length) return byHeadings;
  const byTitles = drafts.flatMap((d) => {
    const at = d.chunks.map((c, i) => [c, i] as const).filter(([c]) => isChapterTitle(c));
    if (at.length < 2) return [d];
    for (const [c] of at) [c.type, c.depth] = ['heading-2', 2];
    return splitAt(d.chunks, new Map(at.map(([c, i]) => [i, c.text])), () => d.title);
  });
  return byTitles;
}

export class EpubParser {
  // `inflateLimit`: bytes one book may inflate to, all its reads together.
  constructor(private readonly inflateLimit = INFLATE_BUDGET) {}

  async parse(bytes: Uint8Array | ArrayBuffer): Promise<string> {
    try {
      const book = await openBook(bytes, this.inflateLimit);
      const parts = (await spineDocs(book)).map((d) => htmlToMarkdown(bodyHtml(d.html))).filter((md) => md.trim());
      if (!parts.length) return '> ⚠️ 未提取到任何有效章节内容。';
      return parts.join('\n\n---\n\n');
    } catch (e) {
      throw new Error('EPUB 解析失败: ' + errorText(e));
    }
  }

  async parseTOC(bytes: Uint8Array | ArrayBuffer): Promise<string> {
    try {
      const book = await openBook(bytes, this.inflateLimit);
      const meta = (name: string) => collapse(byLocal(book.opf, name)[0]?.textContent);
      let titles = (await tableOfContents(book)).map((e) => e.title);
      if (!titles.length) {
        for (const d of await spineDocs(book)) {
          const doc = parseHtml(d.html);
          const h = collapse(doc.querySelector('h1, h2, h3')?.textContent);
          const line = (doc.body?.textContent ?? '').split('\n').map((l) => l.trim()).find(Boolean) ?? '';
          const t = h || (line.length > 50 ? line.slice(0, 48) + '…' : line);
          if (t) titles.push(t);
        }
      }
      titles = titles.filter(Boolean);
      const lines = ['# 书籍信息'];
      const fields: [string, string][] = [['书名', meta('title')], ['作者', meta('creator')], ['语言', meta('language')], ['出版社', meta('publisher')], ['简介', meta('description')]];
      for (const [label, value] of fields) if (value) lines.push('- ' + label + '：' + value);
      lines.push('- 章节数量：' + (titles.length || '未知'), '', '# 章节目录', '');
      if (titles.length) titles.forEach((t, i) => lines.push(i + 1 + '. ' + t));
      else lines.push('（未能提取到章节目录）');
      return lines.join('\n');
    } catch {
      return this.parse(bytes);
    }
  }

  async parseForVectorDB(bytes: Uint8Array | ArrayBuffer): Promise<EpubChapter[]> {
    try {
      const book = await openBook(bytes, this.inflateLimit);
      const toc = await tableOfContents(book);
      let drafts: Draft[] = [];
      for (const d of await spineDocs(book)) {
        const doc = parseHtml(d.html);
        if (!doc.body) continue;
        const chunks = chunksOf(doc.body, d.path);
        if (!chunks.length) continue;
        drafts.push(...documentChapters(doc, chunks, toc.filter((e) => e.path === d.path), drafts.length + 1));
      }
      drafts = weakTocSplit(drafts);
      return drafts.map((d, i) => ({ id: crypto.randomUUID(), title: d.title, order: i + 1, chunks: d.chunks.map((c, k) => ({ ...c, index: k + 1 })) }));
    } catch (e) {
      throw new Error('EPUB 解析失败: ' + errorText(e));
    }
  }
}
