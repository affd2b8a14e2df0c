// Word documents: raw text, or HTML with headings, tables, image placeholders and Markdown.
import mammoth from 'mammoth';
import { errorText, type Invoke, type ParserFiles } from './deps';
import { checkInflatedSize, readEntryText, INFLATE_BUDGET, InflateBudget, xmlDepth } from './zip_budget';

export const WORD_TIMEOUT_MS = 5000;
const MAX_XML_DEPTH = 2000;

export interface WordImage {
  altText?: string;
  contentType: string;
}

export interface WordTable {
  headers: string[];
  rows: string[][];
}

export interface WordStructured {
  text: string;
  headings: { level: number; text: string }[];
  tables: WordTable[];
  images: WordImage[];
  markdown: string;
  html: string;
}

export interface WordDeps {
  invoke: Invoke;
  files: Pick<ParserFiles, 'readFile'>;
  warn?: (line: string) => void;
  timeoutMs?: number;
  // Bytes the document may inflate to (INFLATE_BUDGET when not given).
  inflateLimit?: number;
}

const ENTITIES: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&nbsp;': ' ' };
const decode = (s: string) => s.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (e) => ENTITIES[e]);
const stripTags = (s: string) => decode(s.replace(/<[^>]*>/g, '')).trim();

// A real Office file (zip or the older compound format) is never read as text.
function isOfficeContainer(b: Uint8Array): boolean {
  const zip = b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;
  const ole = b[0] === 0xd0 && b[1] === 0xcf && b[2] === 0x11 && b[3] === 0xe0;
  return zip || ole;
}

// The library's page build takes `arrayBuffer`, its Node build `buffer`.
function input(b: Uint8Array): never {
  return { arrayBuffer: b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength), buffer: b } as never;
}

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const t = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('解析超时 (' + ms + ' ms)')), ms);
  });
  return Promise.race([p, t]).finally(() => clearTimeout(timer));
}

// Bounds what the library will unpack and how deep it will recurse.
async function checkDocx(bytes: Uint8Array, limit = INFLATE_BUDGET): Promise<void> {
  if (!isOfficeContainer(bytes) || bytes[0] !== 0x50) return;
  const zip = await checkInflatedSize(bytes, limit);
  const xml = await readEntryText(zip, 'word/document.xml', new InflateBudget(limit));
  if (xml && xmlDepth(xml) > MAX_XML_DEPTH) throw new Error('文档 XML 嵌套过深');
}

export function tablesOf(html: string): WordTable[] {
  return [...html.matchAll(/<table[^>]*>([\s\S]*?)<\/table>/g)].map((t) => {
    const rows = [...t[1].matchAll(/<tr[^>]*>([\s\S]*?)<\/tr>/g)].map((r) => [...r[1].matchAll(/<t[dh][^>]*>([\s\S]*?)<\/t[dh]>/g)].map((c) => stripTags(c[1])));
    return { headers: rows[0] ?? [], rows: rows.slice(1) };
  });
}

export function wordHtmlToMarkdown(html: string): string {
  let md = html;
  md = md.replace(/<table[^>]*>([\s\S]*?)<\/table>/g, (_, body: string) => {
    const rows = [...body.matchAll(/<tr[^>]*>([\s\S]*?)<\/tr>/g)].map((r) => [...r[1].matchAll(/<t[dh][^>]*>([\s\S]*?)<\/t[dh]>/g)].map((c) => stripTags(c[1]).replace(/\|/g, '\\|')));
    const lines = rows.map((r) => '| ' + r.join(' | ') + ' |');
    if (rows.length) lines.splice(1, 0, '| ' + rows[0].map(() => '---').join(' | ') + ' |');
    return '\n\n' + lines.join('\n') + '\n\n';
  });
  md = md.replace(/<h([1-6])[^>]*>([\s\S]*?)<\/h\1>/g, (_, l: string, t: string) => '\n' + '#'.repeat(Number(l)) + ' ' + stripTags(t) + '\n\n');
  md = md.replace(/<(strong|b)>([\s\S]*?)<\/\1>/g, '**$2**');
  md = md.replace(/<(em|i)>([\s\S]*?)<\/\1>/g, '*$2*');
  md = md.replace(/<li[^>]*>([\s\S]*?)<\/li>/g, (_, t: string) => '- ' + t.replace(/<[^>]*>/g, '').trim() + '\n');
  md = md.replace(/<p[^>]*>([\s\S]*?)<\/p>/g, '$1\n\n');
  md = md.replace(/<[^>]*>/g, '');
  md = md.replace(/\n{3,}/g, '\n\n');
  return decode(md).trim();
}

export class WordParser {
  constructor(private readonly deps: WordDeps) {}

  async parse(path: string): Promise<string> {
    let bytes: Uint8Array | null = null;
    try {
      bytes = await this.deps.files.readFile(path);
      const b = bytes;
      const r = await withTimeout(
        checkDocx(b, this.deps.inflateLimit).then(() => mammoth.extractRawText(input(b))),
        this.deps.timeoutMs ?? WORD_TIMEOUT_MS,
      );
      return r.value;
    } catch (e) {
      if (bytes && isOfficeContainer(bytes)) throw new Error('无法解析 Word 文档: ' + errorText(e));
      // Files named .docx that are really text.
      this.deps.warn?.('[WordParser] 尝试使用文本降级读取 (针对伪装的 .docx): ' + path);
      let text = '';
      try {
        text = String((await this.deps.invoke('fs_crud_read', { path })) ?? '');
      } catch {
        text = '';
      }
      if (!text.trim()) throw new Error('无法解析 Word 文档: ' + errorText(e));
      return text;
    }
  }

  async parseStructured(path: string): Promise<WordStructured> {
    try {
      const bytes = await this.deps.files.readFile(path);
      await checkDocx(bytes, this.deps.inflateLimit);
      const images: WordImage[] = [];
      const marks: string[] = [];
      const converted = await withTimeout(
        mammoth.convertToHtml(input(bytes), {
          convertImage: mammoth.images.imgElement(async (image) => {
            images.push({ altText: (image as { altText?: string }).altText, contentType: image.contentType });
            const mark = 'ob-image-' + images.length;
            marks.push(mark);
            return { src: mark };
          }),
        }),
        this.deps.timeoutMs ?? WORD_TIMEOUT_MS,
      );
      const html = converted.value.replace(/<img[^>]*src="ob-image-(\d+)"[^>]*\/?>/g, (_, n: string) => '[image_' + n + ']');
      const raw = await withTimeout(mammoth.extractRawText(input(bytes)), this.deps.timeoutMs ?? WORD_TIMEOUT_MS);
      const headings = [...html.matchAll(/<h([1-6])[^>]*>([\s\S]*?)<\/h\1>/g)].map((m) => ({ level: Number(m[1]), text: stripTags(m[2]) }));
      return { text: raw.value, headings, tables: tablesOf(html), images, markdown: wordHtmlToMarkdown(html), html };
    } catch (e) {
      throw new Error('无法解析 Word 文档: ' + errorText(e));
    }
  }

  async parseToMarkdown(path: string): Promise<string> {
    return (await this.parseStructured(path)).markdown;
  }
}
