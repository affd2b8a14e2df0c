// The desktop shell: calls go through the web view's script message handler and are answered
// through its reply ({ok: value} or {err: text}); events and channel messages are handed to the
// page by the shell through the function this transport installs. The shell gives the core script
// the window's label, its channel stream id and a key that only the injected scripts know, so a
// frame inside the page cannot call in the page's name.
import type { BridgeMessage, Payload, Sent, Transport } from './bridge';

export interface NativeIpc {
  label: string;
  key: string;
  stream: string;
}

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type Answer = { ok: unknown } | { err: string };

function base64Of(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export class WebKitTransport implements Transport {
  constructor(
    private readonly ipc: NativeIpc,
    private readonly handler: MessageHandler,
    private readonly target: Record<string, unknown> = window as unknown as Record<string, unknown>,
  ) {}

  start(deliver: (m: BridgeMessage) => void): void {
    Object.defineProperty(this.target, '__ORBITANE_DELIVER__', {
      value: (m: BridgeMessage) => deliver(m),
      enumerable: false,
      configurable: false,
      writable: false,
    });
  }

  ready(): Promise<string> {
    return Promise.resolve(this.ipc.stream);
  }

  async send(cmd: string, payload: Payload): Promise<Sent> {
    const message: Record<string, unknown> = { key: this.ipc.key, cmd };
    if (payload instanceof ArrayBuffer) message.bytes = base64Of(new Uint8Array(payload));
    else if (payload instanceof Uint8Array) message.bytes = base64Of(payload);
    // Channels and other objects with toJSON go through their JSON form, as over HTTP.
    else message.payload = JSON.parse(JSON.stringify(payload ?? {}));
    const answer = (await this.handler.postMessage(message)) as Answer;
    if ('err' in answer) throw answer.err;
    return { later: false, value: answer.ok };
  }

  stop(): void {}
}

// The shell's handler, when this page runs in a web view of the desktop shell.
export function nativeHandler(): MessageHandler | undefined {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } };
  return w.webkit?.messageHandlers?.orbitane;
}
