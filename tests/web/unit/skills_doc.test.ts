// The document skills through the skill gateway over the real exporters and an export host that
// keeps files in memory.
import ExcelJS from 'exceljs';
import { beforeEach, describe, expect, it } from 'vitest';
import { docSkills } from '../../../web/skills/families/doc_app';
import type { Invoke } from '../../../web/skills/interop/backend';
import { makeDocx, wordParagraph } from './support/documents';
import { memoryHost, type MemoryHost } from './support/export_host';
import { RecordingLog } from './support/memory_desktop';
import { memoryFiles, skillGateway } from './support/skill_gateway';

let host: MemoryHost;
let g: ReturnType<typeof skillGateway>;
const READER = '<html><head><script src="./orbitane-app-sdk.js"></script></head><body><script src="ob-components.js"></script></body></html>';

function setUp(over: Parameters<typeof memoryHost>[0] = {}) {
  host = memoryHost(over);
  const files = memoryFiles(host.files as Map<string, Uint8Array | string>);
  const sdk = { appSdk: () => 'SDK("</script>")', components: () => null };
  g = skillGateway(
    docSkills({ invoke: (async () => undefined) as unknown as Invoke, log: new RecordingLog(), files }, { exportHost: host, template: async (n) => (n === 'epub-reader' ? READER : null), sdk }),
  );
}

async function sheetRows(bytes: Uint8Array): Promise<unknown[][]> {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  const out: unknown[][] = [];
  wb.worksheets[0].eachRow((r) => out.push((r.values as unknown[]).slice(1)));
  return out;
}

beforeEach(() => setUp());

describe('generated documents', () => {
  it('save into the node folder, take an object by its text and refuse content that is none', async () => {
    const r = await g.data('doc.generate_markdown', { content: { text: '# 标题' }, filename: '笔记' }, { nodeDir: '/run/n1' });
    expect(r).toEqual({ status: 'success', path: '/run/n1/笔记.md', files: [{ name: '笔记.md', ext: 'md', path: '/run/n1/笔记.md' }], message: 'Markdown file saved at: /run/n1/笔记.md' });
    expect(new TextDecoder().decode(host.files.get('/run/n1/笔记.md'))).toBe('# 标题');
    expect(await g.failure('doc.generate_word', { content: 42, filename: 'x' })).toContain('[doc.generate_word] 文档内容为空或无效（类型: number）');
  });

  it('answer a cancelled dialog as cancelled and a failed write as a failure', async () => {
    setUp({ dialogAnswer: null });
    expect(await g.data('doc.generate_markdown', { content: 'x', filename: 'a' })).toEqual({ status: 'cancelled', message: '用户取消了保存' });
    setUp({
      writeFile: async () => {
        throw new Error('disk full');
      },
    });
    expect(await g.failure('doc.generate_markdown', { content: 'x', filename: 'a' }, { nodeDir: '/run' })).toContain('disk full');
  });

  it('doc.generate_excel refuses data that is not JSON and writes a list of records', async () => {
    expect(await g.failure('doc.generate_excel', { data: '{not json', filename: 'x' }, { nodeDir: '/run' })).toContain('data 参数不是有效的 JSON 字符串');
    const r = await g.data('doc.generate_excel', { data: '{"名称":"A","数量":1}', filename: '表' }, { nodeDir: '/run' });
    expect(r.message).toBe('Excel spreadsheet generated at: /run/表.xlsx');
    expect((await sheetRows(host.files.get('/run/表.xlsx')!)).slice(0, 2)).toEqual([['名称', '数量'], ['A', 1]]);
  });
});

describe('Word documents', () => {
  beforeEach(async () => {
    host.files.set('/d/报告.docx', await makeDocx(wordParagraph('概述', 'Heading1') + wordParagraph('原有正文')));
  });

  it('read by their structure, all of it or the named sections', async () => {
    const all = await g.data('doc.read_word_structured', { filePath: '/d/报告.docx' });
    expect(all.headings).toHaveLength(1);
    expect(all.summary).toMatch(/^文档结构: 1 个标题, 0 个表格, 0 张图片, 文本 \d+ 字符$/);
    const some = await g.data('doc.read_word_structured', { filePath: '/d/报告.docx', sections: ['headings'] });
    expect(Object.keys(some).sort()).toEqual(['headings', 'status', 'summary']);
    expect(some.summary).toBe('文档结构: 1 个标题, 0 个表格, 0 张图片');
  });

  it('get content appended into a new document named after the old one', async () => {
    const r = await g.data('doc.append_to_word', { filePath: '/d/报告.docx', appendContent: '追加的段落' }, { nodeDir: '/run' });
    expect(r.path).toBe('/run/报告_updated.docx');
    const back = await g.data('doc.read_word_structured', { filePath: '/run/报告_updated.docx', sections: ['text'] });
    expect(back.text).toMatch(/概述[\s\S]*原有正文[\s\S]*追加的段落/);
  });
});

describe('doc.edit_excel', () => {
  beforeEach(async () => {
    const wb = new ExcelJS.Workbook();
    wb.addWorksheet('数据').addRows([['Name', 'Qty'], ['a', 1], ['b', 2], ['a', 3]]);
    host.files.set('/d/book.xlsx', new Uint8Array(await wb.xlsx.writeBuffer()));
  });

  it('adds rows, sets a cell and deletes matching rows, saved as a new file or over the old one', async () => {
    const add = await g.data('doc.edit_excel', { filePath: '/d/book.xlsx', operation: 'addRows', data: '[{"Name":"c","Qty":4}]' }, { nodeDir: '/run' });
    expect(add.path).toBe('/run/book_edited.xlsx');
    expect((await sheetRows(host.files.get('/run/book_edited.xlsx')!)).at(-1)).toEqual(['c', 4]);
    await g.data('doc.edit_excel', { filePath: '/d/book.xlsx', operation: 'deleteRows', condition: { column: 'name', value: 'a' }, saveAsNew: false });
    expect(await sheetRows(host.files.get('/d/book.xlsx')!)).toEqual([['Name', 'Qty'], ['b', 2]]);
    const set = await g.data('doc.edit_excel', { filePath: '/d/book.xlsx', operation: 'updateCell', cell: 'b2', value: 9, saveAsNew: false });
    expect(set.message).toBe('已覆盖保存: /d/book.xlsx');
    expect(await sheetRows(host.files.get('/d/book.xlsx')!)).toEqual([['Name', 'Qty'], ['b', '9']]);
  });

  it.each([
    [{ operation: 'addRows', data: '[]' }, 'addRows 需要 data 参数为非空 JSON 数组'],
    [{ operation: 'updateCell' }, 'updateCell 需要 cell 参数（如 "A1"）'],
    [{ operation: 'deleteRows' }, 'deleteRows 需要 condition 参数'],
    [{ operation: 'deleteRows', condition: { column: 'X', value: 1 } }, '未找到列 "X"，可用列: Name, Qty'],
    [{ operation: 'merge' }, '不支持的操作: merge'],
    [{ operation: 'addRows', sheetName: '其他' }, '未找到名为 "其他" 的 Sheet，可用: 数据'],
  ])('%o fails', async (args, message) => {
    expect(await g.failure('doc.edit_excel', { filePath: '/d/book.xlsx', ...args })).toContain(message);
  });
});

describe('app.generate_html', () => {
  it('inlines the SDK, keeps "</script>" in the manifest from ending its element, and knows only its templates', async () => {
    const r = await g.data('app.generate_html', { manifestData: '{"appName":"</script><script>alert(1)</script>"}', templateName: 'epub-reader.html', outputFilename: 'reader' }, { nodeDir: '/run' });
    expect(r.message).toBe('微应用已生成: /run/reader.html');
    const html = new TextDecoder().decode(host.files.get('/run/reader.html'));
    expect(html.match(/<\/script>/g)).toHaveLength(3);
    expect(html).toContain('<script>SDK("<\\/script>")</script>');
    expect(html).toContain('<script src="ob-components.js"></script>');
    const manifest = /window\.__OB_APP_MANIFEST__ = (.*);<\/script>\n<\/head>/.exec(html)![1];
    expect(JSON.parse(manifest)).toEqual({ appName: '</script><script>alert(1)</script>' });
    expect(await g.failure('app.generate_html', { manifestData: '{}', templateName: 'other', outputFilename: 'x' })).toContain('未知模板: other');
  });
});
