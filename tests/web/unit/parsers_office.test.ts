// Word, spreadsheet and slide files built in memory, hostile ones included: each bad file must
// answer the parser's failure text quickly instead of hanging or filling memory.
import ExcelJS from 'exceljs';
import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../../web/flow/parsers/deps';
import { SlidesParser } from '../../../web/flow/parsers/slides';
import { sheetToMarkdown, SpreadsheetParser } from '../../../web/flow/parsers/spreadsheet';
import { WordParser } from '../../../web/flow/parsers/word';
import { INFLATE_BUDGET, InflateBudget } from '../../../web/flow/parsers/zip_budget';
import { makeDocx, makeZip, makeZipBomb, wordParagraph } from './support/documents';

// Bombs are tried against a small budget: inflating past the real one takes seconds of a busy machine.
const LIMIT = 8 * 1048576;
const BOMB_MB = 10;

async function timed<T>(p: Promise<T>): Promise<T> {
  const started = performance.now();
  try {
    return await p;
  } finally {
    expect(performance.now() - started).toBeLessThan(20_000);
  }
}

describe('Word', () => {
  function word(files: Record<string, Uint8Array>, text: Record<string, string> = {}) {
    const warnings: string[] = [];
    const invoke = (async (_cmd: string, args: { path: string }) => text[args.path] ?? '') as unknown as Invoke;
    const readFile = async (p: string) => {
      if (!files[p]) throw new Error('missing ' + p);
      return files[p];
    };
    return { parser: new WordParser({ invoke, files: { readFile }, warn: (l) => warnings.push(l), inflateLimit: LIMIT }), warnings };
  }

  it('extracts raw text and the structured view with headings, tables and Markdown', async () => {
    const docx = await makeDocx(
      wordParagraph('报告', 'Heading1') +
        wordParagraph('正文 a & b') +
        '<w:tbl><w:tr><w:tc>' + wordParagraph('名称') + '</w:tc><w:tc>' + wordParagraph('数量') + '</w:tc></w:tr><w:tr><w:tc>' + wordParagraph('苹果') + '</w:tc><w:tc>' + wordParagraph('3') + '</w:tc></w:tr></w:tbl>',
    );
    const { parser } = word({ '/a.docx': docx });
    expect(await parser.parse('/a.docx')).toContain('正文 a & b');
    const s = await parser.parseStructured('/a.docx');
    expect(s.headings).toEqual([{ level: 1, text: '报告' }]);
    expect(s.tables).toEqual([{ headers: ['名称', '数量'], rows: [['苹果', '3']] }]);
    expect(s.markdown).toBe('# 报告\n\n正文 a & b\n\n| 名称 | 数量 |\n| --- | --- |\n| 苹果 | 3 |');
    expect(await parser.parseToMarkdown('/a.docx')).toBe(s.markdown);
  });

  it('reads a text file named .docx as text, but never a real Office file', async () => {
    const { parser, warnings } = word({ '/t.docx': new Uint8Array(Buffer.from('just text')) }, { '/t.docx': 'just text' });
    expect(await parser.parse('/t.docx')).toBe('just text');
    expect(warnings).toEqual(['[WordParser] 尝试使用文本降级读取 (针对伪装的 .docx): /t.docx']);

    const broken = await makeZip({ 'word/other.xml': '<x/>' });
    const office = word({ '/b.docx': broken }, { '/b.docx': 'PK garbage' });
    await expect(office.parser.parse('/b.docx')).rejects.toThrow(/^无法解析 Word 文档: /);
    expect(office.warnings).toEqual([]);
  });

  it.each([
    ['XML nested 100,000 levels', () => makeDocx('<w:p>'.repeat(100_000) + '</w:p>'.repeat(100_000))],
    ['a zip bomb', async () => makeZipBomb('word/document.xml', BOMB_MB, { '[Content_Types].xml': '<Types/>' })],
  ])('fails %s with the Word failure text', async (_, make) => {
    const { parser } = word({ '/x.docx': await make() });
    await expect(timed(parser.parse('/x.docx'))).rejects.toThrow(/^无法解析 Word 文档: /);
    await expect(timed(parser.parseStructured('/x.docx'))).rejects.toThrow(/^无法解析 Word 文档: /);
  }, 60_000);
});

describe('spreadsheet', () => {
  async function workbook(rows: unknown[][]): Promise<Uint8Array> {
    const wb = new ExcelJS.Workbook();
    const ws = wb.addWorksheet('销售');
    for (const r of rows) ws.addRow(r);
    return new Uint8Array(await wb.xlsx.writeBuffer());
  }

  it('keys rows by header, names empty headers by column and keeps repeated headers apart', async () => {
    const data = await workbook([
      ['名称', '金额', '金额', null],
      ['a', 1, 2, 'x'],
      ['b', null, 4],
    ]);
    const r = await new SpreadsheetParser().parse(data);
    expect(r.totalRows).toBe(2);
    expect(r.sheets[0]).toEqual({
      name: '销售',
      headers: ['名称', '金额', '金额_2', '列4'],
      rows: [
        { 名称: 'a', 金额: '1', 金额_2: '2', 列4: 'x' },
        { 名称: 'b', 金额: '', 金额_2: '4', 列4: '' },
      ],
    });
  });

  it('shows 50 of 51 rows with the counts, escaping pipes and line breaks', async () => {
    const rows = Array.from({ length: 51 }, (_, i) => ({ k: i === 0 ? 'a|b\nc' : String(i) }));
    const md = sheetToMarkdown({ name: 'S', headers: ['k'], rows });
    expect(md.startsWith('\n### Sheet: S\n\n| k |\n| --- |\n| a\\|b c |\n')).toBe(true);
    expect(md.split('\n').filter((l) => l.startsWith('| ')).length).toBe(52);
    expect(md.endsWith('| 49 |\n\n*(Displaying first 50 of 51 rows. Total: 51)*\n')).toBe(true);
    expect(sheetToMarkdown({ name: 'S', headers: ['k'], rows: rows.slice(0, 50) })).not.toContain('Displaying');
  });

  it('holds documents to 256 MiB inflated unless told otherwise', () => {
    const budget = new InflateBudget();
    budget.take(INFLATE_BUDGET);
    expect(() => budget.take(1)).toThrow('解压后的内容超过 256 MB 上限');
  });

  it('stops a zip bomb at the inflated-size budget', async () => {
    const bomb = makeZipBomb('xl/worksheets/sheet1.xml', BOMB_MB);
    await expect(timed(new SpreadsheetParser(LIMIT).parse(bomb, 'b.xlsx'))).rejects.toThrow(/^无法解析表格文件 b\.xlsx: 解压后的内容超过 8 MB 上限/);
  }, 30_000);
});

describe('slides', () => {
  const slide = (...texts: string[]) => `<p:sld xmlns:a="a" xmlns:p="p"><p:txBody>${texts.map((t) => `<a:r><a:t>${t}</a:t></a:r>`).join('')}</p:txBody></p:sld>`;

  it('reads slides in numeric order, skipping empty ones', async () => {
    const deck = await makeZip({
      'ppt/slides/slide10.xml': slide('十'),
      'ppt/slides/slide2.xml': slide('二 &amp; 2', 'more'),
      'ppt/slides/slide1.xml': slide(),
      'ppt/slides/_rels/slide1.xml.rels': '<r/>',
    });
    expect(await new SlidesParser().parse(deck)).toBe('### 第 2 页\n\n二 & 2\nmore\n\n---\n\n### 第 10 页\n\n十');
  });

  it('says when there are no slides, and fails a non-archive', async () => {
    expect(await new SlidesParser().parse(await makeZip({ 'a.txt': 'x' }))).toBe('> ⚠️ 未在文件中检测到幻灯片内容。');
    await expect(new SlidesParser().parse(new Uint8Array([1, 2, 3]))).rejects.toThrow(/^PPT 解析失败: /);
  });
});
