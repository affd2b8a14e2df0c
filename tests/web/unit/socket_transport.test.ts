// The WebSocket transport over a scripted socket: what a call sends, how answers (raw bytes
// included) come back, a refused token, a broken socket.
import { describe, expect, it } from 'vitest';
import { Bridge } from '../../../web/api/bridge';
import { SocketTransport, binaryMessage, readBinaryMessage } from '../../../web/api/socket_transport';

const settle = () => new Promise((r) => setTimeout(r, 0));

class FakeSocket {
  static OPEN = 1;
  static made: FakeSocket[] = [];
  readyState = 0;
  binaryType = 'blob';
  sent: (string | Uint8Array)[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: string | Uint8Array) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
  }
  open(stream: string) {
    this.readyState = 1;
    this.onopen?.();
    this.receive(JSON.stringify({ stream }));
  }
  receive(data: unknown) {
    this.onmessage?.({ data });
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

function make(status = 400) {
  FakeSocket.made = [];
  const probes: string[] = [];
  const fetch = (async (url: string) => {
    probes.push(url);
    return new Response(status === 401 ? 'unauthorized' : 'not a WebSocket upgrade', { status });
  }) as unknown as typeof globalThis.fetch;
  const t = new SocketTransport(
    { base: 'http://127.0.0.1:9', token: 'tok en', label: 'main' },
    { WebSocket: FakeSocket as unknown as typeof WebSocket, fetch, retryMs: [1, 1] },
  );
  const bridge = new Bridge(t, 'main');
  return { t, bridge, probes, socket: () => FakeSocket.made[FakeSocket.made.length - 1] };
}

describe('SocketTransport', () => {
  it('sends calls as messages on one socket and settles them from its answers, bytes raw', async () => {
    const { bridge, socket } = make();
    expect(socket().url).toBe('ws://127.0.0.1:9/ws?token=tok%20en');
    socket().open('s1');
    const greet = bridge.invoke('greet', { name: 'a' });
    const upload = bridge.invoke('upload', new Uint8Array([7, 8]), { args: { path: '/x' } });
    await settle();
    const text = JSON.parse(socket().sent[0] as string);
    expect(text).toEqual({ call: expect.stringMatching(/^[0-9a-f]{32}$/), cmd: 'greet', payload: { name: 'a' } });
    const bin = readBinaryMessage((socket().sent[1] as Uint8Array).slice().buffer)!;
    expect(bin.header).toEqual({ call: expect.any(String), cmd: 'upload', args: { path: '/x' } });
    expect([...new Uint8Array(bin.bytes)]).toEqual([7, 8]);
    socket().receive(JSON.stringify({ call: text.call, result: 'hi a' }));
    const answer = binaryMessage({ call: (bin.header as { call: string }).call }, new Uint8Array([1, 2, 3]));
    socket().receive(answer.slice().buffer);
    expect(await greet).toBe('hi a');
    expect([...new Uint8Array((await upload) as ArrayBuffer)]).toEqual([1, 2, 3]);
  });

  it('a refused token fails every call with the refusal, learnt over plain HTTP', async () => {
    const { bridge, socket, probes } = make(401);
    const call = bridge.invoke('greet');
    socket().drop();
    await expect(call).rejects.toBe('unauthorized');
    expect(probes).toEqual(['http://127.0.0.1:9/ws?token=tok%20en']);
    await expect(bridge.invoke('again')).rejects.toBe('unauthorized');
  });

  it('a broken socket fails the calls waiting on it and is opened again', async () => {
    const { bridge, socket } = make();
    socket().open('s1');
    const first = socket();
    const waiting = bridge.invoke('slow');
    await settle();
    first.drop();
    await expect(waiting).rejects.toMatch(/closed/);
    await new Promise((r) => setTimeout(r, 5));
    expect(socket()).not.toBe(first);
    socket().open('s2');
    const again = bridge.invoke('greet');
    await settle();
    socket().receive(JSON.stringify({ call: JSON.parse(socket().sent[0] as string).call, result: 'back' }));
    expect(await again).toBe('back');
  });
});
