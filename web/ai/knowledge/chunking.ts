// A document's text cut for keyword retrieval: windows of 2,000 characters every 1,500, so
// neighbours share 500 characters and a sentence cut at one edge is whole in the next window.
import { fileNameOf, type KnowledgeChunk } from './types';

export const WINDOW = 2_000;
export const STEP = 1_500;

export function chunkText(text: string, path: string, uuid: () => string): KnowledgeChunk[] {
  const name = fileNameOf(path);
  const out: KnowledgeChunk[] = [];
  for (let start = 0; start < text.length; start += STEP) {
    const content = text.slice(start, start + WINDOW);
    if (!content.trim()) continue;
    out.push({ id: uuid(), content, metadata: { source_file: name, source_path: path, position: Math.floor(start / WINDOW), filename: name, chunk_index: out.length } });
  }
  return out;
}
