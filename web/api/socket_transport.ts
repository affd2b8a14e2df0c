// Browser mode: one WebSocket per page carries its calls and everything the backend sends it
// (answers, events, channel messages), so a page holds no HTTP connection and any number of
// windows stay within the browser's few connections per host. Calls are text messages
// {call, cmd, payload}; a call with raw bytes is a binary message (four bytes giving the length of
// the header {call, cmd, args}, the header, the bytes), and an answer in bytes comes back the same
// way. A WebSocket cannot tell a refused token from a broken connection: a refusal is learnt by
// asking the same address over plain HTTP.
import type { BridgeMessage, InvokeOptions, Payload, Sent, Transport } from './bridge';
import { type HttpAddress, ReopeningTransport } from './http_transport';

export interface SocketTransportOptions {
  WebSocket?: typeof WebSocket;
  fetch?: typeof fetch;
  // Waits before reopening a broken socket: the first, doubled up to the last.
  retryMs?: [number, number];
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// A binary message: the header's length in four bytes, the header, the bytes.
export function binaryMessage(header: unknown, bytes: Uint8Array): Uint8Array {
  const head = encoder.encode(JSON.stringify(header));
  const out = new Uint8Array(4 + head.length + bytes.length);
  new DataView(out.buffer).setUint32(0, head.length);
  out.set(head, 4);
  out.set(bytes, 4 + head.length);
  return out;
}

export function readBinaryMessage(data: ArrayBuffer): { header: unknown; bytes: ArrayBuffer } | null {
  if (data.byteLength < 4) return null;
  const n = new DataView(data).getUint32(0);
  if (4 + n > data.byteLength) return null;
  try {
    return { header: JSON.parse(decoder.decode(new Uint8Array(data, 4, n))), bytes: data.slice(4 + n) };
  } catch {
    return null;
  }
}

export class SocketTransport extends ReopeningTransport implements Transport {
  private readonly WS: typeof WebSocket;
  private readonly fetch: typeof fetch;
  private socket: WebSocket | null = null;

  constructor(
    private readonly address: HttpAddress,
    options: SocketTransportOptions = {},
  ) {
    super(options.retryMs ?? [250, 5000]);
    this.WS = options.WebSocket ?? globalThis.WebSocket;
    this.fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  }

  async send(cmd: string, payload: Payload, call: string, _stream: string, options: InvokeOptions = {}): Promise<Sent> {
    const s = this.socket;
    if (!s || s.readyState !== this.WS.OPEN || this.stream.id === null) throw 'the bridge cannot be reached: the socket is closed';
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      const bytes =
        payload instanceof ArrayBuffer ? new Uint8Array(payload) : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      s.send(binaryMessage({ call, cmd, args: options.args ?? null }, bytes));
    } else {
      s.send(JSON.stringify({ call, cmd, payload }));
    }
    return { later: true };
  }

  stop(): void {
    this.stopped = true;
    this.socket?.close();
  }

  // The socket's address over HTTP; the socket's own has the scheme ws (or wss).
  private url(): string {
    return `${this.address.base}/ws?token=${encodeURIComponent(this.address.token)}`;
  }

  protected open(): void {
    if (this.stopped) return;
    let s: WebSocket;
    try {
      s = new this.WS(this.url().replace(/^http/, 'ws'));
    } catch (e) {
      this.reopen(`the bridge cannot be reached: ${e instanceof Error ? e.message : String(e)}`);
      return;
    }
    s.binaryType = 'arraybuffer';
    this.socket = s;
    let opened = false;
    s.onopen = () => {
      opened = true;
    };
    s.onmessage = (e: MessageEvent) => this.onMessage(e.data);
    s.onclose = (e: CloseEvent) => {
      if (this.socket !== s) return;
      this.socket = null;
      if (this.stopped) return;
      if (!opened) {
        void this.probe();
        return;
      }
      this.reopen(`the bridge socket closed (${e.code})`);
    };
  }

  // The socket never opened: a refusal of the token or origin is answered over plain HTTP too.
  private async probe(): Promise<void> {
    try {
      const res = await this.fetch(this.url(), { cache: 'no-store' });
      if (res.status === 401 || res.status === 403) {
        this.stream.refuse((await res.text()) || 'unauthorized');
        return;
      }
    } catch {
      // unreachable: tried again below
    }
    this.reopen('the bridge cannot be reached');
  }

  private onMessage(data: unknown): void {
    let m: BridgeMessage;
    if (data instanceof ArrayBuffer) {
      const b = readBinaryMessage(data);
      const call = (b?.header as { call?: unknown } | null)?.call;
      if (!b || typeof call !== 'string') return;
      m = { call, raw: b.bytes };
    } else {
      try {
        m = JSON.parse(String(data)) as BridgeMessage;
      } catch {
        return;
      }
    }
    this.receive(m);
  }
}
