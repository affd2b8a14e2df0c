// Browser mode: calls are POST /ipc/<command>, answers and events come over GET /events, a stream
// of server-sent events read with fetch (EventSource cannot send the token header). Every call
// names the stream and its call id, so its answer arrives on the stream and a page can have any
// number of calls pending; a backend that answers in the POST itself is understood too.
import type { BridgeMessage, InvokeOptions, Payload, Sent, Transport } from './bridge';

export interface HttpAddress {
  base: string; // origin of the bridge, e.g. "http://127.0.0.1:1420"
  token: string;
  label: string;
}

type Fetch = typeof fetch;

export interface HttpTransportOptions {
  fetch?: Fetch;
  // Waits before reopening a broken stream: the first, doubled up to the last.
  retryMs?: [number, number];
}

// Splits a server-sent event stream into the data of its events. Comment lines (": ping") and
// fields other than data are skipped; a CR LF or LF ends a line.
export class SseParser {
  private buf = '';
  private data: string[] = [];

  constructor(private readonly onData: (data: string) => void) {}

  push(chunk: string): void {
    this.buf += chunk;
    let nl: number;
    while ((nl = this.buf.indexOf('\n')) >= 0) {
      let line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        if (this.data.length) this.onData(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith('data:')) {
        this.data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
      }
    }
  }
}

// The id of a transport's open message stream, for the calls that wait for it: each waits until
// it is open, or fails with the reason it could not be (for good, once refused).
export class StreamWaiters {
  id: string | null = null;
  private waiting: { resolve: (id: string) => void; reject: (e: unknown) => void }[] = [];
  private refused: string | null = null;

  ready(): Promise<string> {
    if (this.refused !== null) return Promise.reject(this.refused);
    if (this.id !== null) return Promise.resolve(this.id);
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }
  open(id: string): void {
    this.id = id;
    for (const w of this.take()) w.resolve(id);
  }
  // The stream ended; answers whether one was open.
  close(): boolean {
    const had = this.id !== null;
    this.id = null;
    return had;
  }
  fail(reason: string): void {
    for (const w of this.take()) w.reject(reason);
  }
  refuse(reason: string): void {
    this.refused = reason;
    this.fail(reason);
  }
  private take() {
    const waiting = this.waiting;
    this.waiting = [];
    return waiting;
  }
}

// What the browser's transports share: the message stream the calls wait for, and opening it
// again after a break, later each time.
export abstract class ReopeningTransport {
  protected deliver: (m: BridgeMessage) => void = () => {};
  protected reset: (reason: string) => void = () => {};
  protected stopped = false;
  protected readonly stream = new StreamWaiters();
  private delay: number;

  constructor(private readonly retry: [number, number]) {
    this.delay = retry[0];
  }

  start(deliver: (m: BridgeMessage) => void, reset: (reason: string) => void): void {
    this.deliver = deliver;
    this.reset = reset;
    void this.open();
  }

  ready(): Promise<string> {
    return this.stream.ready();
  }

  protected abstract open(): void | Promise<void>;

  // One message from the backend; the first names the stream.
  protected receive(m: BridgeMessage): void {
    if (m && typeof m === 'object' && 'stream' in m) this.stream.open(String(m.stream));
    this.deliver(m);
  }

  // The stream ended or could not be opened: its pending answers are lost, or the calls waiting
  // for it fail now rather than hang (later calls wait for the next try).
  protected reopen(reason: string): void {
    if (this.stream.close()) {
      this.delay = this.retry[0];
      this.reset(reason);
    } else {
      this.stream.fail(reason);
    }
    setTimeout(() => void this.open(), this.delay);
    this.delay = Math.min(this.delay * 2, this.retry[1]);
  }
}

export class HttpTransport extends ReopeningTransport implements Transport {
  private readonly fetch: Fetch;
  private abort: AbortController | null = null;

  constructor(
    private readonly address: HttpAddress,
    options: HttpTransportOptions = {},
  ) {
    super(options.retryMs ?? [250, 5000]);
    this.fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  }

  async send(cmd: string, payload: Payload, call: string, stream: string, options: InvokeOptions = {}): Promise<Sent> {
    const bytes = payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
    const headers: Record<string, string> = {
      ...this.headers(),
      'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
    };
    // A direct call waits for its answer in the POST; the others name the stream it comes on.
    if (!options.direct) {
      headers['X-Orbitane-Stream'] = stream;
      headers['X-Orbitane-Call'] = call;
    }
    if (bytes && options.args) headers['X-Orbitane-Args'] = encodeURIComponent(JSON.stringify(options.args));
    let res: Response;
    try {
      res = await this.fetch(`${this.address.base}/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers,
        body: bytes ? (payload as BodyInit) : JSON.stringify(payload),
      });
    } catch (e) {
      throw `the bridge cannot be reached: ${e instanceof Error ? e.message : String(e)}`;
    }
    if (res.status === 202) return { later: true };
    if (!res.ok) throw (await res.text()) || `HTTP ${res.status}`;
    const type = res.headers.get('Content-Type') ?? '';
    if (type.startsWith('application/octet-stream')) return { later: false, value: await res.arrayBuffer() };
    const text = await res.text();
    return { later: false, value: text === '' ? null : JSON.parse(text) };
  }

  stop(): void {
    this.stopped = true;
    this.abort?.abort();
  }

  private headers(): Record<string, string> {
    return { Authorization: `Bearer ${this.address.token}`, 'X-Orbitane-Window': this.address.label };
  }

  protected async open(): Promise<void> {
    if (this.stopped) return;
    this.abort = new AbortController();
    let ended = 'the bridge event stream ended';
    try {
      const res = await this.fetch(`${this.address.base}/events`, {
        headers: this.headers(),
        signal: this.abort.signal,
        cache: 'no-store',
      });
      if (res.status === 401 || res.status === 403) {
        // A wrong token stays wrong: every waiting and later call fails with the refusal.
        this.stream.refuse((await res.text()) || 'unauthorized');
        return;
      }
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      const parser = new SseParser((data) => this.onData(data));
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        parser.push(value);
      }
    } catch (e) {
      if (this.stopped) return;
      ended = `the bridge event stream broke: ${e instanceof Error ? e.message : String(e)}`;
    }
    if (this.stopped) return;
    this.reopen(ended);
  }

  private onData(data: string): void {
    let m: BridgeMessage;
    try {
      m = JSON.parse(data) as BridgeMessage;
    } catch {
      return;
    }
    this.receive(m);
  }
}

// The bridge's address from the page's own: the token and the window label are in its query
// ("?token=…&window=…"); a page without a label is the main window.
export function addressFromLocation(loc: { origin: string; search: string }): HttpAddress {
  const q = new URLSearchParams(loc.search);
  return { base: loc.origin, token: q.get('token') ?? '', label: q.get('window') || 'main' };
}
