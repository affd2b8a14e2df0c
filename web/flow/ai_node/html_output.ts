// An answer that is an HTML page becomes the node's output.html: made self-contained (the mini-app
// SDK inlined, an icon, the app manifest) and, for a knowledge project or a chat setting, given the
// chat widget.
import { joinPath } from '../../storage/profiles/files';
import { pageMarks, widgetParts } from './chat_widget';
import { scriptJson } from './script_json';
import type { ChatWidgetConfig, MiniAppSdk, NodeFiles, OutputFile } from './types';

const SDK_TAG = '<script src="/sdk/orbitane-app-sdk.js"></script>';
const COMPONENTS_TAG = '<script src="/sdk/ob-components.js"></script>';
const ICON_LINK =
  '<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 viewBox=%220 0 100 100%22%3E%3Ctext y=%22.9em%22 font-size=%2290%22%3E%F0%9F%93%A6%3C/text%3E%3C/svg%3E">';

// The page an answer holds: a fenced html block that starts as a document (an unclosed fence runs
// to the end), else the text from "<!doctype html" or "<html" to "</html>"; null for no page.
export function extractHtml(answer: string): string | null {
  const fence = /```html[^\n]*\n([\s\S]*?)(?:```|$)/i.exec(answer);
  if (fence) {
    const inner = fence[1].trim();
    if (/^(<!doctype html|<html)/i.test(inner)) return inner;
  }
  const lower = answer.toLowerCase();
  const doctype = lower.indexOf('<!doctype html');
  const start = doctype >= 0 ? doctype : lower.indexOf('<html');
  if (start < 0) return null;
  const end = lower.indexOf('</html>', start);
  return end < 0 ? answer.slice(start) : answer.slice(start, end + '</html>'.length);
}

// A script text inside <script>: a "</script" in it would end the element.
const inlineScript = (text: string) => '<script>' + text.replace(/<\/(script)/gi, '<\\/$1') + '</script>';

export interface PageOptions {
  chatConfig?: ChatWidgetConfig | null;
  kbProjectId?: string | null;
  title?: string;
  // The gateway's address; null: no widget (the address could not be had).
  gateway: string | null;
  sdk?: MiniAppSdk | null;
  now: Date;
}

export function knowledgeWidgetConfig(kbProjectId: string, gateway: string): ChatWidgetConfig {
  return { kbProjectId, ragEnabled: true, ragTopK: 8, apiEndpoint: gateway + '/v1/chat/completions', apiKey: '', model: 'orbitane' };
}

// One pass over the page: every insertion point is found in the page as the model wrote it, and
// the page is put together once.
export function finishPage(html: string, o: PageOptions): string {
  const m = pageMarks(html);
  const config = o.chatConfig ?? (o.kbProjectId && o.gateway !== null ? knowledgeWidgetConfig(o.kbProjectId, o.gateway) : null);
  const widget = config && o.gateway !== null && m.bodyEnd >= 0 ? widgetParts(config, o.gateway) : null;
  let head = '';
  let afterBodyOpen = '';
  if (widget) {
    if (m.headEnd >= 0) head += widget.config;
    else afterBodyOpen = '\n' + widget.config;
  }
  if (m.headEnd >= 0) {
    if (!/rel=["']?icon["'\s>]/i.test(html.slice(0, m.headEnd))) head += ICON_LINK + '\n';
    if (!html.includes('window.__OB_APP_MANIFEST__')) {
      const manifest = { appName: o.title || 'kite-app', version: '1.0.0', description: '由 Orbitane 自动生成的应用', createdTime: o.now.toISOString() };
      head += `<script>window.__OB_APP_MANIFEST__ = ${scriptJson(manifest)};</script>\n`;
    }
  }
  const cuts: [number, string][] = [];
  if (head) cuts.push([m.headEnd, head]);
  if (afterBodyOpen && m.bodyOpenEnd >= 0) cuts.push([m.bodyOpenEnd, afterBodyOpen]);
  if (widget) cuts.push([m.bodyEnd, widget.widget]);
  cuts.sort((a, b) => a[0] - b[0]);
  const sdk = o.sdk?.appSdk() ?? null;
  const components = o.sdk?.components() ?? null;
  const inline = (part: string) => {
    let p = part;
    if (sdk !== null && p.includes(SDK_TAG)) p = p.split(SDK_TAG).join(inlineScript(sdk));
    if (components !== null && p.includes(COMPONENTS_TAG)) p = p.split(COMPONENTS_TAG).join(inlineScript(components));
    return p;
  };
  const out: string[] = [];
  let from = 0;
  for (const [at, text] of cuts) {
    out.push(inline(html.slice(from, at)), text);
    from = at;
  }
  out.push(inline(html.slice(from)));
  return out.join('');
}

export interface HtmlOutput {
  content: string;
  files: OutputFile[];
  path: string;
}

// Writes the page of an HTML answer; null when the answer is no page, there is no node folder, or
// the write failed (then logged).
export async function writeHtmlOutput(answer: string, nodeDir: string | undefined, o: PageOptions, files: NodeFiles, warn: (m: string) => void): Promise<HtmlOutput | null> {
  const html = extractHtml(answer);
  if (html === null || !nodeDir) return null;
  const path = joinPath(nodeDir, 'output.html');
  try {
    await files.mkdir(nodeDir);
    await files.writeTextFile(path, finishPage(html, o));
  } catch (e) {
    warn('写入 output.html 失败: ' + (e instanceof Error ? e.message : String(e)));
    return null;
  }
  return { content: '文件已生成：output.html\n路径：' + path, files: [{ name: 'output.html', ext: 'html', path }], path };
}
