// The mini-app SDK object against a fake gateway on loopback: the key fetch that every call waits
// for, the book contents and chapter blocks, the chat stream read across awkward cuts, its
// failures, and the addresses it makes of local paths.
import { createServer, type AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { app as appScript, components as componentsScript } from 'virtual:orbitane-sdk';
import { OrbitaneApp } from '../../../web/shell/applet/sdk/orbitane_app';
import { cutAt, FakeProvider, sseAnswer, sseDelta, streamed } from '../support/fake_provider';

let gw: FakeProvider;
beforeAll(async () => {
  gw = await FakeProvider.start();
});
afterAll(() => gw.stop());
afterEach(() => {
  gw.reset();
  vi.restoreAllMocks();
});

const app = (extra: Record<string, unknown> = {}) => new OrbitaneApp({ ragBase: gw.url('/'), kbProjectId: 'kb_p1', ...extra });

function chat(a: OrbitaneApp, messages = [{ role: 'user', content: '你好' }]) {
  return new Promise<{ text: string; chunks: string[]; error: Error | null; done: number }>((resolve) => {
    const chunks: string[] = [];
    let done = 0;
    void a.streamChatMessage(
      messages,
      (t) => chunks.push(t),
      () => {
        done++;
        resolve({ text: chunks.join(''), chunks, error: null, done });
      },
      (e) => resolve({ text: chunks.join(''), chunks, error: e, done }),
    );
  });
}

describe('gateway calls', () => {
  it('fetches the key first and every call waits for it; the chat carries it', async () => {
    gw.script('GET', '/api/get_machine_code', { steps: [{ pause: 80 }, { send: '{"machine_code":"mk-1","status":"ok"}' }], headers: { 'Content-Type': 'application/json' } });
    gw.script('POST', '/api/kb/book_toc', { body: { book: { id: 'b1', title: '书', author: '某人', metadata: '{}' }, chapters: [{ id: 'c1', title: '第一章', order: 1, summary: null }] } });
    gw.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['好']) }]));
    const a = app();
    const [toc, answer] = await Promise.all([a.loadBookToc(), chat(a)]);
    expect(toc).toEqual({ book: { id: 'b1', title: '书', author: '某人', metadata: '{}' }, chapters: [{ id: 'c1', title: '第一章', order: 1, summary: null }] });
    expect(answer.text).toBe('好');
    expect(gw.requests.map((r) => r.path)[0]).toBe('/api/get_machine_code');
    const toc_req = gw.seen('/api/kb/book_toc')[0];
    const chat_req = gw.seen('/v1/chat/completions')[0];
    const key_req = gw.seen('/api/get_machine_code')[0];
    expect(Math.min(toc_req.at, chat_req.at)).toBeGreaterThan(key_req.at + 50);
    expect(toc_req.json).toEqual({ project_id: 'kb_p1' });
    expect(chat_req.headers.authorization).toBe('Bearer mk-1');
    expect(chat_req.json).toEqual({ model: 'orbitane', messages: [{ role: 'user', content: '你好' }], stream: true, temperature: 0.7 });
  });

  it('a given key is used without asking; a failed key fetch leaves it empty', async () => {
    gw.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['x']) }]));
    await chat(app({ apiKey: 'given' }));
    expect(gw.seen('/api/get_machine_code')).toEqual([]);
    expect(gw.seen('/v1/chat/completions')[0].headers.authorization).toBe('Bearer given');

    gw.script('GET', '/api/get_machine_code', { status: 403, body: 'Forbidden' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const r = await chat(app());
    expect(r.text).toBe('x');
    expect(gw.seen('/v1/chat/completions')[1].headers.authorization).toMatch(/^Bearer ?$/);
    expect(String(warn.mock.calls[0])).toContain('[Orbitane SDK]');
  });

  it('contents: a project is required, a failed answer rejects with its status, odd fields are emptied', async () => {
    gw.script('GET', '/api/get_machine_code', { body: { machine_code: 'k' } });
    await expect(app({ kbProjectId: '' }).loadBookToc()).rejects.toThrow('kbProjectId is required');
    expect(gw.seen('/api/kb/book_toc')).toEqual([]);

    gw.script('POST', '/api/kb/book_toc', { status: 500, body: 'SQL 任务失败' });
    await expect(app().loadBookToc()).rejects.toThrow('HTTP 500');

    // A hostile or broken answer: nested objects where texts belong, non-objects in the list.
    let deep: unknown = { title: 'leaf' };
    for (let i = 0; i < 2000; i++) deep = { children: [deep] };
    gw.script('POST', '/api/kb/book_toc', { body: { book: { id: 1, title: { t: 'x' }, author: null }, chapters: [deep, 'junk', null, { id: 'c2', title: ['a'], order: '3', summary: 5 }] } });
    expect(await app().loadBookToc()).toEqual({
      book: { id: '1', title: '', author: '', metadata: '' },
      chapters: [
        { id: '', title: '', order: 0, summary: null },
        { id: 'c2', title: '', order: 0, summary: null },
      ],
    });
  });

  it('chapter blocks: the sequential reading of the chapter, in the gateway\'s order', async () => {
    gw.script('GET', '/api/get_machine_code', { body: { machine_code: 'k' } });
    gw.script('POST', '/api/rag/document_sequential', { body: { results: [{ text: '甲', score: 1, metadata: '{"chunk_index":1}' }, { text: '乙', score: 1 }, 7] } });
    const blocks = await app().loadChapterBlocks('第一章', 'c1');
    expect(blocks).toEqual([{ text: '甲', score: 1, metadata: '{"chunk_index":1}' }, { text: '乙', score: 1 }]);
    expect(gw.seen('/api/rag/document_sequential')[0].json).toEqual({ query: '第一章', project_id: 'kb_p1', top_k: 9999, chapter_id: 'c1' });
    await app().loadChapterBlocks('第二章');
    expect(gw.seen('/api/rag/document_sequential')[1].json).toEqual({ query: '第二章', project_id: 'kb_p1', top_k: 9999 });
  });
});

describe('the chat stream', () => {
  const body =
    sseDelta('你好') +
    'data: {"chunk":"，世界"}\r\n\r\n' +
    ': a comment\n' +
    'data: not json\n' +
    'data:\n' +
    'event: ping\n' +
    '   data: {"choices":[{"delta":{}}]}\n' +
    'data: {"error":"额度不足"}\n\n' +
    'data: {"error":{"code":429}}\n\n' +
    'data: [DONE]\n\n' +
    'data: {"chunk":"尾"}'; // no line end: read at the end of the body
  const expected = '你好，世界\n⚠️ 错误: 额度不足\n⚠️ 错误: {"code":429}尾';

  it.each([
    ['in one piece', []],
    ['cut inside characters and line ends', [1, 7, 8, 9, 30, 31, 60, 61, 62, 100, 101]],
    ['byte by byte', Array.from({ length: new TextEncoder().encode(body).length }, (_, i) => i)],
  ])('reads every text piece %s and ends once', async (_n, cuts) => {
    gw.script('POST', '/v1/chat/completions', streamed(cutAt(body, cuts as number[])));
    const r = await chat(app({ apiKey: 'k' }));
    expect(r.error).toBeNull();
    expect(r.text).toBe(expected);
    expect(r.done).toBe(1);
  });

  it('carries NUL and a 4 MB answer in many pieces unchanged', async () => {
    const huge = 'a\u0000b'.repeat(1_400_000);
    const line = sseDelta(huge);
    const cuts = Array.from({ length: 400 }, (_, i) => Math.floor((i * line.length) / 400));
    gw.script('POST', '/v1/chat/completions', streamed([...cutAt(line, cuts), { send: 'data: [DONE]\n\n' }]));
    const r = await chat(app({ apiKey: 'k' }));
    expect(r.error).toBeNull();
    expect(r.text.length).toBe(huge.length);
    expect(r.text === huge).toBe(true);
  });

  it.each([
    ['a refused key', () => gw.script('POST', '/v1/chat/completions', { status: 401 }), 'HTTP 401'],
    ['a dropped connection', () => gw.script('POST', '/v1/chat/completions', streamed([{ send: sseDelta('半') }, { drop: true }])), ''],
  ])('%s reaches onError and never onDone', async (_n, setUp, message) => {
    setUp();
    const r = await chat(app({ apiKey: 'k' }));
    expect(r.error).toBeInstanceOf(Error);
    if (message) expect(r.error!.message).toBe(message);
    expect(r.done).toBe(0);
  });

  it('no gateway: onError; a callback that throws: onError', async () => {
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((r) => closed.close(r));
    const down = await chat(new OrbitaneApp({ ragBase: `http://127.0.0.1:${port}`, apiKey: 'k' }));
    expect(down.error).toBeInstanceOf(Error);
    gw.script('POST', '/v1/chat/completions', streamed([{ send: sseAnswer(['x']) }]));
    const errors: Error[] = [];
    let done = 0;
    await app({ apiKey: 'k' }).streamChatMessage(
      [],
      () => {
        throw new Error('page fault');
      },
      () => done++,
      (e) => errors.push(e),
    );
    expect([errors.map((e) => e.message), done]).toEqual([['page fault'], 0]);
  });
});

describe('convertLocalPath', () => {
  const g = globalThis as unknown as Record<string, unknown>;
  afterEach(() => {
    delete g.__ORBITANE__;
    delete g.location;
  });

  it.each([
    ['', {}, ''],
    ['data:image/png;base64,AA', {}, 'data:image/png;base64,AA'],
    ['https://x.test/a.png', { shell: true }, 'https://x.test/a.png'],
    ['http://x.test/a.png', {}, 'http://x.test/a.png'],
    ['/home/u/a b.png', { shell: true }, 'conv:/home/u/a b.png'],
    ['/home/u/a b.png', { at: 'http://asset.localhost' }, 'http://asset.localhost/%2Fhome%2Fu%2Fa%20b.png'],
    ['/home/u/a.png', { at: 'asset://localhost' }, 'asset://localhost/%2Fhome%2Fu%2Fa.png'],
    ['/home/u/a.png', {}, 'file:///home/u/a.png'],
    ['C:\\Users\\u\\a.png', {}, 'file:///C:/Users/u/a.png'],
  ])('%s %o → %s', (path, where: { shell?: boolean; at?: string }, url) => {
    if (where.shell) g.__ORBITANE__ = { core: { convertFileSrc: (p: string) => 'conv:' + p } };
    if (where.at) {
      const u = new URL(where.at + '/x.html');
      g.location = { protocol: u.protocol, host: u.host };
    }
    expect(new OrbitaneApp({ apiKey: 'k' }).convertLocalPath(path)).toBe(url);
  });
});

describe('the built scripts', () => {
  it('are classic scripts that publish the SDK class and define the chat bar only where elements exist', () => {
    const g = globalThis as unknown as { OrbitaneApp?: typeof OrbitaneApp };
    expect(appScript).not.toMatch(/\bimport\b|\bexport\b/);
    new Function(appScript)();
    expect(typeof g.OrbitaneApp?.prototype.streamChatMessage).toBe('function');
    delete g.OrbitaneApp;
    expect(() => new Function(componentsScript)()).not.toThrow();
  });
});
