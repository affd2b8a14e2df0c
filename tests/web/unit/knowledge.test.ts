// The knowledge client over a real SQLite user database (in memory) and a loopback /health
// server: chunking, keyword retrieval, knowledge-base records with their workers, time limit,
// keys and deletion, and e-book ingestion shared between callers.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chunkText, createKnowledgeBases, EpubIngestionService, INDEX_TIMEOUT_TEXT, KnowledgeGraphService, remoteKeyName, testRemoteConnection, type BookChapter, type HttpGet } from '../../../web/ai/knowledge';
import { keywordsOf, likePattern, score } from '../../../web/ai/knowledge/keyword_search';
import { parseSummaries } from '../../../web/ai/knowledge/epub_ingestion';
import { memorySecrets } from '../../../web/storage/credentials';
import { memoryDatabase, type MemoryDatabase } from './support/sqljs';

const quiet = { info() {}, warn() {}, error() {} };
let counter = 0;
const uuid = () => `00000000-0000-0000-0000-${String(++counter).padStart(12, '0')}`;

interface Harness {
  db: MemoryDatabase;
  calls: { cmd: string; args: Record<string, unknown> }[];
  store: KnowledgeGraphService;
  texts: Map<string, string | Error | (() => Promise<string>)>;
}

async function harness(fs: ConstructorParameters<typeof KnowledgeGraphService>[0]['fs'] = { stat: async () => ({ isDirectory: false }), readDir: async () => [] }): Promise<Harness> {
  const db = await memoryDatabase();
  const calls: Harness['calls'] = [];
  const texts: Harness['texts'] = new Map();
  const store = new KnowledgeGraphService({
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (cmd === 'init_chat_dir') return `/data/${args.isProject ? 'chats' : 'kb'}/${args.sessionId}/session.db`;
      if (cmd === 'get_chat_kb_dir') return `/data/kb/${args.sessionId}/vectors`;
      if (cmd === 'plugin_kb_ingest_text') return [{ id: uuid(), content: String(args.content), metadata: { source_file: args.filename } }];
      return null;
    },
    userDb: async () => db,
    sessionDb: async () => db,
    dataRoot: () => '/data',
    extract: async (path) => {
      const t = texts.get(path);
      if (t instanceof Error) throw t;
      if (typeof t === 'function') return t();
      return t ?? '';
    },
    fs,
    joinPath: (a, b) => a + '/' + b,
    log: quiet,
    uuid,
    segment: null,
  });
  return { db, calls, store, texts };
}

async function addChunks(h: Harness, id: string, rows: [string, string][]) {
  for (const [content, source] of rows)
    await h.db.execute('INSERT INTO document_chunks (id, project_id, file_path, content, metadata) VALUES ($1, $2, $3, $4, $5)', [uuid(), id, source, content, JSON.stringify({ source_file: source })]);
}

describe('chunking', () => {
  it('cuts windows of 2,000 characters every 1,500, dropping blank ones', () => {
    const starts = (t: string) => chunkText(t, '/d/a.txt', uuid).map((c) => [c.metadata.position, c.metadata.chunk_index, c.content.length]);
    expect(starts('x'.repeat(3_200))).toEqual([[0, 0, 2000], [0, 1, 1700], [1, 2, 200]]);
    expect(starts('x'.repeat(1_000))).toEqual([[0, 0, 1000]]);
    // The blank middle window is left out and the kept ones are numbered without a gap.
    expect(starts('a'.repeat(1_500) + ' '.repeat(3_000) + 'b'.repeat(10))).toEqual([[0, 0, 2000], [1, 1, 1510], [2, 2, 10]]);
    expect(chunkText('y', 'C:\\docs\\b.md', uuid)[0].metadata).toMatchObject({ source_file: 'b.md', filename: 'b.md', source_path: 'C:\\docs\\b.md' });
  });
});

describe('keyword retrieval', () => {
  it('scores the whole query, its words and how early it occurs', () => {
    const content = 'a'.repeat(251) + 'needle' + 'b'.repeat(100);
    expect(score(content, 'needle')).toBe(23);
    expect(score('NEEDLE here', 'needle')).toBe(25);
    expect(score('nothing', 'needle')).toBe(0);
    expect(keywordsOf('报销 流程, a 报销', null)).toEqual(['报销', '流程']);
    expect(likePattern('50%_off\\x')).toBe('%50\\%\\_off\\\\x%');
  });

  it('answers the named source alone, else keyword matches, else the whole query, ranked and cut', async () => {
    const h = await harness();
    await addChunks(h, 'kb_a', [
      ...Array.from({ length: 25 }, (_, i): [string, string] => [`第${i}段 其他内容`, '三体.epub']),
      ['报销流程说明：先填表', 'rules.md'],
      ['请假制度', 'rules.md'],
      ['literal 100% match_here', 'rules.md'],
      ['100X matchYhere', 'rules.md'],
    ]);
    const sources = (t: string) => [...t.matchAll(/\*\*\[源: ([^\]]+)\]\*\*/g)].map((m) => m[1]);
    const book = await h.store.search('三体讲了什么', 'kb_a');
    expect(sources(book)).toEqual(Array(5).fill('三体.epub'));
    expect(h.db.statements.filter((s) => s.includes('LIKE')).length).toBe(0);
    const hit = await h.store.search('报销 流程', 'kb_a');
    expect(hit).toBe('**[源: rules.md]**\n报销流程说明：先填表');
    // % and _ are the characters themselves, not wildcards.
    expect(sources(await h.store.search('100% match_here', 'kb_a'))).toHaveLength(1);
    expect(await h.store.search('   ', 'kb_a')).toBe('');
    expect(await h.store.search('不存在', 'kb_a')).toBe('');
  });

  it('a closed pool is checked and searched once more; other errors give no context', async () => {
    const h = await harness();
    await addChunks(h, 'kb_b', [['hello world', 'a.txt']]);
    let checks = 0;
    (h.store as unknown as { deps: { checkHealth(): Promise<void> } }).deps.checkHealth = async () => void checks++;
    const select = h.db.select.bind(h.db);
    let fail = 1;
    h.db.select = (async (q: string, v?: unknown[]) => {
      if (fail-- > 0) throw new Error('attempted to acquire a connection on a closed pool');
      return select(q, v);
    }) as typeof h.db.select;
    expect(await h.store.search('hello', 'kb_b')).toContain('hello world');
    expect(checks).toBe(1);
    fail = 1;
    h.db.select = (async () => {
      throw new Error('no such table');
    }) as typeof h.db.select;
    expect(await h.store.search('hello', 'kb_b')).toBe('');
  });

  it('a folder is walked below, hidden entries and node_modules left out, a file that fails skipped', async () => {
    const tree: Record<string, { name: string; isDirectory?: boolean }[]> = {
      '/docs': [{ name: 'a.md' }, { name: '.git', isDirectory: true }, { name: 'node_modules', isDirectory: true }, { name: 'sub', isDirectory: true }, { name: 'bad.pdf' }],
      '/docs/sub': [{ name: 'b.txt' }, { name: '.hidden.txt' }],
    };
    const h = await harness({ stat: async (p) => ({ isDirectory: p in tree }), readDir: async (p) => tree[p] ?? [] });
    h.texts.set('/docs/a.md', 'alpha');
    h.texts.set('/docs/sub/b.txt', 'beta');
    h.texts.set('/docs/bad.pdf', new Error('broken'));
    const seen: string[] = [];
    expect(await h.store.ingest('/docs', 'chat-9', (f) => seen.push(f))).toBe(2);
    expect(seen).toEqual(['a.md', 'b.txt', 'bad.pdf']);
    expect((await h.db.select<{ file_path: string }[]>('SELECT file_path FROM document_chunks ORDER BY file_path')).map((r) => r.file_path)).toEqual(['/docs/a.md', '/docs/sub/b.txt']);
  });

  it('prepares an id once for concurrent callers, with the project flag from its prefix', async () => {
    const h = await harness();
    await Promise.all([h.store.ensureInitialized('kb_c'), h.store.ensureInitialized('kb_c'), h.store.ensureInitialized('chat-1')]);
    const inits = h.calls.filter((c) => c.cmd === 'init_chat_dir').map((c) => [c.args.sessionId, c.args.isProject]);
    expect(inits).toEqual([['kb_c', false], ['chat-1', true]]);
    expect(h.calls.filter((c) => c.cmd === 'plugin_kb_init_project').map((c) => c.args)).toContainEqual({ projectId: 'kb_c', kbDir: '/data/kb/kb_c/vectors' });
  });
});

describe('knowledge-base records', () => {
  function bases(h: Harness, extra: Partial<Parameters<typeof createKnowledgeBases>[0]> = {}) {
    const secrets = memorySecrets();
    const removed: string[] = [];
    const kb = createKnowledgeBases({
      store: h.store,
      userDb: () => h.db,
      assets: {
        save: async (a) => {
          await h.db.execute(`INSERT INTO assets (id, type, name, path, metadata) VALUES ($1, 'kb', $2, $3, $4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, metadata = excluded.metadata`, [a.id, a.name, a.path, JSON.stringify(a.metadata)]);
        },
        remove: async (id) => void (await h.db.execute('DELETE FROM assets WHERE id = $1', [id])),
        refresh: async () => {},
      },
      deleteChat: async () => {},
      secrets,
      userId: () => 'u1',
      http: async () => ({ ok: true, status: 200, text: 'ok' }),
      fileSize: async () => 1024 * 1024,
      invoke: async (cmd, args = {}) => void h.calls.push({ cmd, args: args as Record<string, unknown> }),
      dataRoot: () => '/data',
      exists: async () => true,
      removeTree: async (p) => void removed.push(p),
      joinPath: (a, b) => a + '/' + b,
      log: quiet,
      uuid,
      timings: { testDelayMs: 0, retryMs: 0 },
      ...extra,
    });
    return { kb, secrets, removed };
  }
  const meta = async (h: Harness, id: string) => JSON.parse(String((await h.db.select<{ metadata: string }[]>('SELECT metadata FROM assets WHERE id = $1', [id]))[0].metadata));
  const done = () => {
    let resolve!: (id: string) => void;
    const p = new Promise<string>((r) => (resolve = r));
    return { p, resolve };
  };

  it('indexes with three workers; a file that cannot be read marks the base "error" and the others go on', async () => {
    const h = await harness();
    let running = 0;
    let most = 0;
    const slow = (text: string) => async () => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      return text;
    };
    for (let i = 0; i < 5; i++) h.texts.set(`/in/f${i}.txt`, slow('x'.repeat(3_200)));
    h.texts.set('/in/bad.pdf', new Error('无法解析 PDF 文档: broken'));
    const { kb } = bases(h);
    const progress: string[] = [];
    const end = done();
    const id = await kb.createKnowledgeBase({ name: '资料', files: ['/in/f0.txt', '/in/bad.pdf', '/in/f1.txt', '/in/f2.txt', '/in/f3.txt', '/in/f4.txt'] }, (_id, d, t, f) => progress.push(`${d}/${t} ${f}`), end.resolve);
    expect(id).toMatch(/^kb_[0-9a-f]{4}$/);
    expect((await meta(h, id)).status).toBe('indexing');
    await end.p;
    expect(most).toBe(3);
    const m = await meta(h, id);
    expect(m).toMatchObject({ status: 'error', chunkCount: 15, fileCount: 6, size: 6, kb_type: 'local', isKnowledgeBase: true });
    expect(m.errorMessage).toContain('bad.pdf: 无法提取文件内容: 无法解析 PDF 文档: broken');
    expect(progress.at(-1)).toBe('6/6 完成');
    const [{ n }] = await h.db.select<{ n: number }[]>('SELECT COUNT(*) AS n FROM document_chunks WHERE project_id = $1', [id]);
    expect(n).toBe(15);
    const vectors = h.calls.filter((c) => c.cmd === 'plugin_kb_save_knowledge_batch').flatMap((c) => c.args.chunks as { metadata: string }[]);
    expect(vectors).toHaveLength(15);
    expect(JSON.parse(vectors[0].metadata)).toMatchObject({ source: expect.stringMatching(/^\/in\/f\d\.txt$/), chunk_index: 0 });
    await kb.fetchKnowledgeBases();
    expect(kb.state.knowledgeBases).toMatchObject([{ id, name: '资料', type: 'local', docCount: 15, persistenceType: 'asset', status: 'error' }]);
  });

  it('a run slower than the limit shows the timeout, then "ready" when it ends after all', async () => {
    const h = await harness();
    let release!: () => void;
    h.texts.set('/in/big.txt', () => new Promise((r) => (release = () => r('big text'))));
    const { kb } = bases(h, { timings: { indexMs: 5 } });
    const end = done();
    const id = await kb.createKnowledgeBase({ name: 'big', files: ['/in/big.txt'] }, undefined, end.resolve);
    await expect.poll(async () => (await meta(h, id)).errorMessage).toBe(INDEX_TIMEOUT_TEXT);
    expect((await meta(h, id)).status).toBe('error');
    release();
    await end.p;
    expect(await meta(h, id)).toMatchObject({ status: 'ready', chunkCount: 1 });
  });

  it('a remote base keeps its key in the credential store only, and an older record loses the key it kept', async () => {
    const h = await harness();
    const seen: Record<string, string>[] = [];
    const { kb, secrets } = bases(h, { http: async (_u, headers) => (seen.push(headers), { ok: true, status: 200, text: '' }) });
    const end = done();
    const id = await kb.createKnowledgeBase({ name: 'r', type: 'remote', remoteUrl: 'rag.example:8080', remoteKey: 'sk-SECRET' }, undefined, end.resolve);
    await end.p;
    const rows = await h.db.select<{ metadata: string }[]>('SELECT metadata FROM assets');
    expect(JSON.stringify(rows)).not.toContain('sk-SECRET');
    expect(await secrets.get(remoteKeyName('u1', id))).toBe('sk-SECRET');
    expect(seen[0].Authorization).toBe('Bearer sk-SECRET');
    expect(await meta(h, id)).toMatchObject({ status: 'ready', syncStatus: 'success', syncError: null });
    expect((await meta(h, id)).connectionTestStatus).toBeUndefined();

    await h.db.execute(`INSERT INTO assets (id, type, name, path, metadata) VALUES ('kb_old1', 'kb', 'old', '', $1)`, [JSON.stringify({ kb_type: 'remote', remoteKey: 'sk-OLD' })]);
    await kb.fetchKnowledgeBases();
    expect(JSON.stringify(await h.db.select('SELECT metadata FROM assets'))).not.toContain('sk-OLD');
    expect(await secrets.get(remoteKeyName('u1', 'kb_old1'))).toBe('sk-OLD');
  });

  it('draws a new id again while one exists', async () => {
    const h = await harness();
    await h.db.execute(`INSERT INTO assets (id, type, name, path) VALUES ('kb_0001', 'kb', 'taken', '')`);
    counter = 0;
    const { kb } = bases(h);
    expect(await kb.createKnowledgeBase({ name: 'empty' })).toBe('kb_0002');
  });

  it('deletion removes chunks, record, key and folders; a base never prepared here makes no vector call', async () => {
    const h = await harness();
    h.texts.set('/in/a.txt', 'alpha');
    const { kb, secrets, removed } = bases(h);
    const end = done();
    const id = await kb.createKnowledgeBase({ name: 'a', files: ['/in/a.txt'] }, undefined, end.resolve);
    await end.p;
    await secrets.set(remoteKeyName('u1', id), 'k');
    await kb.deleteKnowledgeBase(id);
    expect(h.calls.filter((c) => c.cmd === 'plugin_kb_delete_by_project').map((c) => c.args)).toEqual([{ projectId: id, dbPath: `/data/kb/${id}/session.db` }]);
    expect(h.calls.filter((c) => c.cmd === 'delete_chat_dir').map((c) => c.args)).toEqual([{ sessionId: id, isProject: false, customRoot: '/data' }]);
    expect(removed).toEqual([`/data/kb/${id}`]);
    expect(await h.db.select('SELECT id FROM document_chunks')).toEqual([]);
    expect(await h.db.select('SELECT id FROM assets')).toEqual([]);
    expect(await secrets.get(remoteKeyName('u1', id))).toBeNull();

    const other = await harness();
    await other.db.execute(`INSERT INTO assets (id, type, name, path, metadata) VALUES ('kb_zzzz', 'kb', 'z', '', '{}')`);
    await bases(other).kb.deleteKnowledgeBase('kb_zzzz');
    expect(other.calls.map((c) => c.cmd)).toEqual(['delete_chat_dir']);
  });

  it('an update indexes only the new files and adds their chunks to the count', async () => {
    const h = await harness();
    h.texts.set('/in/a.txt', 'alpha');
    h.texts.set('/in/b.txt', 'x'.repeat(3_200));
    const { kb } = bases(h);
    let end = done();
    const id = await kb.createKnowledgeBase({ name: 'a', files: ['/in/a.txt'] }, undefined, end.resolve);
    await end.p;
    end = done();
    await kb.updateKnowledgeBase(id, { name: 'a2', files: ['/in/a.txt', '/in/b.txt'] }, 'asset', undefined, end.resolve);
    expect((await meta(h, id)).status).toBe('indexing');
    await end.p;
    expect(await meta(h, id)).toMatchObject({ name: 'a2', status: 'ready', chunkCount: 4, fileCount: 2 });
    expect(h.calls.filter((c) => c.cmd === 'init_chat_dir')).toHaveLength(1);
  });
});

describe('remote connection test', () => {
  let server: Server;
  let base = '';
  let hits = 0;
  beforeAll(async () => {
    server = createServer((req, res) => {
      hits++;
      if (req.url !== '/v1/health') return void res.writeHead(404).end('no');
      if (req.headers.authorization !== 'Bearer good') return void res.writeHead(401).end('bad token');
      res.writeHead(200).end('{"ok":true}');
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));
  const get: HttpGet = async (url, headers, timeoutMs) => {
    const r = await fetch(url, { headers, signal: AbortSignal.timeout(timeoutMs) });
    return { ok: r.ok, status: r.status, text: await r.text() };
  };
  const fast = { timeoutMs: 2_000, retryMs: 0 };

  it('reaches /health with the bearer key, retries three times and reports the last failure', async () => {
    expect(await testRemoteConnection(get, base, 'good', 3, fast)).toMatchObject({ success: true });
    hits = 0;
    expect(await testRemoteConnection(get, base + '/health', 'wrong', 3, fast)).toEqual({ success: false, responseTime: null, error: '连接失败: HTTP 401: bad token' });
    expect(hits).toBe(3);
    expect(await testRemoteConnection(get, 'http://[bad', null, 1, fast)).toMatchObject({ error: '连接失败: 无效的 URL 格式' });
  });
});

describe('e-book ingestion', () => {
  const chapters = (): BookChapter[] => [
    { id: 'ch1', title: '第一章', order: 1, chunks: [{ index: 1, type: 'heading-2', depth: 2, text: '起', html: '<h2>起</h2>' }, { index: 2, type: 'paragraph', depth: 0, text: '正文一', html: '<p>正文一</p>' }] },
    { id: 'ch2', title: '第二章', order: 2, chunks: [{ index: 1, type: 'paragraph', depth: 0, text: '正文二', html: '<p>正文二</p>' }] },
  ];

  it('two runs on one book at once make one base, with vectors, chapters and summarised chunks', async () => {
    const db = await memoryDatabase();
    const created: string[] = [];
    const vectors: unknown[][] = [];
    const epub = new EpubIngestionService({
      invoke: async (cmd, args) => void (cmd === 'plugin_kb_save_knowledge_batch' && vectors.push(args!.chunks as unknown[])),
      createKbAsset: async ({ name }) => (created.push(name), 'kb_book'),
      prepare: async () => {},
      userDb: async () => db,
      readChapters: async () => chapters(),
      joinPath: (a, b) => a + '/' + b,
      chat: async () => '```json\n["第一节的核心观点是开端与铺垫。"]\n```',
      log: quiet,
      uuid,
    });
    const args = { filePath: 'C:\\Books\\Story.EPUB', flowId: 'f', nodeId: 'n' };
    const [a, b] = await Promise.all([epub.ingest(args), epub.ingest({ ...args, filePath: 'c:/books/story.epub' })]);
    expect(a).toEqual({ kbId: 'kb_book', assetId: 'kb_book', chapterCount: 2, chunkCount: 3, imageCount: 0 });
    expect(b).toBe(a);
    expect(created).toEqual(['Story.EPUB'.replace(/\.epub$/i, '')]);
    expect(vectors.flat()).toHaveLength(3);
    const rows = await db.select<{ content: string; metadata: string }[]>('SELECT content, metadata FROM document_chunks ORDER BY content');
    expect(rows.map((r) => r.content)).toContain('[本文档来自于：Story - 第一章]\n起');
    expect(rows.map((r) => JSON.parse(r.metadata).section_summary).filter(Boolean)).toEqual(['第一节的核心观点是开端与铺垫。']);
    expect(await db.select('SELECT chapter_title FROM kb_chapters ORDER BY chapter_order')).toEqual([{ chapter_title: '第一章' }, { chapter_title: '第二章' }]);
  });

  it('reads summaries from JSON or from numbered lines', () => {
    expect(parseSummaries('["a summary"]')).toEqual(['a summary']);
    expect(parseSummaries('1. 第一节讲了开端\n2、第二节讲了发展\nok')).toEqual(['第一节讲了开端', '第二节讲了发展']);
  });
});
