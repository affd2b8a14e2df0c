// A page with the page extraction of the web skills and the bare HTML-to-Markdown converter.
import { extractPage, toMarkdown } from '../../../../web/skills/families/web_extract';

const api = { extractPage, toMarkdown };
export type WebExtractProbe = typeof api;
(window as unknown as { __extract: WebExtractProbe }).__extract = api;
