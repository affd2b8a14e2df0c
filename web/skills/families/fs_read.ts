// fs.read of documents: PDF, Word, Excel, PowerPoint and EPUB through the document readers.
import { EpubParser } from '../../flow/parsers/epub';
import { PdfParser } from '../../flow/parsers/pdf';
import { SlidesParser } from '../../flow/parsers/slides';
import { SpreadsheetParser, sheetToMarkdown } from '../../flow/parsers/spreadsheet';
import { WordParser } from '../../flow/parsers/word';
import type { ParserFiles } from '../../flow/parsers/deps';
import type { SkillHost } from './host';

export type DocumentFiles = ParserFiles;

// The record of a document read, or undefined when `ext` is not a document.
export async function readDocument(host: SkillHost, files: DocumentFiles, path: string, ext: string, p: Record<string, unknown>) {
  const chars = (format: string, label: string, content: string) => ({ status: 'success', content, format, filePath: path, message: label + ' 解析完成 (' + content.length + ' 字符)' });
  switch (ext) {
    case 'pdf':
      return chars('pdf', 'PDF', await new PdfParser({ invoke: host.invoke, files }).parse(path));
    case 'docx':
    case 'doc':
      return chars('word', 'Word', await new WordParser({ invoke: host.invoke, files, warn: (l) => host.log.warn('FileSkills', l) }).parse(path));
    case 'pptx':
    case 'ppt':
      return chars('ppt', 'PPT', await new SlidesParser().parse(await files.readFile(path)));
    case 'epub':
      return chars('epub', 'EPUB', await new EpubParser().parse(await files.readFile(path)));
    case 'xlsx':
    case 'xls':
      return readWorkbook(files, path, p);
  }
  return undefined;
}

async function readWorkbook(files: DocumentFiles, path: string, p: Record<string, unknown>) {
  const file = path.slice(path.lastIndexOf('/') + 1) || 'unknown.xlsx';
  const book = await new SpreadsheetParser().parse(await files.readFile(path), file);
  const maxRows = typeof p.maxRows === 'number' && p.maxRows > 0 ? Math.floor(p.maxRows) : 50;
  const names = book.sheets.map((s) => s.name);
  const base = { format: 'excel', filePath: path };
  if (typeof p.sheetName === 'string' && p.sheetName) {
    const wanted = p.sheetName;
    const sheet = book.sheets.find((s) => s.name.toLowerCase() === wanted.toLowerCase());
    if (!sheet) {
      return { status: 'error', ...base, content: '未找到名为 "' + wanted + '" 的 Sheet，可用 Sheet: ' + names.join(', '), availableSheets: names, message: 'Sheet "' + wanted + '" 不存在' };
    }
    const rows = sheet.rows.length;
    return {
      status: 'success',
      ...base,
      content: '文件: ' + file + '\nSheet: ' + sheet.name + '\n行数: ' + rows + '\n\n' + sheetToMarkdown(sheet, maxRows),
      sheetName: sheet.name,
      rowCount: rows,
      headers: sheet.headers,
      message: 'Excel 解析完成 (Sheet: ' + sheet.name + ', ' + rows + ' 行)',
    };
  }
  return {
    status: 'success',
    ...base,
    content: '文件: ' + file + '\n总行数: ' + book.totalRows + '\nSheet 列表: ' + names.join(', ') + '\n\n' + book.sheets.map((s) => sheetToMarkdown(s, maxRows)).join('\n\n'),
    sheetNames: names,
    message: 'Excel 解析完成 (' + book.sheets.length + ' 个 Sheet, ' + book.totalRows + ' 行)',
  };
}
