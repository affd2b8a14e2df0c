// An e-book as a knowledge base: its chapters and structured chunks, a summary per section, the
// chunks' vectors in the backend store and their text in the base's `document_chunks`.
import { saveGraphBatch } from './graph_batch';
import { errorText, fileNameOf, type Invoke, type KnowledgeLog, type SqlDatabase } from './types';

const TAG = 'EpubIngestion';
const VECTOR_BATCH = 20;
const SUMMARY_GROUP = 5;
export const SUMMARY_SYSTEM = '你是一位专业的阅读分析师，擅长提炼文本核心观点。请严格按要求输出 JSON。';

export interface BookChunk {
  text: string;
  html: string;
  type: string;
  depth: number;
  index: number;
  imageSrc?: string;
  imageAlt?: string;
}

export interface BookChapter {
  id: string;
  title: string;
  order: number;
  chunks: BookChunk[];
}

export interface EpubIngestionDeps {
  invoke: Invoke;
  // Creates a local base over the files and starts its ordinary indexing.
  createKbAsset(info: { name: string; description: string; paths: string[] }): Promise<string>;
  prepare(kbId: string): Promise<void>;
  userDb(): Promise<SqlDatabase>;
  readChapters(path: string): Promise<BookChapter[]>;
  // Copies an image of the book into a folder; the copy's path, or null when the book lacks it.
  extractImage?(bookPath: string, src: string, targetPath: string): Promise<string | null>;
  joinPath(a: string, b: string): string;
  chat(messages: { role: 'system' | 'user'; content: string }[]): Promise<string>;
  log: KnowledgeLog;
  uuid?(): string;
}

export interface EpubIngestArgs {
  filePath: string;
  flowId: string;
  nodeId: string;
  outputDir?: string;
  log?(level: string, text: string): void;
  isCancelled?(): boolean;
}

export interface EpubIngestResult {
  kbId: string;
  assetId: string;
  chapterCount: number;
  chunkCount: number;
  imageCount: number;
}

// The sections of a chapter: each starts at a heading and gathers the texts after it.
export function sectionsOf(chapter: BookChapter): { heading: BookChunk; texts: string[] }[] {
  const out: { heading: BookChunk; texts: string[] }[] = [];
  for (const c of chapter.chunks) {
    if (c.type.startsWith('heading')) out.push({ heading: c, texts: [] });
    else if (out.length && c.type !== 'image' && c.type !== 'divider') out[out.length - 1].texts.push(c.text);
  }
  return out;
}

export function summaryPrompt(chapter: BookChapter, sections: { texts: string[] }[]): string {
  const parts = sections.map((s, i) => '### 小节内容 ' + (i + 1) + '：\n' + s.texts.join('\n').slice(0, 500));
  return [
    '章节标题：' + chapter.title,
    '',
    ...parts,
    '',
    '请为以上每个小节各写一段摘要，输出一个 JSON 字符串数组，每个小节一项，顺序一致。',
    '要求：不要任何前缀，概括该小节的核心观点与结论，每段 2-4 行（约 60-120 字）。',
  ].join('\n');
}

export function parseSummaries(answer: string): string[] {
  const bare = answer.replace(/^\s*```(?:json)?\s*/i, '').replace(/\s*```\s*$/, '').trim();
  try {
    const v = JSON.parse(bare);
    if (Array.isArray(v)) return v.map((x) => String(x));
  } catch {
    // Not JSON: its numbered lines are the summaries.
  }
  return bare
    .split('\n')
    .map((l) => l.replace(/^\s*(?:\d+[.、)）:：]|[-*•])\s*/, '').trim())
    .filter((l) => l.length > 5);
}

export class EpubIngestionService {
  private readonly running = new Map<string, Promise<EpubIngestResult>>();
  private readonly uuid: () => string;

  constructor(private readonly deps: EpubIngestionDeps) {
    this.uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  }

  // Calls for one book while it runs share its result.
  ingest(args: EpubIngestArgs): Promise<EpubIngestResult> {
    const key = args.filePath.toLowerCase().replace(/\\/g, '/');
    let run = this.running.get(key);
    if (!run) {
      run = this.run(args).finally(() => this.running.delete(key));
      this.running.set(key, run);
    }
    return run;
  }

  private async run(args: EpubIngestArgs): Promise<EpubIngestResult> {
    const log = (level: string, text: string) => {
      args.log?.(level, text);
      (level === 'error' ? this.deps.log.error : level === 'warn' ? this.deps.log.warn : this.deps.log.info)(TAG, text);
    };
    const name = fileNameOf(args.filePath).replace(/\.epub$/i, '');
    const kbId = await this.deps.createKbAsset({ name, description: `由工作流节点自动创建 (flowId: ${args.flowId}, nodeId: ${args.nodeId})`, paths: [args.filePath] });
    await this.deps.prepare(kbId);
    const chapters = await this.deps.readChapters(args.filePath);
    log('info', `解析到 ${chapters.length} 个章节`);
    const imageCount = args.outputDir ? await this.extractImages(args.filePath, args.outputDir, chapters, log) : 0;
    await this.summarise(chapters, log);

    const db = await this.deps.userDb();
    const bookId = this.uuid();
    await db.execute('INSERT INTO kb_books (id, project_id, title, author, metadata) VALUES ($1, $2, $3, $4, $5)', [bookId, kbId, name, '', '{}']);
    for (const ch of chapters) await db.execute('INSERT OR REPLACE INTO kb_chapters (id, book_id, chapter_title, chapter_order, metadata) VALUES ($1, $2, $3, $4, $5)', [ch.id, bookId, ch.title, ch.order, '{}']);

    const chunks = chapters.flatMap((ch) =>
      ch.chunks.map((c) => ({
        id: this.uuid(),
        content: '[本文档来自于：' + name + ' - ' + ch.title + ']\n' + c.text,
        metadata: JSON.stringify({
          source: args.filePath, filename: fileNameOf(args.filePath), chapter_id: ch.id, chapter_title: ch.title, chunk_index: c.index,
          chunk_html: c.html, chunk_type: c.type, chunk_depth: c.depth, image_src: c.imageSrc ?? null, image_alt: c.imageAlt ?? null,
          section_summary: (c as { summary?: string }).summary ?? null,
        }),
      })),
    );
    let sent = 0;
    for (let i = 0; i < chunks.length; i += VECTOR_BATCH) {
      if (args.isCancelled?.()) {
        log('warn', '摄取已取消');
        return { kbId, assetId: kbId, chapterCount: chapters.length, chunkCount: sent, imageCount };
      }
      const batch = chunks.slice(i, i + VECTOR_BATCH);
      await this.deps.invoke('plugin_kb_save_knowledge_batch', { projectId: kbId, chunks: batch, nodes: [], edges: [] });
      sent += batch.length;
    }
    if (args.isCancelled?.()) return { kbId, assetId: kbId, chapterCount: chapters.length, chunkCount: sent, imageCount };
    await saveGraphBatch(db, { chunks: chunks.map((c) => ({ id: c.id, project_id: kbId, file_path: args.filePath, content: c.content, metadata: JSON.parse(c.metadata) })) });
    log('info', `EPUB 摄取完成: ${chapters.length} 章, ${chunks.length} 个片段`);
    return { kbId, assetId: kbId, chapterCount: chapters.length, chunkCount: chunks.length, imageCount };
  }

  private async extractImages(book: string, outputDir: string, chapters: BookChapter[], log: (l: string, t: string) => void): Promise<number> {
    if (!this.deps.extractImage) return 0;
    let n = 0;
    for (const ch of chapters)
      for (const c of ch.chunks) {
        const src = c.imageSrc;
        if (c.type !== 'image' || !src || src.startsWith('data:') || src.startsWith('http')) continue;
        const file = fileNameOf(src) !== 'unknown' ? fileNameOf(src) : `image_${n + 1}.png`;
        const target = this.deps.joinPath(this.deps.joinPath(outputDir, 'images'), file);
        const copied = await this.deps.extractImage(book, src, target).catch(() => null);
        if (!copied) {
          log('warn', '图片缺失: ' + src);
          continue;
        }
        c.imageSrc = copied;
        n++;
      }
    return n;
  }

  // Five chapters at a time; a failed chapter keeps its chunks without summaries.
  private async summarise(chapters: BookChapter[], log: (l: string, t: string) => void): Promise<void> {
    try {
      const withSections = chapters.map((ch) => ({ ch, sections: sectionsOf(ch) })).filter((x) => x.sections.length);
      for (let i = 0; i < withSections.length; i += SUMMARY_GROUP) {
        await Promise.all(
          withSections.slice(i, i + SUMMARY_GROUP).map(async ({ ch, sections }) => {
            try {
              const answer = await this.deps.chat([
                { role: 'system', content: SUMMARY_SYSTEM },
                { role: 'user', content: summaryPrompt(ch, sections) },
              ]);
              parseSummaries(answer).forEach((s, k) => {
                if (sections[k]) (sections[k].heading as { summary?: string }).summary = s;
              });
            } catch (e) {
              log('warn', `章节摘要失败 (${ch.title}): ` + errorText(e));
            }
          }),
        );
      }
    } catch (e) {
      log('warn', '小节摘要失败: ' + errorText(e));
    }
  }
}
