// The one road from untrusted markup (model answers, flow contents, pages from outside) into a
// page: an allow-list sanitiser, and Markdown rendered with raw HTML off and then sanitised too.
// Every window that shows such text goes through here; the page's script policy is the second
// line behind it.
import DOMPurify, { type Config } from 'dompurify';
import MarkdownIt from 'markdown-it';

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

/** Markup with everything that could run or reach out taken away. */
export function sanitizeHtml(html: string): string {
  const p = purify();
  const text = String(html ?? '');
  // Without a DOM to parse in, the markup is shown as text.
  if (!p.isSupported) return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  return p.sanitize(text, CONFIG) as string;
}

const markdown = new MarkdownIt({ html: false, linkify: true, breaks: true });

/** Markdown as sanitised HTML: links detected, single line breaks kept, raw HTML shown as text. */
export function renderMarkdown(text: string): string {
  return sanitizeHtml(markdown.render(String(text ?? '')));
}
