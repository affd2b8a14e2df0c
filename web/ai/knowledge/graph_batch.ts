// One batch of chunks, entities, relations and their links written into a target's tables.
// Entities merge by name within the target (a repeat raises its weight), relations by their ends
// and kind, so ingesting the same entity twice keeps one node.
import type { ChunkNodeMapping, GraphEdgeInput, GraphNodeInput, SqlDatabase } from './types';

export interface GraphBatch {
  chunks?: { id: string; project_id: string; file_path: string; content: string; metadata: unknown }[];
  nodes?: (GraphNodeInput & { project_id: string })[];
  edges?: (GraphEdgeInput & { project_id: string })[];
  mappings?: ChunkNodeMapping[];
}

const json = (v: unknown) => (v === undefined || v === null ? null : typeof v === 'string' ? v : JSON.stringify(v));

export async function saveGraphBatch(db: SqlDatabase, batch: GraphBatch): Promise<void> {
  for (const c of batch.chunks ?? []) {
    const meta = json(c.metadata) ?? '{}';
    const index = (c.metadata as { chunk_index?: unknown } | null)?.chunk_index;
    const chapter = (c.metadata as { chapter_id?: unknown } | null)?.chapter_id;
    await db.execute(
      `INSERT INTO document_chunks (id, project_id, file_path, content, metadata, chapter_id, chunk_index) VALUES ($1, $2, $3, $4, $5, $6, $7)
       ON CONFLICT(id) DO UPDATE SET content = excluded.content, metadata = excluded.metadata, file_path = excluded.file_path`,
      [c.id, c.project_id, c.file_path, c.content, meta, typeof chapter === 'string' ? chapter : null, typeof index === 'number' ? index : null],
    );
  }
  // The id a node of this batch has in the table, after merging by name.
  const ids = new Map<string, string>();
  for (const n of batch.nodes ?? []) {
    const [same] = await db.select<{ id: string }[]>('SELECT id FROM graph_nodes WHERE project_id = $1 AND name = $2 LIMIT 1', [n.project_id, n.name]);
    if (same) {
      await db.execute('UPDATE graph_nodes SET weight = COALESCE(weight, 1) + 1 WHERE id = $1', [same.id]);
      ids.set(n.id, same.id);
      continue;
    }
    await db.execute('INSERT INTO graph_nodes (id, project_id, name, type, description, file_path, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7)', [
      n.id, n.project_id, n.name, n.type_ ?? n.type ?? 'Unknown', n.description ?? '', n.file_path ?? '', json(n.metadata),
    ]);
    ids.set(n.id, n.id);
  }
  const idOf = (id: string) => ids.get(id) ?? id;
  for (const e of batch.edges ?? []) {
    await db.execute(
      `INSERT INTO graph_edges (source_id, target_id, relation, description, project_id) VALUES ($1, $2, $3, $4, $5)
       ON CONFLICT(source_id, target_id, relation) DO UPDATE SET weight = COALESCE(graph_edges.weight, 1) + 1`,
      [idOf(e.source_id), idOf(e.target_id), e.relation, e.description ?? '', e.project_id],
    );
  }
  for (const m of batch.mappings ?? []) await db.execute('INSERT OR IGNORE INTO chunk_node_map (chunk_id, node_id) VALUES ($1, $2)', [m.chunk_id, idOf(m.node_id)]);
}
