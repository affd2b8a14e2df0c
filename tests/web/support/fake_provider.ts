// A model provider on loopback for the interface's tests: chat (JSON or server-sent events),
// images, videos, speech, task polling, the local engine's health. Every request is recorded
// (headers, body, multipart fields). Answers follow scripts per route: a status, headers and a
// body written in pieces at chosen byte offsets, pauses between them (or waits for a promise the
// test settles), a dropped or stalled connection. Without a script a route gives a plain default answer. A test reaches it by a
// non-loopback name through the program's host map (`resolveArg`), so the HTTP scope is exercised.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';

export interface FakeRequest {
  method: string;
  path: string; // without the query
  query: URLSearchParams;
  headers: Record<string, string>; // names lower-cased
  body: string;
  json: unknown; // the body parsed, or undefined
  fields: [string, string][]; // multipart form fields, in order
  at: number; // performance.now() at arrival
}

export type Step = { send: string | Uint8Array } | { pause: number } | { until: Promise<unknown> } | { drop: true } | { stall: true };

export interface FakeAnswer {
  status?: number;
  headers?: Record<string, string>;
  // A whole body, or the pieces in `steps`.
  body?: string | Uint8Array | object;
  steps?: Step[];
}

export type Script = FakeAnswer | ((req: FakeRequest) => FakeAnswer | Promise<FakeAnswer>);

interface Route {
  method: string;
  match: (path: string) => boolean;
  answers: Script[];
  used: number;
}

// One event-stream line carrying a delta of the answer.
export function sseDelta(text: string): string {
  return `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`;
}

// A whole streamed answer: an event per text, then "data: [DONE]" (and `after`, when given).
export function sseAnswer(texts: string[], after = ''): string {
  return texts.map(sseDelta).join('') + 'data: [DONE]\n\n' + after;
}

// `text` cut into pieces at the given byte offsets (a cut may fall inside a character).
export function cutAt(text: string | Uint8Array, offsets: number[]): Step[] {
  const bytes = typeof text === 'string' ? new TextEncoder().encode(text) : text;
  const out: Step[] = [];
  let from = 0;
  for (const o of [...offsets, bytes.length]) {
    if (o > from) out.push({ send: bytes.subarray(from, o) });
    from = Math.max(from, o);
  }
  return out;
}

export const streamed = (steps: Step[], status = 200): FakeAnswer => ({ status, headers: { 'Content-Type': 'text/event-stream' }, steps });

function parseMultipart(body: Buffer, type: string): [string, string][] {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(type);
  if (!m) return [];
  const boundary = '--' + (m[1] ?? m[2]).trim();
  const text = body.toString('latin1');
  const out: [string, string][] = [];
  for (const part of text.split(boundary).slice(1)) {
    if (part.startsWith('--')) break;
    const end = part.indexOf('\r\n\r\n');
    if (end < 0) continue;
    const head = part.slice(0, end);
    const name = /name="([^"]*)"/i.exec(head)?.[1];
    if (name === undefined) continue;
    const value = Buffer.from(part.slice(end + 4).replace(/\r\n$/, ''), 'latin1').toString('utf8');
    out.push([name, value]);
  }
  return out;
}

const defaultModels = { object: 'list', data: [{ id: 'fake-chat', object: 'model' }] };

export class FakeProvider {
  readonly requests: FakeRequest[] = [];
  // Keys the default routes accept (bearer or x-api-key); empty: any key, or none.
  readonly keys = new Set<string>();
  private routes: Route[] = [];
  private waiters: (() => void)[] = [];
  private sockets = new Set<Socket>();

  private constructor(private readonly server: Server) {}

  static async start(): Promise<FakeProvider> {
    const server = createServer();
    const fake = new FakeProvider(server);
    server.on('connection', (s) => {
      fake.sockets.add(s);
      s.on('close', () => fake.sockets.delete(s));
    });
    server.on('request', (req, res) => void fake.serve(req, res));
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    return fake;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  // The loopback address with `path`.
  url(path = '/v1'): string {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  // The address by a name the program maps to loopback with `resolveArg(host)`.
  base(host = 'llm.fake.test', path = '/v1'): string {
    return `http://${host}:${this.port}${path}`;
  }

  resolveArg(host = 'llm.fake.test'): string {
    return `--resolve=${host}:${this.port}:127.0.0.1`;
  }

  // Answers for requests of `method` whose path ends with `path` (or matches it), in order; the last
  // one answers every later request. A later script of a route takes precedence over earlier ones.
  script(method: string, path: string | RegExp, ...answers: Script[]): void {
    const match = typeof path === 'string' ? (p: string) => p.endsWith(path) : (p: string) => path.test(p);
    this.routes.unshift({ method, match, answers, used: 0 });
  }

  reset(): void {
    this.routes = [];
    this.requests.length = 0;
    this.keys.clear();
  }

  seen(pathEnd: string, method?: string): FakeRequest[] {
    return this.requests.filter((r) => r.path.endsWith(pathEnd) && (!method || r.method === method));
  }

  // Resolves once `count` requests (of those `which` picks) have arrived.
  waitFor(count: number, which: (r: FakeRequest) => boolean = () => true, limitMs = 10_000): Promise<FakeRequest[]> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${count} requests did not come within ${limitMs} ms`)), limitMs);
      const look = () => {
        const got = this.requests.filter(which);
        if (got.length >= count) {
          clearTimeout(timer);
          resolve(got);
        } else this.waiters.push(look);
      };
      look();
    });
  }

  async stop(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((r) => this.server.close(() => r()));
  }

  private keyOf(req: FakeRequest): string {
    const auth = req.headers.authorization ?? '';
    return auth.startsWith('Bearer ') ? auth.slice(7) : (req.headers['x-api-key'] ?? '');
  }

  private keyRefused(req: FakeRequest): FakeAnswer | null {
    if (this.keys.size === 0 || this.keys.has(this.keyOf(req))) return null;
    return { status: 401, body: { error: { message: 'Incorrect API key provided' } } };
  }

  private fallback(req: FakeRequest): FakeAnswer {
    const refused = this.keyRefused(req);
    if (req.method === 'GET' && req.path.endsWith('/models')) return refused ?? { body: defaultModels };
    if (req.method === 'GET' && req.path.endsWith('/health')) return { body: { status: 'ok' } };
    if (req.method === 'POST' && req.path.endsWith('/chat/completions')) {
      if (refused) return refused;
      const stream = (req.json as { stream?: boolean } | undefined)?.stream;
      if (stream) return streamed([{ send: sseAnswer(['Hello', ' from', ' fake']) }]);
      return { body: { id: 'cmpl-1', choices: [{ index: 0, message: { role: 'assistant', content: 'Hello from fake' } }], usage: { prompt_tokens: 3, completion_tokens: 3, total_tokens: 6 } } };
    }
    return { status: 404, body: { error: { message: 'no such route: ' + req.path } } };
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const raw = Buffer.concat(chunks);
    const u = new URL(req.url ?? '/', 'http://fake');
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(req.headers)) headers[k.toLowerCase()] = Array.isArray(v) ? v.join(', ') : String(v ?? '');
    const type = headers['content-type'] ?? '';
    const body = raw.toString('utf8');
    let json: unknown;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch {
      json = undefined;
    }
    const record: FakeRequest = {
      method: req.method ?? 'GET',
      path: u.pathname,
      query: u.searchParams,
      headers,
      body,
      json,
      fields: type.startsWith('multipart/form-data') ? parseMultipart(raw, type) : [],
      at: performance.now(),
    };
    this.requests.push(record);
    this.waiters.splice(0).forEach((w) => w());

    const route = this.routes.find((r) => r.method === record.method && r.match(record.path));
    let answer: FakeAnswer;
    if (route) {
      const script = route.answers[Math.min(route.used++, route.answers.length - 1)];
      answer = typeof script === 'function' ? await script(record) : script;
    } else answer = this.fallback(record);
    await this.write(res, answer);
  }

  private async write(res: ServerResponse, a: FakeAnswer): Promise<void> {
    const status = a.status ?? 200;
    const headers: Record<string, string> = { ...(a.headers ?? {}) };
    const hasType = Object.keys(headers).some((k) => k.toLowerCase() === 'content-type');
    if (!a.steps) {
      const body = a.body === undefined ? '' : typeof a.body === 'string' || a.body instanceof Uint8Array ? a.body : JSON.stringify(a.body);
      if (!hasType) headers['Content-Type'] = typeof a.body === 'object' && !(a.body instanceof Uint8Array) ? 'application/json' : 'text/plain; charset=utf-8';
      res.writeHead(status, headers).end(body);
      return;
    }
    if (!hasType) headers['Content-Type'] = 'text/event-stream';
    res.writeHead(status, headers);
    res.flushHeaders();
    for (const step of a.steps) {
      if ('send' in step) {
        await new Promise<void>((r) => res.write(step.send, () => r()));
      } else if ('pause' in step) {
        await new Promise((r) => setTimeout(r, step.pause));
      } else if ('until' in step) {
        await step.until;
      } else if ('drop' in step) {
        res.socket?.destroy();
        return;
      } else {
        return; // stalled: the connection stays open until the client leaves or the fake stops
      }
    }
    res.end();
  }
}

// A tiny model file: a GGUF header (version 3, no tensors, no metadata) and `size` bytes in all.
export function tinyGguf(size = 256 * 1024): Uint8Array {
  const out = new Uint8Array(size);
  out.set([0x47, 0x47, 0x55, 0x46, 3, 0, 0, 0]);
  for (let i = 24; i < size; i++) out[i] = i % 251;
  return out;
}

// A file served as a download host would: its length, "Accept-Ranges" and 206 answers to a Range
// request. `stallAfter`: the bytes a request gets before the connection stalls (for the requests
// it is asked for: by default every one).
export function rangeFile(bytes: Uint8Array, o: { stallAfter?: number; stalls?: (n: number) => boolean } = {}): Script {
  let n = 0;
  return (req) => {
    const at = n++;
    const m = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    const from = m ? Math.min(Number(m[1]), bytes.length) : 0;
    const part = bytes.subarray(from);
    const headers: Record<string, string> = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', 'Content-Length': String(part.length) };
    if (m) headers['Content-Range'] = `bytes ${from}-${bytes.length - 1}/${bytes.length}`;
    const stall = o.stallAfter !== undefined && (o.stalls ? o.stalls(at) : true);
    const steps: Step[] = stall ? [{ send: part.subarray(0, o.stallAfter) }, { stall: true }] : [{ send: part }];
    return { status: m ? 206 : 200, headers, steps };
  };
}
