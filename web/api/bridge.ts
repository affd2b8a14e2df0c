// The page side of the command bridge, independent of how messages travel: calls by name with
// their answers, per-call channels and window events. A transport carries the messages (browser
// mode: one WebSocket, or HTTP calls and an event stream; the desktop shell: the web view's
// message handler).

export type Payload = Record<string, unknown> | ArrayBuffer | Uint8Array;

// How one call travels: `args` are the other arguments of a call whose payload is raw bytes;
// `direct` asks for the answer in the call itself (a command answering bytes gets them raw
// instead of as text over the message stream).
export interface InvokeOptions {
  args?: Record<string, unknown>;
  direct?: boolean;
}

// What a transport hands back for one call: the answer itself, or word that it comes later as a
// message naming the call.
export type Sent = { later: true } | { later: false; value: unknown };

// Messages from the backend, as the event stream carries them.
export type BridgeMessage =
  | { stream: string | number }
  | { call: number | string; result: unknown }
  | { call: number | string; error: unknown }
  | { call: number | string; bytes: string }
  | { call: number | string; raw: ArrayBuffer }
  | { channel: string; message: unknown }
  | { event: string; payload?: unknown };

export interface Transport {
  // Starts delivering messages; `reset` runs when the message stream broke (its pending answers
  // are lost) before it is opened again.
  start(deliver: (m: BridgeMessage) => void, reset: (reason: string) => void): void;
  // The id of the open message stream, once there is one; rejects with the error text when the
  // backend refused the stream for good (a wrong token).
  ready(): Promise<string>;
  // Sends one call; rejects with the error text.
  send(cmd: string, payload: Payload, call: string, stream: string, options?: InvokeOptions): Promise<Sent>;
  stop(): void;
}

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T = unknown> = (event: EventMessage<T>) => void;
export type UnlistenFn = () => void;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// A call id nobody else can guess (128 random bits), so that only answers to this page's own calls
// settle them.
function newCallId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  let s = '';
  for (const x of b) s += x.toString(16).padStart(2, '0');
  return s;
}

export class Bridge {
  // By call id as text: the backend echoes the id it was sent, as text.
  private readonly pending = new Map<string, Pending>();
  private readonly channels = new Map<string, Channel<unknown>>();
  private readonly listeners = new Map<number, { event: string; handler: EventCallback<never> }>();
  private nextListener = 0;
  private nextChannel = 0;
  private stream: string | null = null;

  constructor(
    private readonly transport: Transport,
    readonly label: string,
  ) {
    transport.start(
      (m) => this.deliver(m),
      (reason) => this.reset(reason),
    );
  }

  // Calls a command; resolves with its answer, rejects with its error text.
  async invoke<T = unknown>(cmd: string, args: Payload = {}, options: InvokeOptions = {}): Promise<T> {
    const stream = await this.transport.ready();
    this.stream = stream;
    const call = newCallId();
    const key = call;
    const answer = new Promise<unknown>((resolve, reject) => this.pending.set(key, { resolve, reject }));
    // The answer may come over the stream before the POST is acknowledged: it is not unhandled.
    answer.catch(() => {});
    let sent: Sent;
    try {
      sent = await this.transport.send(cmd, args, call, stream, options);
    } catch (e) {
      this.pending.delete(key);
      throw e;
    }
    if (sent.later) return answer as Promise<T>;
    this.pending.delete(key);
    return sent.value as T;
  }

  // Names a channel for one call: `__CHANNEL__:<stream>:<n>`. Valid once the stream is open,
  // which every invoke waits for before it serialises its arguments.
  channelRef(channel: Channel<unknown>): string {
    if (channel.ref === undefined) {
      channel.ref = `__CHANNEL__:${this.stream ?? 0}:${++this.nextChannel}`;
      this.channels.set(channel.ref, channel);
    }
    return channel.ref;
  }

  releaseChannel(channel: Channel<unknown>): void {
    if (channel.ref !== undefined) this.channels.delete(channel.ref);
  }

  async listen<T>(event: string, handler: EventCallback<T>, options: { target?: string } = {}): Promise<UnlistenFn> {
    const id = ++this.nextListener;
    this.listeners.set(id, { event, handler: handler as EventCallback<never> });
    try {
      await this.invoke('plugin:event|listen', { event, target: options.target ?? null, handler: id });
    } catch (e) {
      this.listeners.delete(id);
      throw e;
    }
    return () => void this.unlisten(event, id);
  }

  async once<T>(event: string, handler: EventCallback<T>, options: { target?: string } = {}): Promise<UnlistenFn> {
    let unlisten: UnlistenFn = () => {};
    let fired = false;
    unlisten = await this.listen<T>(
      event,
      (e) => {
        if (fired) return;
        fired = true;
        unlisten();
        handler(e);
      },
      options,
    );
    return unlisten;
  }

  async unlisten(event: string, id: number): Promise<void> {
    if (!this.listeners.delete(id)) return;
    await this.invoke('plugin:event|unlisten', { event, eventId: id });
  }

  // To every window.
  emit(event: string, payload?: unknown): Promise<void> {
    return this.invoke('plugin:event|emit', { event, payload: payload ?? null });
  }

  // To the one window labelled `target`.
  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return this.invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
  }

  private deliver(m: BridgeMessage): void {
    if ('call' in m) {
      // Only a call this page made and still waits for is settled.
      const key = String(m.call);
      const p = this.pending.get(key);
      if (!p) return;
      this.pending.delete(key);
      if ('error' in m) p.reject(m.error);
      else if ('raw' in m) p.resolve(m.raw);
      else if ('bytes' in m) p.resolve(fromBase64(m.bytes));
      else p.resolve(m.result);
    } else if ('channel' in m) {
      this.channels.get(m.channel)?.onmessage(m.message);
    } else if ('event' in m) {
      for (const [id, l] of [...this.listeners]) {
        if (l.event !== m.event) continue;
        try {
          l.handler({ event: m.event, id, payload: m.payload as never });
        } catch (e) {
          console.warn(`[Bridge] listener of ${m.event} failed:`, e);
        }
      }
    } else if ('stream' in m) {
      this.stream = String(m.stream);
    }
  }

  // The stream carrying the answers broke: the calls waiting on it will never hear back.
  private reset(reason: string): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(reason);
    this.channels.clear();
  }
}

function fromBase64(text: string): ArrayBuffer {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

// A per-call channel: the command sends any number of messages to it while it runs.
export class Channel<T = unknown> {
  ref?: string;
  onmessage: (message: T) => void = () => {};

  constructor(
    private readonly bridge: Bridge,
    onmessage?: (message: T) => void,
  ) {
    if (onmessage) this.onmessage = onmessage;
  }

  toJSON(): string {
    return this.bridge.channelRef(this as Channel<unknown>);
  }

  close(): void {
    this.bridge.releaseChannel(this as Channel<unknown>);
  }
}
