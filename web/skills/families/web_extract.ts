// Page extraction: the best Markdown an HTML text yields among a feed reading, the page's
// structured article or list data, its readable region, a digest of its news links and the whole
// page, with the signals of a page that blocks its reader.
import TurndownService from 'turndown';

export type ExtractionType = 'jsonld_article' | 'jsonld_itemlist' | 'feed' | 'readable_dom' | 'full_html' | 'full_html_with_news_digest' | 'news_digest';

export interface ExtractionCandidate {
  markdown: string;
  title: string;
  extractionType: ExtractionType;
  score: number;
  newsItemCount: number;
  notes: string[];
}

export interface Extraction extends ExtractionCandidate {
  quality: 'complete' | 'partial';
}

export const MIN_CANDIDATE_LENGTH = 120;

const BLOCKING: [RegExp, string][] = [
  [/access denied|forbidden|403|not authorized|permission denied/, '访问被拒绝'],
  [/captcha|verify you are human|安全验证|验证码|人机验证|滑块验证|访问验证/, '需要人机验证'],
  [/请登录|登录后|sign in|log in|login required|需要登录/, '需要登录'],
  [/too many requests|rate limit|429|请求过于频繁/, '请求频率受限'],
  [/404 not found|页面不存在|not found/, '页面不存在'],
];

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

export function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e: string) => {
    if (e[0] === '#') {
      const n = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(n) && n > 0 && n <= 0x10ffff ? String.fromCodePoint(n) : m;
    }
    return ENTITIES[e.toLowerCase()] ?? m;
  });
}

const collapse = (s: string) => s.replace(/\s+/g, ' ').trim();

export function pageTitle(html: string): string {
  const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html);
  const t = m ? collapse(decodeEntities(m[1])) : '';
  return t || '未知标题';
}

export function plainText(html: string): string {
  return collapse(decodeEntities(html.replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, ' ').replace(/<[^>]+>/g, ' ')));
}

export function blockingSignal(title: string, text: string): string | null {
  const s = (title + ' ' + text).toLowerCase();
  for (const [re, signal] of BLOCKING) if (re.test(s)) return signal;
  return null;
}

export function cleanMarkdown(md: string): string {
  return md
    .replace(/\r\n/g, '\n')
    .replace(/!\[[^\]]*\]\(\s*\)/g, '')
    .replace(/\[\s*\]\([^)]*\)/g, '')
    .replace(/[ \t]+$/gm, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function toMarkdown(html: string): string {
  return new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced' }).turndown(html);
}

const textOf = (el: Element | null | undefined) => collapse(el?.textContent ?? '');

function linkDensity(el: Element, textLength: number): number {
  if (!textLength) return 0;
  let links = 0;
  for (const a of el.querySelectorAll('a')) links += textOf(a).length;
  return Math.min(1, links / textLength);
}

function feedCandidate(html: string, doc: (type: DOMParserSupportedType) => Document): ExtractionCandidate | null {
  const head = html.trimStart();
  if (!head.startsWith('<?xml') && !/<(rss|feed)[\s>]/i.test(head.slice(0, 2000))) return null;
  const xml = doc('application/xml');
  const items = [...xml.querySelectorAll('item, entry')].slice(0, 40);
  if (!items.length) return null;
  const child = (el: Element, ...names: string[]) => {
    for (const n of names) {
      const c = [...el.children].find((x) => x.localName === n);
      if (c) return c;
    }
    return undefined;
  };
  const channel = xml.querySelector('channel') ?? xml.documentElement;
  const title = textOf(channel ? child(channel, 'title') : undefined) || 'Feed';
  const out = ['# ' + title];
  items.forEach((item, i) => {
    out.push('### ' + (i + 1) + '. ' + (textOf(child(item, 'title')) || '条目 ' + (i + 1)));
    const linkEl = child(item, 'link');
    const link = linkEl?.getAttribute('href') || textOf(linkEl);
    if (link) out.push('来源: ' + link);
    const date = textOf(child(item, 'pubDate', 'updated', 'published'));
    if (date) out.push('时间: ' + date);
    const body = plainText(child(item, 'description', 'summary', 'content')?.textContent ?? '');
    if (body) out.push(body.slice(0, 500));
  });
  const markdown = out.join('\n');
  return { markdown, title, extractionType: 'feed', score: markdown.length + 1000, newsItemCount: items.length, notes: ['已按 RSS/Atom Feed 解析，共 ' + items.length + ' 条'] };
}

function jsonLdCandidates(page: Document): ExtractionCandidate[] {
  const objects: Record<string, any>[] = [];
  const flatten = (v: unknown) => {
    if (Array.isArray(v)) v.forEach(flatten);
    else if (v && typeof v === 'object') {
      objects.push(v as Record<string, any>);
      if (Array.isArray((v as any)['@graph'])) (v as any)['@graph'].forEach(flatten);
    }
  };
  for (const s of page.querySelectorAll('script[type="application/ld+json"]')) {
    try {
      flatten(JSON.parse(s.textContent ?? ''));
    } catch {
      // a broken block: the others may still serve
    }
  }
  const types = (o: Record<string, any>) => (Array.isArray(o['@type']) ? o['@type'] : [o['@type']]).map((t) => String(t ?? '').toLowerCase());
  const name = (v: any): string => (typeof v === 'string' ? v : Array.isArray(v) ? v.map(name).filter(Boolean).join(', ') : v && typeof v === 'object' ? String(v.name ?? '') : '');
  const out: ExtractionCandidate[] = [];
  for (const o of objects) {
    const t = types(o);
    if (t.some((x) => ['newsarticle', 'article', 'blogposting', 'report'].includes(x))) {
      const title = String(o.headline ?? o.name ?? '');
      const body = String(o.articleBody ?? o.text ?? o.description ?? '');
      if (!title && body.length < 200) continue;
      const lines = ['# ' + title];
      const publisher = name(o.publisher);
      if (publisher) lines.push('- 来源：' + publisher);
      const author = name(o.author);
      if (author) lines.push('- 作者：' + author);
      const date = String(o.datePublished ?? o.dateModified ?? '');
      if (date) lines.push('- 时间：' + date);
      if (o.description && String(o.description) !== body) lines.push('', '> ' + String(o.description));
      lines.push('', body);
      const markdown = lines.join('\n');
      out.push({ markdown, title, extractionType: 'jsonld_article', score: markdown.length + 800, newsItemCount: 0, notes: ['已使用页面 JSON-LD 结构化文章数据'] });
    } else if (t.includes('itemlist') || t.includes('breadcrumblist')) {
      const items = (Array.isArray(o.itemListElement) ? o.itemListElement : [])
        .map((e: any) => ({ name: String(e?.name ?? e?.item?.name ?? ''), url: String(e?.url ?? (typeof e?.item === 'string' ? e.item : e?.item?.url ?? '')) }))
        .filter((e: { name: string }) => e.name);
      if (items.length < 3) continue;
      const markdown = ['## 页面结构化列表', '', ...items.map((e: { name: string; url: string }, i: number) => i + 1 + '. ' + (e.url ? '[' + e.name + '](' + e.url + ')' : e.name))].join('\n');
      out.push({ markdown, title: '', extractionType: 'jsonld_itemlist', score: markdown.length + 500, newsItemCount: items.length, notes: ['已使用页面 JSON-LD 列表数据，共 ' + items.length + ' 条'] });
    }
  }
  return out;
}

const READABLE_SELECTORS = 'article, main, [role="main"], .article, .article-content, .post, .post-content, .entry-content, .content, #content, .main-content, #main';

function readableCandidate(page: Document): ExtractionCandidate | null {
  const copy = page.cloneNode(true) as Document;
  copy.querySelectorAll('script, style, iframe, svg, noscript, nav, footer, header, form, button, aside').forEach((e) => e.remove());
  const elements = [...copy.querySelectorAll(READABLE_SELECTORS), ...(copy.body ? [copy.body] : [])];
  let best: { el: Element; score: number; density: number; length: number } | null = null;
  for (const el of elements) {
    const text = textOf(el);
    if (text.length < 180) continue;
    const density = linkDensity(el, text.length);
    const marks = (text.match(/[。！？!?；;：:]/g) ?? []).length;
    const score = text.length + 80 * el.querySelectorAll('p, section, li').length + 20 * marks + (el.querySelector('h1, h2') ? 120 : 0) - density * text.length * 0.9;
    if (!best || score > best.score) best = { el, score, density, length: text.length };
  }
  if (!best || best.length < 250 || best.density > 0.7) return null;
  const markdown = toMarkdown(best.el.innerHTML);
  if (markdown.length < 180) return null;
  return {
    markdown,
    title: '',
    extractionType: 'readable_dom',
    score: best.score + 400,
    newsItemCount: 0,
    notes: ['已提取正文候选区域，链接密度 ' + Math.round(best.density * 100) + '%'],
  };
}

const NAV_WORDS = new Set(['首页', '登录', '注册', '搜索', '更多', '菜单', '返回顶部', '客户端', '下载', '广告', '联系我们', '版权', '隐私', '用户协议']);
const ARTICLE_TARGET = /news|article|content|hot|rank|202\d|\.html?$|\.shtml|\/a\/|\/c\//i;

export function newsLinks(page: Document, base: string): { title: string; url: string }[] {
  const copy = page.cloneNode(true) as Document;
  copy.querySelectorAll('script, style, noscript').forEach((e) => e.remove());
  const out: { title: string; url: string }[] = [];
  const seen = new Set<string>();
  for (const a of copy.querySelectorAll('a[href]')) {
    const text = textOf(a);
    const href = (a.getAttribute('href') ?? '').trim();
    if (text.length < 6 || text.length > 120 || !/[\p{Script=Han}A-Za-z]/u.test(text) || NAV_WORDS.has(text)) continue;
    if (/^(javascript:|mailto:|tel:|#)/i.test(href)) continue;
    if (!ARTICLE_TARGET.test(href) && text.length < 10 && !/[：:，,。！？!?「」“”]/.test(text)) continue;
    let url: string;
    try {
      url = new URL(href, base).href;
    } catch {
      continue;
    }
    if (seen.has(text) || seen.has(url)) continue;
    seen.add(text);
    seen.add(url);
    out.push({ title: text, url });
    if (out.length >= 40) break;
  }
  return out;
}

function fullCandidates(page: Document, html: string, base: string): ExtractionCandidate[] {
  const links = newsLinks(page, base);
  const digest =
    links.length >= 5
      ? ['## 页面候选新闻标题', '', '> 说明：该页面更像资讯聚合页，以下标题由页面链接提取，用于后续汇总节点筛选热点。', '', ...links.map((l, i) => i + 1 + '. [' + l.title + '](' + l.url + ')')].join('\n')
      : null;
  // The body without what is never shown; converters differ on whole documents.
  const shown = (page.body?.cloneNode(true) as HTMLElement | undefined) ?? null;
  shown?.querySelectorAll('script, style, noscript, template').forEach((e) => e.remove());
  const body = toMarkdown(shown ? shown.innerHTML : html);
  const textLength = textOf(page.body).length;
  const density = page.body ? linkDensity(page.body, textLength) : 0;
  const markdown = digest ? digest + '\n\n---\n\n## 页面正文摘录\n\n' + body : body;
  const notes = ['已完成整页 Markdown 转换，链接密度 ' + Math.round(density * 100) + '%'];
  if (digest) notes.push('已提取 ' + links.length + ' 条候选新闻标题');
  const out: ExtractionCandidate[] = [
    {
      markdown,
      title: '',
      extractionType: digest ? 'full_html_with_news_digest' : 'full_html',
      score: markdown.length - density * markdown.length * 0.4 + (digest ? 500 : 0),
      newsItemCount: digest ? links.length : 0,
      notes,
    },
  ];
  if (digest) out.push({ markdown: digest, title: '', extractionType: 'news_digest', score: digest.length + 300, newsItemCount: links.length, notes: ['已提取 ' + links.length + ' 条候选新闻标题'] });
  return out;
}

// The best extraction of `html`, or null when nothing of at least 120 characters comes out or the
// page is a short one that blocks its reader (told to `warn`).
export function extractPage(html: string, url: string, warn: (message: string) => void = () => {}): Extraction | null {
  const title = pageTitle(html);
  const text = plainText(html);
  const signal = blockingSignal(title, text);
  if (signal !== null && text.length < 1200) {
    warn('检测到不可用页面: ' + signal);
    return null;
  }
  const parse = (type: DOMParserSupportedType) => new DOMParser().parseFromString(html, type);
  const candidates: ExtractionCandidate[] = [];
  const feed = feedCandidate(html, parse);
  if (feed) candidates.push(feed);
  else {
    const page = parse('text/html');
    candidates.push(...jsonLdCandidates(page));
    const readable = readableCandidate(page);
    if (readable) candidates.push(readable);
    candidates.push(...fullCandidates(page, html, url));
  }
  const kept = candidates.map((c) => ({ ...c, markdown: cleanMarkdown(c.markdown) })).filter((c) => c.markdown.length >= MIN_CANDIDATE_LENGTH);
  if (!kept.length) return null;
  const best = kept.reduce((a, b) => (b.score > a.score ? b : a));
  const notes = [...best.notes, '内容提取策略: ' + best.extractionType];
  if (signal) notes.push('页面出现阻断信号但仍提取到较长内容: ' + signal);
  return {
    ...best,
    title: best.title || title,
    notes,
    quality: best.markdown.length >= 500 || best.newsItemCount >= 5 ? 'complete' : 'partial',
  };
}
