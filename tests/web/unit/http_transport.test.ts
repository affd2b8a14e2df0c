// The browser-mode transport against a loopback server that speaks the bridge's protocol.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { Bridge, Channel } from '../../../web/api/bridge';
import { HttpTransport, SseParser, addressFromLocation } from '../../../web/api/http_transport';

const TOKEN = 'secret-token';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: Buffer;
}

// A stand-in for the bridge: /events streams, /ipc/<cmd> answers over the stream when asked to.
class FakeBridge {
  server: Server;
  streams = new Map<string, ServerResponse>();
  seen: Seen[] = [];
  nextStream = 1;
  port = 0;

  constructor() {
    this.server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => this.handle(req, res, Buffer.concat(chunks)));
    });
  }
  async start() {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }
  stop() {
    for (const s of this.streams.values()) s.destroy();
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }
  // Sends one message in two writes cut inside the frame, as a network may.
  push(stream: string, message: unknown) {
    const frame = `data: ${JSON.stringify(message)}\r\n\r\n`;
    const res = this.streams.get(stream);
    res?.write(frame.slice(0, 7));
    res?.write(frame.slice(7));
  }
  endStreams() {
    for (const s of this.streams.values()) s.end();
    this.streams.clear();
  }

  private handle(req: IncomingMessage, res: ServerResponse, body: Buffer) {
    this.seen.push({ method: req.method!, url: req.url!, headers: req.headers, body });
    if (req.headers.authorization !== `Bearer ${TOKEN}`) {
      res.writeHead(401, { 'Content-Type': 'text/plain' }).end('unauthorized');
      return;
    }
    if (req.url === '/events') {
      const id = String(this.nextStream++);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': ping\n\n');
      this.streams.set(id, res);
      this.push(id, { stream: id });
      return;
    }
    const cmd = decodeURIComponent(req.url!.slice('/ipc/'.length));
    const stream = req.headers['x-orbitane-stream'] as string | undefined;
    const call = req.headers['x-orbitane-call'] as string;
    const args = req.headers['content-type'] === 'application/octet-stream' ? body.length : JSON.parse(body.toString() || '{}');
    if (cmd === 'plain') return void res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ plain: args }));
    if (cmd === 'plain-fail') return void res.writeHead(400, { 'Content-Type': 'text/plain' }).end('plain failure');
    if (cmd === 'bytes') return void res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.from([1, 2, 3]));
    res.writeHead(202, { 'Content-Type': 'application/json' }).end(JSON.stringify({ call }));
    setTimeout(() => {
      // The bridge echoes the call id as the text it was sent.
      if (cmd === 'fail') this.push(stream!, { call: String(call), error: `Command ${cmd} failed` });
      else if (cmd === 'progress') {
        this.push(stream!, { channel: args.onProgress, message: 'starting' });
        this.push(stream!, { call: String(call), result: 'done' });
      } else if (cmd !== 'never') this.push(stream!, { call: String(call), result: { cmd, args } });
    }, 5);
  }
}

let fake: FakeBridge | null = null;
const clients: HttpTransport[] = [];
afterEach(async () => {
  for (const c of clients.splice(0)) c.stop();
  await fake?.stop();
  fake = null;
});

async function connect(token = TOKEN, label = 'workbench-abc') {
  fake = await new FakeBridge().start();
  const transport = new HttpTransport({ base: `http://127.0.0.1:${fake.port}`, token, label }, { retryMs: [20, 40] });
  clients.push(transport);
  return { fake, transport, bridge: new Bridge(transport, label) };
}

describe('SseParser', () => {
  it('yields the data of whole events, however the text is cut', () => {
    const text = ': ping\n\ndata: {"a":1}\r\n\r\nevent: x\ndata: two\ndata: lines\n\ndata:{"b":2}\n\n';
    for (const step of [1, 3, text.length]) {
      const got: string[] = [];
      const p = new SseParser((d) => got.push(d));
      for (let i = 0; i < text.length; i += step) p.push(text.slice(i, i + step));
      expect(got).toEqual(['{"a":1}', 'two\nlines', '{"b":2}']);
    }
  });
});

describe('HttpTransport', () => {
  it('sends the token, the window and the call on every request, and gets answers over the stream', async () => {
    const { fake, bridge } = await connect();
    const answers = await Promise.all(Array.from({ length: 30 }, (_, i) => bridge.invoke('echo', { i, text: 'a\u0000b' })));
    expect(answers.map((a) => (a as { args: { i: number } }).args.i)).toEqual(Array.from({ length: 30 }, (_, i) => i));
    expect((answers[0] as { args: { text: string } }).args.text).toBe('a\u0000b');
    const posts = fake.seen.filter((s) => s.method === 'POST');
    expect(posts).toHaveLength(30);
    for (const p of posts) {
      expect(p.headers['x-orbitane-window']).toBe('workbench-abc');
      expect(p.headers['x-orbitane-stream']).toBe('1');
      expect(p.headers['content-type']).toBe('application/json');
    }
    expect(new Set(posts.map((p) => p.headers['x-orbitane-call'])).size).toBe(30);
    expect(fake.seen.find((s) => s.url === '/events')!.headers['x-orbitane-window']).toBe('workbench-abc');
  });

  it('encodes plug-in command names, carries channels and bytes, and takes answers given in the POST', async () => {
    const { fake, bridge } = await connect();
    await bridge.invoke('plugin:event|listen', { event: 'x', handler: 1 });
    expect(fake.seen.at(-1)!.url).toBe('/ipc/plugin%3Aevent%7Clisten');

    const progress: unknown[] = [];
    const ch = new Channel(bridge, (m) => progress.push(m));
    expect(await bridge.invoke('progress', { onProgress: ch })).toBe('done');
    expect(progress).toEqual(['starting']);

    expect(await bridge.invoke('plain', { a: 1 })).toEqual({ plain: { a: 1 } });
    await expect(bridge.invoke('plain-fail')).rejects.toBe('plain failure');
    await expect(bridge.invoke('fail')).rejects.toBe('Command fail failed');
    const bytes = (await bridge.invoke('bytes', new Uint8Array([9, 9]))) as ArrayBuffer;
    expect([...new Uint8Array(bytes)]).toEqual([1, 2, 3]);
    expect(fake.seen.at(-1)!.headers['content-type']).toBe('application/octet-stream');
  });

  it('a wrong token fails every call with the refusal, without retrying', async () => {
    const { fake, bridge } = await connect('wrong');
    await expect(bridge.invoke('echo')).rejects.toBe('unauthorized');
    await expect(bridge.invoke('echo')).rejects.toBe('unauthorized');
    await new Promise((r) => setTimeout(r, 100));
    expect(fake.seen.filter((s) => s.url === '/events')).toHaveLength(1);
    expect(fake.seen.filter((s) => s.method === 'POST')).toHaveLength(0);
  });

  it('calls fail while the bridge cannot be reached, and go through once it can', async () => {
    const probe = await new FakeBridge().start();
    const port = probe.port;
    await probe.stop();
    const transport = new HttpTransport({ base: `http://127.0.0.1:${port}`, token: TOKEN, label: 'main' }, { retryMs: [20, 40] });
    clients.push(transport);
    const bridge = new Bridge(transport, 'main');
    await expect(bridge.invoke('echo')).rejects.toMatch(/event stream broke/);
    fake = new FakeBridge();
    await new Promise<void>((r) => fake!.server.listen(port, '127.0.0.1', r));
    await new Promise((r) => setTimeout(r, 100));
    expect(((await bridge.invoke('echo', { n: 2 })) as { args: { n: number } }).args.n).toBe(2);
  });

  it('a broken stream fails the calls waiting on it and is opened again', async () => {
    const { fake, bridge } = await connect();
    const lost = bridge.invoke('never');
    // The stream breaks only once the call is in the bridge's hands (a loaded machine can take long).
    while (!fake.seen.some((s) => s.url === '/ipc/never')) await new Promise((r) => setTimeout(r, 10));
    fake.endStreams();
    await expect(lost).rejects.toMatch(/event stream/);
    const again = (await bridge.invoke('echo', { n: 1 })) as { args: { n: number } };
    expect(again.args.n).toBe(1);
    expect(fake.seen.filter((s) => s.url === '/events')).toHaveLength(2);
    expect(fake.seen.at(-1)!.headers['x-orbitane-stream']).toBe('2');
  });
});

describe('addressFromLocation', () => {
  it('takes the token and the window label from the page address', () => {
    expect(addressFromLocation({ origin: 'http://127.0.0.1:1420', search: '?token=t1&window=workbench-12345678&flowId=f' })).toEqual({
      base: 'http://127.0.0.1:1420',
      token: 't1',
      label: 'workbench-12345678',
    });
    expect(addressFromLocation({ origin: 'http://h:1', search: '' })).toEqual({ base: 'http://h:1', token: '', label: 'main' });
  });
});
