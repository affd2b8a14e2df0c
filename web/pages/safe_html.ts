// The one road from untrusted markup (model answers, flow contents, pages from outside) into a
// page: an allow-list sanitiser, and Markdown rendered with raw HTML off and then sanitised too.
// Every window that shows such text goes through here; the page's policy is the second line behind
// it. A picture or clip from elsewhere is never fetched by the page: it shows as a placeholder that
// asks the backend for it on a click, which fetches only public addresses.
import DOMPurify, { type Config } from 'dompurify';
import MarkdownIt from 'markdown-it';
import { loadRemoteMedia } from './remote_media';

const CONFIG: Config = {
  FORBID_TAGS: ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'base', 'meta', 'link', 'style', 'template', 'noscript'],
  FORBID_ATTR: ['srcdoc', 'formaction', 'action', 'ping', 'style'],
  // Data attributes are the pages' own hooks; ids and names may not shadow the document's globals.
  ALLOW_DATA_ATTR: false,
  SANITIZE_NAMED_PROPS: true,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|tel|asset):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  RETURN_TRUSTED_TYPE: false,
};

let purifier: ReturnType<typeof DOMPurify> | null = null;

function purify(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  // A link opens outside the window that shows it, never in its place.
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  purifier = p;
  return p;
}

// Sources that would leave the page: any address of another origin, as the browser reads it
// (backslashes, tabs and a missing scheme included). Files and inline data stay.
const LOCAL_SCHEMES = new Set(['asset:', 'data:', 'blob:']);
const MEDIA = 'img, video, audio, source, track, input[type="image" i]';
export const REMOTE_MEDIA_CLASS = 'ob-remote-media';

// The address as the browser would fetch it when that leaves the page, else null.
function remoteAddress(src: string): string | null {
  let u: URL;
  try {
    u = new URL(src, document.baseURI);
  } catch {
    // A page without a base of its own (about:blank): an address with a host of its own is remote.
    try {
      u = new URL(src, 'http://page.invalid/');
    } catch {
      return null;
    }
    return u.host === 'page.invalid' ? null : u.href;
  }
  return !LOCAL_SCHEMES.has(u.protocol) && u.origin !== location.origin ? u.href : null;
}

// Each picture or clip with a remote source becomes a placeholder that keeps its address.
function holdRemoteMedia(root: DocumentFragment | HTMLElement): void {
  for (const el of Array.from(root.querySelectorAll(MEDIA))) {
    const src = el.getAttribute('src') ?? '';
    el.removeAttribute('srcset');
    if (el.hasAttribute('poster') && remoteAddress(el.getAttribute('poster') ?? '')) el.removeAttribute('poster');
    const remote = src ? remoteAddress(src) : null;
    if (!remote) continue;
    const doc = el.ownerDocument;
    const tag = el.tagName.toLowerCase();
    if (tag === 'source' || tag === 'track') {
      el.remove();
      continue;
    }
    const hold = doc.createElement('span');
    hold.className = REMOTE_MEDIA_CLASS;
    hold.setAttribute('role', 'button');
    hold.setAttribute('tabindex', '0');
    hold.setAttribute('title', remote);
    hold.dataset.remoteSrc = remote;
    // Image syntax also names clips (the stage plays them): the address's extension says which.
    const ext = /\.([a-z0-9]+)(?:[?#]|$)/i.exec(remote)?.[1]?.toLowerCase() ?? '';
    const named = /^(mp4|webm|mov|m4v|ogv)$/.test(ext) ? 'video' : /^(mp3|wav|m4a|aac|flac|oga)$/.test(ext) ? 'audio' : 'img';
    hold.dataset.remoteKind = tag === 'video' || tag === 'audio' ? tag : named;
    const alt = el.getAttribute('alt') ?? '';
    hold.textContent = (tag === 'img' ? '🖼 远程图片' : '▶ 远程媒体') + (alt ? ': ' + alt : '') + '（点击加载）';
    el.replaceWith(hold);
  }
}

/** Markup with everything that could run or reach out taken away. */
export function sanitizeHtml(html: string): string {
  const p = purify();
  const text = String(html ?? '');
  // Without a DOM to parse in, the markup is shown as text.
  if (!p.isSupported) return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const body = p.sanitize(text, { ...CONFIG, RETURN_DOM: true }) as unknown as HTMLElement;
  holdRemoteMedia(body);
  wireRemoteMedia();
  return body.innerHTML;
}

const markdown = new MarkdownIt({ html: false, linkify: true, breaks: true });

// How much of a text a view renders: an answer of any size renders in bounded work, its whole kept
// where it was written (the node's output file).
export const VIEW_LIMITS = { maxChars: 200_000, maxLineChars: 4_000, maxTableRows: 200 };

const isTableRow = (line: string) => /^\s{0,3}\|/.test(line);

/** The first part of a text a view shows: long lines cut, long tables cut to their first rows,
 * each cut said with its count. One pass over the text; what it answers it answers unchanged. */
export function boundMarkdown(text: string, limits = VIEW_LIMITS): string {
  const t = String(text ?? '');
  if (t.length <= limits.maxLineChars) return t;
  // Room for the notes, so that a bounded text is within the limits itself.
  const lineRoom = limits.maxLineChars - 100;
  const room = limits.maxChars - 300;
  const out: string[] = [];
  let size = 0;
  let rows = 0;
  const tableNote = () => {
    if (rows > limits.maxTableRows + 2) out.push('', `*（表格共 ${rows - 2} 行，仅显示前 ${limits.maxTableRows} 行，完整内容见输出文件）*`, '');
    rows = 0;
  };
  for (let from = 0; from <= t.length; ) {
    let nl = t.indexOf('\n', from);
    if (nl < 0) nl = t.length;
    let line = t.slice(from, Math.min(nl, from + limits.maxLineChars + 1));
    const length = nl - from;
    from = nl + 1;
    if (isTableRow(line)) {
      if (++rows > limits.maxTableRows + 2) continue;
    } else tableNote();
    if (length > limits.maxLineChars) {
      let cut = lineRoom;
      if (/[\uD800-\uDBFF]/.test(line[cut - 1] ?? '')) cut--;
      line = line.slice(0, cut) + ` …（此行共 ${length} 个字符，完整内容见输出文件）`;
    }
    if (size + line.length + 1 > room) {
      tableNote();
      out.push('', `*（全文共 ${t.length} 个字符，仅显示前 ${size} 个，完整内容见输出文件）*`);
      return out.join('\n');
    }
    out.push(line);
    size += line.length + 1;
  }
  tableNote();
  return out.join('\n');
}

/** Markdown as sanitised HTML: links detected, single line breaks kept, raw HTML shown as text;
 * a very large text only as far as boundMarkdown keeps it. */
export function renderMarkdown(text: string): string {
  return renderMarkdownWith(text, {});
}

/** renderMarkdown with the reference definitions kept in `env`, which it adds to: the pieces of
 * one text rendered apart share them. */
export function renderMarkdownWith(text: string, env: Record<string, unknown>): string {
  return sanitizeHtml(markdown.render(boundMarkdown(String(text ?? '')), env));
}

/** The lines (from 0) where the top-level blocks of a Markdown text begin, as the renderer reads
 * them; reference definitions go into `env`. */
export function markdownBlockStarts(text: string, env: Record<string, unknown>): number[] {
  return markdown
    .parse(String(text ?? ''), env)
    .filter((t) => t.level === 0 && t.nesting !== -1 && t.map)
    .map((t) => t.map![0]);
}

let wired = false;
// One listener for the whole document: placeholders are written as markup, with no handler of
// their own.
function wireRemoteMedia(): void {
  if (wired || typeof document === 'undefined') return;
  wired = true;
  const open = (e: Event) => {
    const hold = (e.target as Element | null)?.closest?.('.' + REMOTE_MEDIA_CLASS) as HTMLElement | null;
    if (!hold || !hold.dataset.remoteSrc || hold.dataset.loading) return;
    if (e.type === 'keydown' && (e as KeyboardEvent).key !== 'Enter' && (e as KeyboardEvent).key !== ' ') return;
    e.preventDefault();
    e.stopPropagation();
    const url = hold.dataset.remoteSrc;
    const kind = hold.dataset.remoteKind ?? 'img';
    hold.dataset.loading = '1';
    const was = hold.textContent;
    hold.textContent = '加载中…';
    const failed = (why: unknown) => {
      delete hold.dataset.loading;
      hold.textContent = '加载失败（' + String((why as Error)?.message ?? why) + '），点击重试';
      hold.title = url + '\n' + String(was ?? '');
    };
    if (typeof window.__ORBITANE__ === 'undefined') return failed('no backend');
    loadRemoteMedia(url).then((src) => {
      const media = document.createElement(kind === 'video' || kind === 'audio' ? kind : 'img');
      if (media instanceof HTMLMediaElement) media.controls = true;
      media.setAttribute('src', src);
      media.setAttribute('alt', '');
      hold.replaceWith(media);
    }, failed);
  };
  document.addEventListener('click', open, true);
  document.addEventListener('keydown', open, true);
}
