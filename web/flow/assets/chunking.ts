// Retrieval chunks of a document's text: windows of 500 characters every 450 (50 overlap), blank
// windows left out, the last window reaching the end of the text.
export const CHUNK_SIZE = 500;
export const CHUNK_STEP = 450;
export const CHUNK_BATCH = 20;

export interface RetrievalChunk {
  id: string;
  content: string;
  metadata: string;
}

const NON_BLANK = /\S/;

export function chunkWindows(text: string): string[] {
  const out: string[] = [];
  for (let start = 0; start < text.length; start += CHUNK_STEP) {
    const end = Math.min(start + CHUNK_SIZE, text.length);
    const piece = text.slice(start, end);
    if (NON_BLANK.test(piece)) out.push(piece);
    if (end === text.length) break;
  }
  return out;
}

export function retrievalChunks(text: string, source: string, uuid: () => string = () => globalThis.crypto.randomUUID()): RetrievalChunk[] {
  const filename = source.split(/[\\/]/).pop() || source;
  // The same text as JSON.stringify of {source, filename, chunk_index}, without building objects.
  const head = '{"source":' + JSON.stringify(source) + ',"filename":' + JSON.stringify(filename) + ',"chunk_index":';
  return chunkWindows(text).map((t, i) => ({ id: uuid(), content: t, metadata: head + i + '}' }));
}

export function inBatches<T>(items: readonly T[], size = CHUNK_BATCH): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
