// The knowledge store of chats, projects and knowledge bases: each id's backend store prepared
// once, files, folders and texts cut into chunks and written to its `document_chunks`, and the
// keyword retrieval the assistant and the flows read.
import { chunkText } from './chunking';
import { saveGraphBatch } from './graph_batch';
import { candidates, formatPassages, keywordsOf } from './keyword_search';
import { errorText, fileNameOf, isKnowledgeBaseId, type ChunkNodeMapping, type GraphEdgeInput, type GraphNodeInput, type Invoke, type KnowledgeChunk, type KnowledgeLog, type SqlDatabase } from './types';

const TAG = 'KG';
const BATCH = 10;

export interface KnowledgeStoreDeps {
  invoke: Invoke;
  // The user database, where knowledge bases keep their chunks.
  userDb(): Promise<SqlDatabase>;
  // A chat's or project's own database, opened from the path the backend gave.
  sessionDb(path: string): Promise<SqlDatabase>;
  dataRoot(): string | null;
  // A file's text by its extension (documents parsed, pictures read by OCR).
  extract(path: string): Promise<string>;
  fs: { stat(p: string): Promise<{ isDirectory?: boolean } | null>; readDir(p: string): Promise<{ name: string; isDirectory?: boolean }[]> };
  joinPath(a: string, b: string): string;
  // The chat repository's health check, run before a search is tried again.
  checkHealth?(): Promise<unknown>;
  segment?: ((q: string) => string[]) | null;
  log: KnowledgeLog;
  uuid?(): string;
}

export interface KnowledgeBaseRow {
  id: string;
  name: string | null;
  doc_count: number;
  type: string;
  metadata: unknown;
}

interface Prepared {
  dbPath: string;
  isProject: boolean;
}

export class KnowledgeGraphService {
  private readonly prepared = new Map<string, Prepared>();
  private readonly preparing = new Map<string, Promise<Prepared>>();
  private readonly uuid: () => string;

  constructor(private readonly deps: KnowledgeStoreDeps) {
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  }

  private root() {
    return this.deps.dataRoot() || null;
  }

  async ensureInitialized(id: string, isProject?: boolean): Promise<void> {
    await this.prepare(id, isProject);
  }

  private prepare(id: string, isProject?: boolean): Promise<Prepared> {
    const done = this.prepared.get(id);
    if (done) return Promise.resolve(done);
    let running = this.preparing.get(id);
    if (!running) {
      const project = isProject ?? !isKnowledgeBaseId(id);
      running = (async () => {
        const args = { sessionId: id, isProject: project, customRoot: this.root() };
        const dbPath = String(await this.deps.invoke('init_chat_dir', args));
        const kbDir = String(await this.deps.invoke('get_chat_kb_dir', args));
        await this.deps.invoke('plugin_kb_init_project', { projectId: id, kbDir });
        await this.deps.invoke('plugin_kb_init_model', { projectId: id, modelName: '' });
        const p = { dbPath, isProject: project };
        this.prepared.set(id, p);
        return p;
      })().finally(() => this.preparing.delete(id));
      this.preparing.set(id, running);
    }
    return running;
  }

  private async dbOf(id: string, isProject?: boolean): Promise<SqlDatabase> {
    const p = await this.prepare(id, isProject);
    return p.isProject ? this.deps.sessionDb(p.dbPath) : this.deps.userDb();
  }

  // A file, or every file below a folder (hidden entries and node_modules left out; a file that
  // fails is skipped). The number of chunks saved.
  async ingest(path: string, id: string, onProgress?: (file: string) => void, isProject?: boolean): Promise<number> {
    const st = await this.deps.fs.stat(path);
    if (!st?.isDirectory) return this.ingestFile(path, id, { onProgress, isProject });
    let total = 0;
    for (const e of await this.deps.fs.readDir(path)) {
      if (e.name.startsWith('.') || (e.isDirectory && e.name === 'node_modules')) continue;
      const child = this.deps.joinPath(path, e.name);
      try {
        total += await this.ingest(child, id, onProgress, isProject);
      } catch (err) {
        this.deps.log.warn(TAG, '[KG] 跳过无法导入的文件: ' + child, errorText(err));
      }
    }
    return total;
  }

  async ingestFile(path: string, id: string, options: { onProgress?: (file: string) => void; isProject?: boolean; vectors?: boolean } = {}): Promise<number> {
    await this.prepare(id, options.isProject);
    options.onProgress?.(fileNameOf(path));
    let text: string;
    try {
      text = await this.deps.extract(path);
    } catch (e) {
      throw new Error('无法提取文件内容: ' + errorText(e));
    }
    if (!text) {
      this.deps.log.warn(TAG, '[KG] 文件内容为空: ' + path);
      return 0;
    }
    const chunks = chunkText(text, path, this.uuid);
    for (let i = 0; i < chunks.length; i += BATCH) {
      const batch = chunks.slice(i, i + BATCH);
      await this.saveBatch(id, batch, [], [], [], options.isProject);
      // A knowledge base answers vector retrieval too (the gateway's, a generated page's): its
      // chunks also go to its vector store, with the source the backend deletes a file by.
      if (options.vectors) {
        const vectors = batch.map((c) => ({ id: c.id, content: c.content, metadata: JSON.stringify({ source: path, filename: c.metadata.filename, chunk_index: c.metadata.chunk_index }) }));
        await this.deps.invoke('plugin_kb_save_knowledge_batch', { projectId: id, chunks: vectors, nodes: [], edges: [] });
      }
    }
    return chunks.length;
  }

  async ingestText(text: string, name: string, id: string, isProject?: boolean): Promise<number> {
    await this.prepare(id, isProject);
    const chunks = (await this.deps.invoke('plugin_kb_ingest_text', { content: text, sourcePath: 'memory', filename: name })) as KnowledgeChunk[] | null;
    if (!Array.isArray(chunks) || !chunks.length) return 0;
    await this.saveBatch(id, chunks, [], [], [], isProject);
    return chunks.length;
  }

  async saveBatch(id: string, chunks: KnowledgeChunk[], nodes: GraphNodeInput[], edges: GraphEdgeInput[], mappings: ChunkNodeMapping[], isProject?: boolean): Promise<void> {
    const db = await this.dbOf(id, isProject);
    const metaOf = (c: KnowledgeChunk) => (typeof c.metadata === 'string' ? safeParse(c.metadata) : (c.metadata ?? {})) as Record<string, unknown>;
    await saveGraphBatch(db, {
      chunks: chunks.map((c) => {
        const m = metaOf(c);
        return { id: c.id, project_id: id, file_path: String(m.source_path || m.source_file || ''), content: c.content, metadata: m };
      }),
      nodes: nodes.map((n) => ({ ...n, project_id: id })),
      edges: edges.map((e) => ({ ...e, project_id: id })),
      mappings,
    });
  }

  async getProjectChunks(id: string, isProject?: boolean, limit = 50): Promise<string> {
    try {
      const db = await this.dbOf(id, isProject);
      const rows = await db.select<{ content: string }[]>(`SELECT content, metadata FROM document_chunks WHERE project_id = $1 ORDER BY json_extract(metadata, '$.chunk_index') ASC LIMIT $2`, [id, limit]);
      return rows.map((r) => r.content).join('\n');
    } catch (e) {
      this.deps.log.warn(TAG, '[KG] 读取片段失败:', errorText(e));
      return '';
    }
  }

  async search(query: string, id: string, isProject?: boolean): Promise<string> {
    for (let attempt = 0; ; attempt++) {
      try {
        await this.prepare(id, isProject);
        if (!query.trim()) return '';
        const db = await this.dbOf(id, isProject);
        const rows = await candidates(db, id, query, keywordsOf(query, this.deps.segment));
        return rows.length ? formatPassages(rows, query) : '';
      } catch (e) {
        if (attempt === 0 && /closed/.test(errorText(e))) {
          await this.deps.checkHealth?.();
          continue;
        }
        this.deps.log.error(TAG, '[KG] Search failed:', errorText(e));
        return '';
      }
    }
  }

  async deleteFile(path: string, id: string, isProject?: boolean): Promise<void> {
    const p = await this.prepare(id, isProject);
    await this.deps.invoke('plugin_kb_delete_by_path', { projectId: id, dbPath: p.dbPath, filePath: path });
  }

  // Removes the id's vectors and chunks; an id never prepared in this page makes no call to the
  // backend. A knowledge base keeps its chunks in the user database, which that call does not
  // reach, so they are removed here.
  async deleteProjectIndices(id: string, isProject?: boolean): Promise<void> {
    const p = this.prepared.get(id);
    if (p) {
      try {
        await this.deps.invoke('plugin_kb_delete_by_project', { projectId: id, dbPath: p.dbPath });
      } catch (e) {
        this.deps.log.error(TAG, '[KG] 删除索引失败:', errorText(e));
      }
    }
    if (!(isProject ?? p?.isProject ?? !isKnowledgeBaseId(id))) {
      try {
        const db = await this.deps.userDb();
        await db.execute('DELETE FROM document_chunks WHERE project_id = $1', [id]);
        await db.execute('DELETE FROM graph_nodes WHERE project_id = $1', [id]);
      } catch (e) {
        this.deps.log.error(TAG, '[KG] 删除片段失败:', errorText(e));
      }
    }
    this.cleanupProject(id);
  }

  // The knowledge bases of the user database: old ones kept as chats and those kept as assets,
  // each with its number of chunks.
  async getKnowledgeBases(): Promise<KnowledgeBaseRow[]> {
    const db = await this.deps.userDb();
    return db.select<KnowledgeBaseRow[]>(
      `SELECT c.id AS id, c.title AS name, COUNT(DISTINCT d.id) AS doc_count, c.type AS type, c.metadata AS metadata FROM ai_chats c
         LEFT JOIN document_chunks d ON d.project_id = c.id WHERE c.metadata LIKE '%"isKnowledgeBase":true%' GROUP BY c.id
       UNION ALL
       SELECT a.id AS id, a.name AS name, COUNT(DISTINCT d.id) AS doc_count, 'asset' AS type, a.metadata AS metadata FROM assets a
         LEFT JOIN document_chunks d ON d.project_id = a.id WHERE a.type = 'kb' GROUP BY a.id`,
    );
  }

  isPrepared(id: string): boolean {
    return this.prepared.has(id);
  }

  cleanupProject(id: string): void {
    this.prepared.delete(id);
  }
}

function safeParse(t: string): unknown {
  try {
    return JSON.parse(t);
  } catch {
    return {};
  }
}
