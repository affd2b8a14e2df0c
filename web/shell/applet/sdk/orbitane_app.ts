// The object a mini-app page talks to the local gateway through: the book contents and chapter
// blocks of its knowledge project, and streamed chat. It runs inside the mini-app's own page (it is
// written into the page or served as /sdk/orbitane-app-sdk.js), so it imports nothing at run time.

export const DEFAULT_RAG_BASE = 'http://127.0.0.1:9507';
const TAG = '[Orbitane SDK]';

export interface OrbitaneAppConfig {
  appId?: string;
  kbProjectId?: string;
  ragEnabled?: boolean;
  ragBase?: string;
  apiKey?: string;
  debug?: boolean;
}

export interface ChatMessage {
  role: string;
  content: unknown;
}

export interface BookChapter {
  id: string;
  title: string;
  order: number;
  summary: string | null;
}

export interface BookToc {
  book: { id: string; title: string; author: string; metadata: string } | null;
  chapters: BookChapter[];
}

export interface ChapterBlock {
  text: string;
  score?: number;
  metadata?: string;
}

interface PageGlobal {
  __OB_DEBUG__?: unknown;
  __ORBITANE__?: { core?: { invoke?: unknown; convertFileSrc?: (path: string) => string } };
  location?: { protocol: string; host: string };
}

const page = () => globalThis as unknown as PageGlobal;

// The text of one event-stream line's data, or null when the line carries nothing to show.
export function streamLineText(line: string): string | null {
  const t = line.trim();
  if (!t.startsWith('data:')) return null;
  const data = t.slice(5).trim();
  if (!data) return null;
  let v: unknown;
  try {
    v = JSON.parse(data);
  } catch {
    return null; // "[DONE]" and other non-JSON lines
  }
  if (!v || typeof v !== 'object') return null;
  const o = v as { chunk?: unknown; choices?: { delta?: { content?: unknown } }[]; error?: unknown };
  if (o.chunk !== undefined && o.chunk !== null) return String(o.chunk);
  const content = Array.isArray(o.choices) ? o.choices[0]?.delta?.content : undefined;
  if (typeof content === 'string') return content;
  if (o.error !== undefined && o.error !== null) return '\n⚠️ 错误: ' + (typeof o.error === 'string' ? o.error : JSON.stringify(o.error));
  return null;
}

// Feeds decoded text to `onLine` line by line; a line is held until its end arrives. Only the new
// piece is searched for line ends, so a very long line costs no more than its length.
export class LineSplitter {
  private pending: string[] = [];

  constructor(private readonly onLine: (line: string) => void) {}

  push(text: string): void {
    let from = 0;
    for (let end = text.indexOf('\n', from); end >= 0; end = text.indexOf('\n', from)) {
      this.pending.push(text.slice(from, end));
      const line = this.pending.join('');
      this.pending = [];
      this.onLine(line);
      from = end + 1;
    }
    if (from < text.length) this.pending.push(text.slice(from));
  }

  // The unfinished last line, if any.
  end(): void {
    if (this.pending.length) {
      const line = this.pending.join('');
      this.pending = [];
      this.onLine(line);
    }
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

// The gateway's contents answer in a fixed shape: fields of the wrong type become empty values, so
// a page never meets an object where it expects a title.
function tocOf(body: unknown): BookToc {
  const o = (body && typeof body === 'object' ? body : {}) as { book?: unknown; chapters?: unknown };
  const b = o.book && typeof o.book === 'object' ? (o.book as Record<string, unknown>) : null;
  const chapters = Array.isArray(o.chapters) ? o.chapters : [];
  return {
    book: b ? { id: str(b.id), title: str(b.title), author: str(b.author), metadata: str(b.metadata) } : null,
    chapters: chapters
      .filter((c): c is Record<string, unknown> => !!c && typeof c === 'object')
      .map((c) => ({ id: str(c.id), title: str(c.title), order: typeof c.order === 'number' ? c.order : 0, summary: typeof c.summary === 'string' ? c.summary : null })),
  };
}

function blocksOf(body: unknown): ChapterBlock[] {
  const results = body && typeof body === 'object' ? (body as { results?: unknown }).results : undefined;
  if (!Array.isArray(results)) return [];
  return results
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object')
    .map((r) => ({ text: str(r.text), ...(typeof r.score === 'number' ? { score: r.score } : {}), ...(typeof r.metadata === 'string' ? { metadata: r.metadata } : {}) }));
}

export class OrbitaneApp {
  readonly appId: string | undefined;
  readonly kbProjectId: string | undefined;
  readonly ragEnabled: boolean;
  readonly ragBase: string;
  readonly debug: boolean;
  // Inside the program's own window (its global API with the core part is there).
  readonly inShell: boolean;
  private apiKey: string;
  private readonly keyReady: Promise<void>;

  constructor(config: OrbitaneAppConfig = {}) {
    const g = page();
    this.appId = config.appId;
    this.kbProjectId = config.kbProjectId || undefined;
    this.ragEnabled = config.ragEnabled !== false;
    this.ragBase = (config.ragBase || DEFAULT_RAG_BASE).replace(/\/+$/, '');
    this.debug = config.debug ?? !!g.__OB_DEBUG__;
    this.inShell = !!g.__ORBITANE__?.core;
    this.apiKey = config.apiKey ?? '';
    this.keyReady = this.apiKey ? Promise.resolve() : this.fetchKey();
  }

  private log(...a: unknown[]): void {
    if (this.debug) console.log(TAG, ...a);
  }

  private async fetchKey(): Promise<void> {
    try {
      const res = await fetch(this.ragBase + '/api/get_machine_code');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const body = (await res.json()) as { machine_code?: unknown };
      this.apiKey = typeof body?.machine_code === 'string' ? body.machine_code : '';
      this.log('网关密钥已获取');
    } catch (e) {
      console.warn(TAG, '获取网关密钥失败:', e);
    }
  }

  private async post(path: string, body: unknown): Promise<unknown> {
    await this.keyReady;
    this.log('POST', path);
    const res = await fetch(this.ragBase + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }

  async loadBookToc(): Promise<BookToc> {
    if (!this.kbProjectId) throw new Error('kbProjectId is required');
    return tocOf(await this.post('/api/kb/book_toc', { project_id: this.kbProjectId }));
  }

  async loadChapterBlocks(chapterTitle: string, chapterId?: string): Promise<ChapterBlock[]> {
    const body: Record<string, unknown> = { query: chapterTitle, project_id: this.kbProjectId ?? '', top_k: 9999 };
    if (chapterId) body.chapter_id = chapterId;
    return blocksOf(await this.post('/api/rag/document_sequential', body));
  }

  // Every text piece of the answer goes to `onChunk`, its end to `onDone`, a failure (the request,
  // a non-success status, a broken stream, a throwing callback) to `onError`; exactly one of the
  // last two is called.
  async streamChatMessage(messages: ChatMessage[], onChunk: (text: string) => void, onDone?: () => void, onError?: (e: Error) => void): Promise<void> {
    try {
      await this.keyReady;
      const res = await fetch(this.ragBase + '/v1/chat/completions', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + this.apiKey },
        body: JSON.stringify({ model: 'orbitane', messages, stream: true, temperature: 0.7 }),
      });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      if (!res.body) throw new Error('响应没有内容');
      const reader = res.body.getReader();
      const decoder = new TextDecoder('utf-8');
      const lines = new LineSplitter((line) => {
        const text = streamLineText(line);
        if (text !== null) onChunk(text);
      });
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        lines.push(decoder.decode(value, { stream: true }));
      }
      lines.push(decoder.decode());
      lines.end();
    } catch (e) {
      const err = e instanceof Error ? e : new Error(String(e));
      this.log('对话失败', err.message);
      onError?.(err);
      return;
    }
    onDone?.();
  }

  // An address the page can load a local file by.
  convertLocalPath(localPath: string): string {
    if (!localPath) return '';
    if (localPath.startsWith('data:') || localPath.startsWith('http')) return localPath;
    const g = page();
    const convert = g.__ORBITANE__?.core?.convertFileSrc;
    if (this.inShell && typeof convert === 'function') return convert(localPath);
    const loc = g.location;
    if (loc && (loc.protocol === 'asset:' || loc.host === 'asset.localhost')) return loc.protocol + '//' + loc.host + '/' + encodeURIComponent(localPath);
    const slashed = localPath.replace(/\\/g, '/');
    return 'file://' + (slashed.startsWith('/') ? '' : '/') + slashed;
  }
}
