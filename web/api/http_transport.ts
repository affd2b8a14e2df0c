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

export class HttpTransport implements Transport {
  private readonly fetch: Fetch;
  private readonly retry: [number, number];
  private deliver: (m: BridgeMessage) => void = () => {};
  private reset: (reason: string) => void = () => {};
  private abort: AbortController | null = null;
  private stopped = false;
  private streamId: string | null = null;
  private waiters: { resolve: (id: string) => void; reject: (e: unknown) => void }[] = [];
  private refused: string | null = null;
  private delay: number;

  constructor(
    private readonly address: HttpAddress,
    options: HttpTransportOptions = {},
  ) {
    this.fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.retry = options.retryMs ?? [250, 5000];
    this.delay = this.retry[0];
  }

  start(deliver: (m: BridgeMessage) => void, reset: (reason: string) => void): void {
    this.deliver = deliver;
    this.reset = reset;
    void this.open();
  }

  ready(): Promise<string> {
    if (this.refused !== null) return Promise.reject(this.refused);
    if (this.streamId !== null) return Promise.resolve(this.streamId);
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  async send(cmd: string, payload: Payload, call: number, stream: string, options: InvokeOptions = {}): Promise<Sent> {
    const bytes = payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
    const headers: Record<string, string> = {
      ...this.headers(),
      'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
    };
    // A direct call waits for its answer in the POST; the others name the stream it comes on.
    if (!options.direct) {
      headers['X-Orbitane-Stream'] = stream;
      headers['X-Orbitane-Call'] = String(call);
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

  private async open(): Promise<void> {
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
        this.refuse((await res.text()) || 'unauthorized');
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
    const hadStream = this.streamId !== null;
    this.streamId = null;
    if (hadStream) {
      this.delay = this.retry[0];
      this.reset(ended);
    } else {
      // Calls waiting for a stream that could not be opened fail now rather than hang; later
      // calls wait for the next try.
      this.rejectWaiters(ended);
    }
    setTimeout(() => void this.open(), this.delay);
    this.delay = Math.min(this.delay * 2, this.retry[1]);
  }

  private onData(data: string): void {
    let m: BridgeMessage;
    try {
      m = JSON.parse(data) as BridgeMessage;
    } catch {
      return;
    }
    if (m && typeof m === 'object' && 'stream' in m) {
      this.streamId = String(m.stream);
      const waiting = this.waiters;
      this.waiters = [];
      for (const w of waiting) w.resolve(this.streamId);
    }
    this.deliver(m);
  }

  private refuse(reason: string): void {
    this.refused = reason;
    this.rejectWaiters(reason);
  }

  private rejectWaiters(reason: string): void {
    const waiting = this.waiters;
    this.waiters = [];
    for (const w of waiting) w.reject(reason);
  }
}

// The bridge's address from the page's own: the token and the window label are in its query
// ("?token=…&window=…"); a page without a label is the main window.
export function addressFromLocation(loc: { origin: string; search: string }): HttpAddress {
  const q = new URLSearchParams(loc.search);
  return { base: loc.origin, token: q.get('token') ?? '', label: q.get('window') || 'main' };
}
