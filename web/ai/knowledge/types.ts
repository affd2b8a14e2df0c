// The records the knowledge client hands out and stores.
import type { SqlDatabase } from '../../storage/db/database';

export interface KnowledgePassage {
  text: string;
  score: number;
}

// A chunk cut in the interface: at most 2,000 characters with its source in the metadata.
export interface KnowledgeChunk {
  id: string;
  content: string;
  metadata: { source_file: string; source_path: string; position: number; filename: string; chunk_index: number } & Record<string, unknown>;
}

export interface GraphNodeInput {
  id: string;
  name: string;
  type_?: string;
  type?: string;
  description?: string;
  file_path?: string;
  metadata?: unknown;
}

export interface GraphEdgeInput {
  source_id: string;
  target_id: string;
  relation: string;
  description?: string;
}

export interface ChunkNodeMapping {
  chunk_id: string;
  node_id: string;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface KnowledgeLog {
  info(tag: string, ...a: unknown[]): void;
  warn(tag: string, ...a: unknown[]): void;
  error(tag: string, ...a: unknown[]): void;
}

export type { SqlDatabase };

// Ids that begin "kb_" or "kb-" are knowledge bases; any other id is a chat or project.
export const isKnowledgeBaseId = (id: string): boolean => id.startsWith('kb_') || id.startsWith('kb-');

export const fileNameOf = (path: string): string => path.split(/[\\/]/).filter(Boolean).pop() || 'unknown';

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
