// The knowledge client and the chat store over SQLite in memory: keyword search over 10,000
// chunks against the raw LIKE query it runs, three indexing workers against one on 30 files whose
// reading waits (as parsing a document does), and messages written through the chat store's
// queue against sequential inserts. Node only, no program.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web knowledge
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { createKnowledgeBases, KnowledgeGraphService } from '../../web/ai/knowledge';
import { defineAiChatStore } from '../../web/assistant/chat/chat_store';
import { AiChatService } from '../../web/storage/chat/ai_chat_service';
import { memorySecrets } from '../../web/storage/credentials';
import { memoryDatabase } from '../../tests/web/unit/support/sqljs';
import { median } from './ready_mark';

const quiet = { info() {}, warn() {}, error() {} };
let n = 0;
const uuid = () => 'id-' + ++n;

async function store(readMs = 0) {
  const db = await memoryDatabase();
  const service = new KnowledgeGraphService({
    invoke: async (cmd, args = {}) => (cmd === 'init_chat_dir' ? `/d/${args.sessionId}.db` : null),
    userDb: async () => db,
    sessionDb: async () => db,
    dataRoot: () => '/d',
    extract: async (p) => (readMs && (await new Promise((r) => setTimeout(r, readMs))), `文件 ${p} 的正文 `.repeat(200)),
    fs: { stat: async () => null, readDir: async () => [] },
    joinPath: (a, b) => a + '/' + b,
    log: quiet,
    uuid,
    segment: null,
  });
  return { db, service };
}

async function timed(f: () => Promise<unknown>, runs = 7): Promise<number> {
  await f();
  const out: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    await f();
    out.push(performance.now() - t);
  }
  return median(out);
}

describe('knowledge client', () => {
  it('keyword search over 10,000 chunks against the raw LIKE query', { timeout: 120_000 }, async () => {
    const { db, service } = await store();
    await db.execute('BEGIN');
    for (let i = 0; i < 10_000; i++)
      await db.execute('INSERT INTO document_chunks (id, project_id, file_path, content, metadata) VALUES ($1, $2, $3, $4, $5)', [
        'c' + i, 'kb_b', 'doc.txt', `第${i}段：常规内容 ${i % 97 === 0 ? '报销流程说明' : '其他事项'} `.repeat(20), JSON.stringify({ source_file: `doc${i % 50}.txt` }),
      ]);
    await db.execute('COMMIT');
    const search = () => service.search('报销 流程', 'kb_b');
    expect(await search()).toContain('报销流程');
    const raw = () => db.select(`SELECT id, content, metadata FROM document_chunks WHERE project_id = $1 AND (content LIKE $2 ESCAPE '\\' OR metadata LIKE $2 ESCAPE '\\' OR content LIKE $3 ESCAPE '\\' OR metadata LIKE $3 ESCAPE '\\') LIMIT 20`, ['kb_b', '%报销%', '%流程%']);
    const a = await timed(search);
    const b = await timed(raw);
    console.log(`search over 10,000 chunks ${a.toFixed(2)} ms, raw LIKE ${b.toFixed(2)} ms, ratio ${(a / b).toFixed(2)}x (median of 7)`);
  });

  it('three indexing workers against one on 30 files', { timeout: 120_000 }, async () => {
    const run = async (workers: number) => {
      const { db, service } = await store(20);
      const kb = createKnowledgeBases({
        store: service,
        userDb: () => db,
        assets: { save: async (a) => void (await db.execute(`INSERT INTO assets (id, type, name, path, metadata) VALUES ($1, 'kb', $2, '', $3)`, [a.id, a.name, JSON.stringify(a.metadata)])), remove: async () => {}, refresh: async () => {} },
        deleteChat: async () => {},
        secrets: memorySecrets(),
        userId: () => 'u',
        http: async () => ({ ok: true, status: 200, text: '' }),
        fileSize: async () => 0,
        invoke: async () => null,
        dataRoot: () => '/d',
        exists: async () => false,
        removeTree: async () => {},
        joinPath: (a, b) => a + '/' + b,
        log: quiet,
        uuid,
      });
      const files = Array.from({ length: 30 }, (_, i) => `/in/f${i}.txt`);
      const t = performance.now();
      // One worker: the files one after the other through the same store.
      if (workers === 1) {
        for (const f of files) await service.ingestFile(f, 'kb_one', { isProject: false, vectors: true });
      } else await new Promise<void>((r) => void kb.createKnowledgeBase({ name: 'b', files }, undefined, () => r()));
      return performance.now() - t;
    };
    const one = median([await run(1), await run(1), await run(1)]);
    const three = median([await run(3), await run(3), await run(3)]);
    console.log(`30 files: 3 workers ${three.toFixed(0)} ms, 1 worker ${one.toFixed(0)} ms, ratio ${(three / one).toFixed(2)}x (median of 3)`);
  });

  it('messages through the chat store queue against sequential inserts', { timeout: 120_000 }, async () => {
    const user = await memoryDatabase();
    const session = await memoryDatabase({ migrate: false });
    const repo = new AiChatService({ invoke: async () => '/d/s.db', getDB: async () => user, resetDB: async () => {}, open: async () => session, userDataPath: () => '/d', log: quiet });
    await repo.createChat({ id: 'c' });
    // The queue is kept in local storage after every change, as in a window.
    const kept = new Map<string, string>();
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v), removeItem: (k: string) => void kept.delete(k) } as unknown as Storage;
    setActivePinia(createPinia());
    const s = defineAiChatStore({ repo, dbStatus: () => 'connected', knowledge: { ensureInitialized: async () => {}, ingestText: async () => 0, ingestFile: async () => 0, deleteProjectIndices: async () => {} }, invoke: async () => null, userDataPath: () => '/d', storage: () => storage, fileType: () => 'file', log: quiet })();
    await s.init();
    const queued = async () => {
      for (let i = 0; i < 200; i++) s.persistMessage('c', { role: 'user', content: 'm' + i });
      await s.flushWrites();
    };
    const direct = async () => {
      for (let i = 0; i < 200; i++) await repo.addMessage({ chat_id: 'c', role: 'user', content: 'm' + i }, false);
    };
    const a = await timed(queued, 5);
    const b = await timed(direct, 5);
    console.log(`200 messages: queue ${a.toFixed(1)} ms, sequential addMessage ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}x (median of 5)`);
  });
});
