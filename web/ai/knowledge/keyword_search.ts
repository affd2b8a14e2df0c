// Keyword retrieval over a target's chunks: the source the query names, else chunks holding a
// keyword, else chunks holding the whole query; ranked and cut to five passages.
import type { SqlDatabase } from './types';

export interface ChunkRow {
  id: string;
  content: string;
  metadata: unknown;
}

const SPLIT = /[\s,，.。<>?？!！]+/;
const BOOK_EXTENSION = /\.(epub|pdf|txt|md|docx?)$/i;

// Word-like pieces longer than one character, without repeats. Chinese text has no blanks, so a
// word segmenter cuts it where one is at hand.
export function keywordsOf(query: string, segment: ((q: string) => string[]) | null = defaultSegmenter()): string[] {
  let words: string[] | null = null;
  if (segment) {
    try {
      words = segment(query);
    } catch {
      words = null;
    }
  }
  words ??= query.split(SPLIT);
  return [...new Set(words.filter((w) => w.length > 1))];
}

function defaultSegmenter(): ((q: string) => string[]) | null {
  const Seg = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (!Seg) return null;
  const seg = new Seg('zh', { granularity: 'word' });
  return (q) => [...seg.segment(q)].filter((s) => s.isWordLike).map((s) => s.segment);
}

export function parseMetadata(m: unknown): Record<string, unknown> {
  if (m && typeof m === 'object') return m as Record<string, unknown>;
  if (typeof m !== 'string' || !m) return {};
  try {
    const v = JSON.parse(m);
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

// A keyword as a LIKE pattern that matches its text only: % and _ are taken literally.
export const likePattern = (word: string): string => '%' + word.replace(/[\\%_]/g, (c) => '\\' + c) + '%';

export function score(content: string, query: string): number {
  const c = content.toLowerCase();
  const q = query.toLowerCase();
  let s = 0;
  const at = c.indexOf(q);
  if (at >= 0) s += 10 + Math.max(0, 10 - Math.floor(at / 100));
  for (const w of q.split(/\s+/).filter(Boolean)) if (c.includes(w)) s += 5;
  return s;
}

const text = (v: unknown) => (typeof v === 'string' && v ? v : null);

export function formatPassages(rows: ChunkRow[], query: string): string {
  const ranked = rows.map((r, i) => ({ r, i, s: score(String(r.content ?? ''), query) })).sort((a, b) => b.s - a.s || a.i - b.i);
  return ranked
    .slice(0, 5)
    .map(({ r }) => {
      const m = parseMetadata(r.metadata);
      return '**[源: ' + (text(m.source_file) ?? text(m.source_path) ?? '未知源') + ']**\n' + String(r.content ?? '').slice(0, 500);
    })
    .join('\n\n---\n\n');
}

// The candidates of one target for the query, at most 20.
export async function candidates(db: SqlDatabase, id: string, query: string, keywords: string[]): Promise<ChunkRow[]> {
  const sample = await db.select<ChunkRow[]>('SELECT id, content, metadata FROM document_chunks WHERE project_id = $1 LIMIT 200', [id]);
  const sourceOf = (r: ChunkRow) => {
    const m = parseMetadata(r.metadata);
    return text(m.source_file) ?? text(m.filename) ?? '未知';
  };
  const named = sample.map(sourceOf).find((s) => {
    const base = s.replace(BOOK_EXTENSION, '');
    return base !== '' && query.includes(base);
  });
  if (named !== undefined) return sample.filter((r) => sourceOf(r) === named).slice(0, 20);
  if (keywords.length) {
    const terms = keywords.map((_, i) => `content LIKE $${i + 2} ESCAPE '\\' OR metadata LIKE $${i + 2} ESCAPE '\\'`).join(' OR ');
    const rows = await db.select<ChunkRow[]>(`SELECT id, content, metadata FROM document_chunks WHERE project_id = $1 AND (${terms}) LIMIT 20`, [id, ...keywords.map(likePattern)]);
    if (rows.length) return rows;
  }
  return db.select<ChunkRow[]>(`SELECT id, content, metadata FROM document_chunks WHERE project_id = $1 AND (content LIKE $2 ESCAPE '\\' OR metadata LIKE $2 ESCAPE '\\') LIMIT 10`, [id, likePattern(query)]);
}
