// HTML pages and e-book documents to Markdown.
import TurndownService from 'turndown';

const DROPPED = ['script', 'style', 'iframe', 'svg', 'noscript', 'meta', 'link', 'head'] as const;

let service: TurndownService | null = null;

function turndown(): TurndownService {
  if (!service) {
    service = new TurndownService({
      headingStyle: 'atx',
      codeBlockStyle: 'fenced',
      hr: '---',
      bulletListMarker: '-',
      emDelimiter: '*',
    });
    service.remove([...DROPPED] as TurndownService.Filter);
  }
  return service;
}

export function htmlToMarkdown(html: string): string {
  // The converter parses in body context, where a head's title would survive as text.
  return turndown().turndown(html.replace(/<head[\s>][\s\S]*?<\/head>/gi, '')).trim();
}

export class HtmlParser {
  parse(html: unknown): string {
    if (typeof html !== 'string') throw new Error('无效的 HTML 内容');
    const md = htmlToMarkdown(html);
    // Nothing left: the page builds its content with scripts.
    if (!md) throw new Error('HTML_EMPTY_SPA');
    return md;
  }
}
