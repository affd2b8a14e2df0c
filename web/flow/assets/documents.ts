// A bound file's text by its extension, through the document parsers.
import type { Invoke, ParserFiles } from '../parsers/deps';
import { EpubParser } from '../parsers/epub';
import { OcrParser } from '../parsers/ocr';
import { PdfParser } from '../parsers/pdf';
import { SlidesParser } from '../parsers/slides';
import { SpreadsheetParser, sheetToMarkdown } from '../parsers/spreadsheet';
import { WordParser } from '../parsers/word';
import { errorText } from '../parsers/deps';
import { extensionOf } from './names';

export const HEAVY_EXTENSIONS = ['docx', 'doc', 'pdf', 'pptx', 'ppt', 'xlsx', 'xls', 'epub', 'png', 'jpg', 'jpeg', 'bmp', 'webp'];
export const TEXT_EXTENSIONS = [
  'txt', 'md', 'json', 'csv', 'js', 'ts', 'tsx', 'jsx', 'vue', 'py', 'java', 'c', 'cpp', 'h', 'cs', 'go', 'rs', 'php', 'rb', 'sh', 'bat', 'ps1',
  'css', 'scss', 'less', 'xml', 'svg', 'log', 'ini', 'conf', 'yaml', 'yml', 'toml', 'env', 'properties', 'gradle', 'sql',
];
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'bmp', 'webp'];

export interface DocumentDeps {
  invoke: Invoke;
  files: ParserFiles;
  readText(path: string): Promise<string>;
  warn?(line: string): void;
}

export async function documentText(path: string, deps: DocumentDeps): Promise<string> {
  const ext = extensionOf(path);
  if (!path) return '[非文本文件或路径为空: ' + path + ']';
  if (ext === 'docx') return new WordParser({ invoke: deps.invoke, files: deps.files, warn: deps.warn }).parse(path);
  if (IMAGE_EXTENSIONS.includes(ext)) return new OcrParser({ invoke: deps.invoke }).parse(path);
  if (ext === 'xlsx' || ext === 'xls') {
    const book = await new SpreadsheetParser().parse(await deps.files.readFile(path), path.split(/[\\/]/).pop());
    return book.sheets.map((s) => sheetToMarkdown(s)).join('\n\n');
  }
  if (ext === 'pptx') return new SlidesParser().parse(await deps.files.readFile(path));
  if (ext === 'epub') return new EpubParser().parseTOC(await deps.files.readFile(path));
  if (ext === 'pdf') return new PdfParser({ invoke: deps.invoke, files: deps.files }).parse(path);
  if (ext === 'html' || ext === 'htm') {
    try {
      return await deps.readText(path);
    } catch (e) {
      return '> ⚠️ **警告：HTML 文件读取失败**\n> 原因：' + errorText(e) + '\n\n---';
    }
  }
  if (TEXT_EXTENSIONS.includes(ext)) return deps.readText(path);
  return '[非文本文件或路径为空: ' + path + ']';
}

// A file's text for a knowledge base: documents and e-books whole, every sheet as a Markdown
// table, pictures by OCR, anything else as text.
export async function knowledgeText(path: string, deps: DocumentDeps): Promise<string> {
  const ext = extensionOf(path);
  if (ext === 'docx' || ext === 'doc') return new WordParser({ invoke: deps.invoke, files: deps.files, warn: deps.warn }).parse(path);
  if (ext === 'pptx' || ext === 'ppt') return new SlidesParser().parse(await deps.files.readFile(path));
  if (ext === 'epub') return new EpubParser().parse(await deps.files.readFile(path));
  if (ext === 'pdf') return new PdfParser({ invoke: deps.invoke, files: deps.files }).parse(path);
  if (ext === 'xlsx' || ext === 'xls' || ext === 'csv') {
    const book = await new SpreadsheetParser().parse(await deps.files.readFile(path), path.split(/[\\/]/).pop());
    return book.sheets.map((s) => sheetToMarkdown(s)).join('\n\n');
  }
  if (IMAGE_EXTENSIONS.includes(ext)) return new OcrParser({ invoke: deps.invoke }).parse(path);
  return deps.readText(path);
}
