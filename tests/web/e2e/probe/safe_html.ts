// The interface's sanitiser and Markdown renderer at the test's hand in a bare page.
import { MarkdownStream } from '../../../../web/pages/markdown_stream';
import { renderMarkdown, sanitizeHtml } from '../../../../web/pages/safe_html';

(window as unknown as { safeHtml: unknown }).safeHtml = { sanitizeHtml, renderMarkdown, MarkdownStream };
