// The chat widget put into a generated page: a round button that opens a panel which asks the
// local gateway (/api/chat/stream), optionally grounded on a knowledge project and the page's own
// text. The widget's code is the function below, written into the page as it is; it reaches
// nothing but the page and the gateway.
import { scriptJson } from './script_json';
import type { ChatWidgetConfig } from './types';

export const CONFIG_COMMENT = '<!-- Orbitane RAG 配置（由工作流引擎自动注入，必须在模板脚本之前加载） -->';
export const WIDGET_COMMENT = '<!-- Orbitane AI 对话组件（由工作流引擎自动注入） -->';

export function widgetConfig(c: ChatWidgetConfig): Required<ChatWidgetConfig> {
  return {
    systemPrompt: c.systemPrompt ?? null,
    kbProjectId: c.kbProjectId ?? null,
    ragEnabled: c.ragEnabled === true,
    ragTopK: typeof c.ragTopK === 'number' && c.ragTopK > 0 ? Math.floor(c.ragTopK) : 5,
    welcomeMessage: c.welcomeMessage ?? null,
    apiEndpoint: c.apiEndpoint ?? null,
    apiKey: c.apiKey ?? null,
    model: c.model ?? null,
    usePageContent: c.usePageContent !== false,
    position: c.position === 'bottom-left' ? 'bottom-left' : 'bottom-right',
    theme: c.theme === 'light' || c.theme === 'dark' ? c.theme : 'auto',
  };
}

// Runs in the generated page. Self-contained: it is written out with Function.prototype.toString.
function obChatWidget(gateway: string): void {
  type Turn = { role: 'user' | 'assistant'; content: string };
  const w = window as unknown as { __OB_CHAT_CONFIG__?: Record<string, unknown>; __obChat?: unknown };
  const cfg = (w.__OB_CHAT_CONFIG__ ?? {}) as Record<string, unknown>;
  const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const left = cfg.position === 'bottom-left';
  const systemMedia = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  const pageDark = document.documentElement.classList.contains('dark') || (document.body && document.body.classList.contains('dark'));
  const dark = cfg.theme === 'dark' || (cfg.theme !== 'light' && (pageDark || systemMedia));
  const history: Turn[] = [];
  let busy = false;

  const bg = dark ? '#1f2329' : '#ffffff';
  const fg = dark ? '#e6e6e6' : '#1f2329';
  const soft = dark ? '#2b3038' : '#f2f4f7';
  const side = left ? 'left' : 'right';
  const style = document.createElement('style');
  style.textContent = [
    `#ob-chat-button{position:fixed;bottom:24px;${side}:24px;width:52px;height:52px;border-radius:50%;border:none;background:#4f6ef7;color:#fff;font-size:22px;cursor:pointer;box-shadow:0 4px 14px rgba(0,0,0,.25);z-index:2147483000}`,
    `#ob-chat-panel{position:fixed;bottom:88px;${side}:24px;width:380px;height:520px;display:none;flex-direction:column;background:${bg};color:${fg};border-radius:12px;box-shadow:0 8px 30px rgba(0,0,0,.3);overflow:hidden;z-index:2147483000;font:14px/1.5 system-ui,sans-serif}`,
    '#ob-chat-panel.ob-open{display:flex}',
    '.ob-chat-header{padding:12px 16px;font-weight:600;background:#4f6ef7;color:#fff}',
    '.ob-chat-offline{display:none;padding:8px 12px;background:#fff3cd;color:#7a5b00;font-size:12px}',
    '.ob-chat-offline.ob-show{display:block}',
    '.ob-chat-messages{flex:1;overflow-y:auto;padding:12px;display:flex;flex-direction:column;gap:8px}',
    `.ob-msg{max-width:85%;padding:8px 12px;border-radius:10px;white-space:normal;word-break:break-word;background:${soft}}`,
    '.ob-msg-user{align-self:flex-end;background:#4f6ef7;color:#fff;white-space:pre-wrap}',
    '.ob-msg-assistant{align-self:flex-start}',
    `.ob-msg pre{background:${dark ? '#14171c' : '#e9ecf1'};padding:8px;border-radius:6px;overflow-x:auto;white-space:pre}`,
    `.ob-chat-input{display:flex;gap:8px;padding:8px;border-top:1px solid ${soft}}`,
    `.ob-chat-input textarea{flex:1;resize:none;height:40px;border-radius:8px;border:1px solid ${soft};background:${bg};color:${fg};padding:8px;font:inherit}`,
    '.ob-chat-input button{border:none;border-radius:8px;background:#4f6ef7;color:#fff;padding:0 14px;cursor:pointer}',
    '.ob-chat-footer{padding:4px 12px 8px;font-size:11px;opacity:.6;text-align:center}',
  ].join('\n');
  document.head ? document.head.appendChild(style) : document.body.appendChild(style);

  const root = document.createElement('div');
  root.id = 'ob-chat-root';
  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text?: string) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const button = el('button', '', '💬');
  button.id = 'ob-chat-button';
  button.type = 'button';
  button.title = 'AI 智能助手';
  const panel = el('div', '');
  panel.id = 'ob-chat-panel';
  const header = el('div', 'ob-chat-header', 'AI 智能助手');
  const offline = el('div', 'ob-chat-offline', '⚠ Orbitane 未运行，请先启动 Orbitane 桌面应用');
  const list = el('div', 'ob-chat-messages');
  const bar = el('div', 'ob-chat-input');
  const input = el('textarea', '');
  input.id = 'ob-chat-input';
  input.placeholder = '输入你的问题...';
  const send = el('button', '', '发送');
  send.id = 'ob-chat-send';
  send.type = 'button';
  const footer = el('div', 'ob-chat-footer', '本地 AI 驱动 · 数据不离开您的设备');
  bar.append(input, send);
  panel.append(header, offline, list, bar, footer);
  root.append(button, panel);
  document.body.appendChild(root);

  // Escaped first, so that nothing the model writes becomes markup; then a small Markdown subset.
  const escape = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  const render = (text: string) => {
    const blocks: string[] = [];
    let t = escape(text).replace(/```[^\n]*\n?([\s\S]*?)```/g, (_m, code: string) => {
      blocks.push('<pre><code>' + code + '</code></pre>');
      return '%%OBCODE' + (blocks.length - 1) + '%%';
    });
    t = t
      .replace(/`([^`\n]+)`/g, '<code>$1</code>')
      .replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>')
      .replace(/\*([^*\n]+)\*/g, '<em>$1</em>')
      .replace(/\n/g, '<br>');
    return t.replace(/%%OBCODE(\d+)%%/g, (_m, i: string) => blocks[Number(i)]);
  };
  const bubble = (role: Turn['role'], text: string) => {
    const b = el('div', 'ob-msg ob-msg-' + role);
    if (role === 'user') b.textContent = text;
    else b.innerHTML = render(text);
    list.appendChild(b);
    list.scrollTop = list.scrollHeight;
    return b;
  };
  const welcome = str(cfg.welcomeMessage);
  if (welcome) bubble('assistant', welcome);

  const healthy = async () => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 3000);
    try {
      const r = await fetch(gateway + '/api/health', { signal: ctl.signal });
      const ok = r.ok;
      offline.classList.toggle('ob-show', !ok);
      return ok;
    } catch {
      offline.classList.add('ob-show');
      return false;
    } finally {
      clearTimeout(timer);
    }
  };
  const pageText = () => {
    const source = document.querySelector('main') ?? document.getElementById('app') ?? document.body;
    const copy = source.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('script,style,#ob-chat-root').forEach((n) => n.remove());
    const text = (copy.textContent ?? '').replace(/\s+\n/g, '\n').trim();
    return text.length > 3000 ? text.slice(0, 3000) + '...' : text;
  };
  const apiKey = async () => {
    const own = str(cfg.apiKey);
    if (own) return own;
    try {
      const r = await fetch(gateway + '/api/get_machine_code');
      const j = (await r.json()) as { machine_code?: string };
      return str(j.machine_code);
    } catch {
      return null;
    }
  };

  const ask = async (question: string) => {
    if (busy) return;
    const q = question.trim();
    if (!q) return;
    if (!(await healthy())) return;
    busy = true;
    input.value = '';
    bubble('user', q);
    const answerEl = bubble('assistant', '');
    let answer = '';
    const show = () => {
      answerEl.innerHTML = render(answer);
      list.scrollTop = list.scrollHeight;
    };
    let system = str(cfg.systemPrompt) ?? '你是一个智能助手，请根据用户的问题提供准确、有帮助的回答。';
    if (cfg.usePageContent !== false) system += '\n\n以下是用户当前正在浏览的页面内容（供参考）：\n' + pageText();
    try {
      const body = {
        question: q,
        system_prompt: system,
        kb_project_id: str(cfg.kbProjectId),
        rag_enabled: cfg.ragEnabled === true,
        rag_top_k: typeof cfg.ragTopK === 'number' ? cfg.ragTopK : 5,
        history: history.slice(-20),
        api_endpoint: str(cfg.apiEndpoint),
        api_key: await apiKey(),
        model: str(cfg.model),
      };
      const res = await fetch(gateway + '/api/chat/stream', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status + (res.ok ? '' : ': ' + (await res.text())));
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = '';
      let ended = false;
      while (!ended) {
        const { done, value } = await reader.read();
        buf += decoder.decode(value ?? new Uint8Array(), { stream: !done });
        const lines = buf.split('\n');
        buf = done ? '' : (lines.pop() ?? '');
        for (const line of lines) {
          if (!line.startsWith('data:')) continue;
          let ev: { chunk?: string; done?: boolean; error?: string };
          try {
            ev = JSON.parse(line.slice(5).trim());
          } catch {
            continue;
          }
          if (typeof ev.chunk === 'string') answer += ev.chunk;
          if (ev.error) answer += '\n⚠ 错误: ' + ev.error;
          if (ev.done || ev.error) ended = true;
        }
        show();
        if (done) break;
      }
      if (ended) void reader.cancel().catch(() => {});
    } catch (e) {
      answer += '⚠ 连接失败: ' + (e instanceof Error ? e.message : String(e)) + '\n请确认 Orbitane 正在运行。';
      show();
    } finally {
      busy = false;
    }
    history.push({ role: 'user', content: q }, { role: 'assistant', content: answer });
  };

  const toggle = () => {
    const open = panel.classList.toggle('ob-open');
    if (open) input.focus();
  };
  const sendNow = () => ask(input.value);
  button.addEventListener('click', toggle);
  send.addEventListener('click', () => void sendNow());
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void sendNow();
    }
  });
  w.__obChat = {
    send: sendNow,
    toggle,
    ask: (question: string) => {
      input.value = question;
      panel.classList.add('ob-open');
      return ask(question);
    },
  };
  void healthy();
}

export function widgetScript(gateway: string): string {
  return `<script>(${obChatWidget.toString()})(${scriptJson(gateway)});</script>`;
}

// Where a page's parts end: the first "</head>", the last "</body>", the end of the opening body
// tag (-1 when absent).
export interface PageMarks {
  headEnd: number;
  bodyEnd: number;
  bodyOpenEnd: number;
}

function lastBodyEnd(html: string): number {
  const at = html.lastIndexOf('</body>');
  if (at >= 0) return at;
  let found = -1;
  for (const m of html.matchAll(/<\/body>/gi)) found = m.index;
  return found;
}

export function pageMarks(html: string): PageMarks {
  const headEnd = html.search(/<\/head>/i);
  const bodyEnd = lastBodyEnd(html);
  let bodyOpenEnd = -1;
  if (headEnd < 0 && bodyEnd >= 0) {
    const open = /<body[^>]*>/i.exec(html);
    if (open) bodyOpenEnd = open.index + open[0].length;
  }
  return { headEnd, bodyEnd, bodyOpenEnd };
}

export interface WidgetParts {
  // Goes right before "</head>", else right after the opening body tag.
  config: string;
  // Goes before the last "</body>".
  widget: string;
}

export function widgetParts(config: ChatWidgetConfig, gateway: string): WidgetParts {
  return {
    config: `${CONFIG_COMMENT}\n<script>window.__OB_CHAT_CONFIG__ = ${scriptJson(widgetConfig(config))};</script>\n`,
    widget: `${WIDGET_COMMENT}\n${widgetScript(gateway)}\n`,
  };
}

// The page with the widget's configuration and code; a page without "</body>" stays as it is.
export function injectChatWidget(html: string, config: ChatWidgetConfig, gateway: string): string {
  const m = pageMarks(html);
  if (m.bodyEnd < 0) return html;
  const parts = widgetParts(config, gateway);
  const body = html.slice(0, m.bodyEnd) + parts.widget + html.slice(m.bodyEnd);
  if (m.headEnd >= 0) return body.slice(0, m.headEnd) + parts.config + body.slice(m.headEnd);
  if (m.bodyOpenEnd >= 0) return body.slice(0, m.bodyOpenEnd) + '\n' + parts.config + body.slice(m.bodyOpenEnd);
  return body;
}
