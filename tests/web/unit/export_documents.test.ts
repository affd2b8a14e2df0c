// The document exporters against an in-memory host: the tree read from Markdown, chart blocks,
// Word files opened as zips, workbooks read back, and where a file is saved.
import ExcelJS from 'exceljs';
import JSZip from 'jszip';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  BROWSER_DOWNLOAD,
  chartOfBlock,
  createExporters,
  csvRows,
  exportFileName,
  markdownToText,
  markdownToTree,
  renderChartBlocks,
  sheetName,
  treeToMarkdown,
  WORD_TEMPLATES,
  wordTemplate,
} from '../../../web/flow/export';
import { KINDS as SAVE_KINDS } from '../../../web/flow/export/save';
import { imageServer, memoryHost, TINY_PNG } from './support/export_host';

const unzip = async (b: Uint8Array) => JSZip.loadAsync(b);
const docXml = async (b: Uint8Array) => (await unzip(b)).file('word/document.xml')!.async('string');

describe('Markdown to tree', () => {
  it('reads headings, quotes, lists, code, tables, images, rules and layout hints', () => {
    const tree = markdownToTree(
      [
        '# 年度 **报告**',
        '',
        'Intro with ~~old~~ *new* <b>html</b> and a<br>break [layout: Cards]',
        '',
        '> quoted one',
        '>',
        '> quoted two',
        '',
        '- one',
        '- two [layout:grid]',
        '',
        '![pic](http://x/p.png)',
        '',
        '---',
        '',
        '```ts',
        'let a = 1;',
        '```',
        '',
        '| a | b |',
        '|---|---|',
        '| 1 | 2 |',
        '',
        '# Second',
      ].join('\n'),
    );
    expect(tree.meta).toMatchObject({ title: '年度 报告', docType: 'report', language: 'zh-CN', theme: 'default' });
    const [h, p, q1, q2, list, img, code, table, h2] = tree.blocks;
    expect(h).toMatchObject({ type: 'heading', level: 1, text: '年度 报告' });
    expect(p).toMatchObject({ type: 'paragraph', text: 'Intro with old new html and a\nbreak', layoutHint: 'cards' });
    expect(p.type === 'paragraph' && p.tokens.find((r) => r.strike)?.text).toBe('old');
    expect([q1, q2].map((b) => b.type === 'paragraph' && [b.text, b.role])).toEqual([['quoted one', 'quote'], ['quoted two', 'quote']]);
    expect(list).toMatchObject({ type: 'list', ordered: false, items: ['one', 'two'], layoutHint: 'grid' });
    expect(img).toMatchObject({ type: 'image', url: 'http://x/p.png', alt: 'pic', slideBreak: 'after' });
    expect(code).toMatchObject({ type: 'code', language: 'ts', code: 'let a = 1;' });
    expect(table).toMatchObject({ type: 'table', headers: ['a', 'b'], rows: [['1', '2']] });
    expect(h2).toMatchObject({ type: 'heading', text: 'Second' });
    expect(new Set(tree.blocks.map((b) => b.id)).size).toBe(tree.blocks.length);
    expect(tree.blocks[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('turns chart JSON into chart blocks in each data form and keeps bad JSON as code', () => {
    const chart = (o: unknown) => markdownToTree('```json\n' + JSON.stringify(o) + '\n```').blocks[0];
    expect(chart({ type: 'chart', chartTitle: 'T', chartData: [{ label: 'a', value: 1 }, { name: 'b', val: '2' }] })).toMatchObject({
      type: 'chart', chartType: 'bar', chartTitle: 'T', chartData: { labels: ['a', 'b'], datasets: [{ label: 'Data', data: [1, 2] }] },
    });
    expect(chart({ type: 'chart', chartType: 'line', title: 'L', data: { labels: ['x'], values: [3] } })).toMatchObject({ chartType: 'line', chartTitle: 'L', chartData: { datasets: [{ label: 'Data', data: [3] }] } });
    expect(chart({ type: 'chart', data: { labels: ['x', 'y'], series: [{ name: 'S1', data: [1, 2] }, { name: 'S2', data: [3, 4] }] } })).toMatchObject({
      chartData: { labels: ['x', 'y'], datasets: [{ label: 'S1' }, { label: 'S2', data: [3, 4] }] },
    });
    expect(chart({ type: 'chart', labels: ['x'], datasets: [{ label: 'D', data: [5] }] })).toMatchObject({ chartData: { datasets: [{ label: 'D', data: [5] }] } });
    expect(markdownToTree('```json\n{"type": "chart", bad\n```').blocks[0]).toMatchObject({ type: 'code', language: 'json' });
    expect(chart({ type: 'chart', nothing: 1 })).toMatchObject({ type: 'code' });
  });

  it('logs an empty result and writes a tree back as Markdown that reads the same', () => {
    const lines: string[] = [];
    expect(markdownToTree('  \n', { log: (l) => lines.push(l) }).meta.title).toBe('未命名文档');
    expect(lines).toEqual(['Parsed AST is empty']);
    const md = '# T\n\n> q\n\n1. a\n2. b\n\n```py\nx | y\n```\n\n| h | i |\n| --- | --- |\n| 1 \\| 2 | 3 |\n\n---\n\nend\n';
    const once = markdownToTree(md);
    const strip = (t: ReturnType<typeof markdownToTree>) => t.blocks.map(({ id: _id, ...b }) => b);
    expect(strip(markdownToTree(treeToMarkdown(once)))).toEqual(strip(once));
  });

  it('reduces Markdown to plain text with code kept as written', () => {
    const text = markdownToText('# Head\n\n**bold** and _it_ `a*b*c` [link](http://x)<br>next\n\n```\n**kept** <b>\n```\n\n- item\n> quote\n');
    expect(text).toBe('Head\n\nbold and it a*b*c link\nnext\n\n**kept** <b>\n\nitem\nquote\n');
  });

  it('reads 10 MB of Markdown', { timeout: 60_000 }, () => {
    const big = ('## 小节\n\n' + '段落文字 **粗体** 和更多文字。'.repeat(40) + '\n\n- a\n- b\n\n').repeat(Math.ceil(10e6 / 900));
    const tree = markdownToTree(big);
    expect(tree.blocks.length).toBeGreaterThan(30_000);
    expect(markdownToText(big).length).toBeGreaterThan(1e6);
  });
});

describe('chart images', () => {
  it('replaces drawable blocks by PNG data URLs and leaves the rest', async () => {
    const drawn: object[] = [];
    const host = { log: memoryHost().log, renderChart: async (o: object) => (drawn.push(o), TINY_PNG) };
    const md = 'a\n\n```json\n{"type":"chart","title":"销量","chartData":[{"label":"x","value":1}]}\n```\n\n```json\n{"type": "chart", broken\n```\n\n```python\nprint(1)\n```\n';
    const out = await renderChartBlocks(md, host);
    expect(out).toContain('\n![销量](data:image/png;base64,' + Buffer.from(TINY_PNG).toString('base64') + ')\n');
    expect(out).toContain('{"type": "chart", broken');
    expect(out).toContain('print(1)');
    expect(drawn).toHaveLength(1);
    expect(drawn[0]).toMatchObject({ title: { text: '销量', left: 'center' }, series: [{ type: 'bar', data: [1] }] });
    const failing = { log: host.log, renderChart: async () => { throw new Error('no canvas'); } };
    expect(await renderChartBlocks(md, failing)).toBe(md);
  });

  it('draws the chart kinds with their options', () => {
    const of = (chartType: string) => chartOfBlock('', JSON.stringify({ type: 'chart', chartType, chartData: { labels: ['a', 'b'], data: [1, 2] } }));
    expect(of('pie')).toMatchObject({ chartType: 'pie' });
    expect(chartOfBlock('javascript', 'json {"series":[{"name":"s","data":[1]}],"labels":["a"]}')).toMatchObject({ data: { labels: ['a'] } });
    expect(chartOfBlock('python', '{"type":"chart","data":[{"x":"a","y":1}]}')).toBeNull();
  });
});

describe('Word', () => {
  let images: Awaited<ReturnType<typeof imageServer>>;
  beforeAll(async () => {
    images = await imageServer(TINY_PNG);
  });
  afterAll(() => images.close());

  it('takes the title from the first level-1 heading, or from a given file name', async () => {
    const host = memoryHost();
    const { word } = createExporters(host);
    const md = '# 标题 T\n\ntext';
    const a = await word.exportFromMarkdown(md, undefined, undefined, undefined, '/out');
    const b = await word.exportFromMarkdown(md, '季度总结.docx', undefined, undefined, '/out');
    expect([a, b]).toEqual(['/out/导出文档.docx', '/out/季度总结.docx']);
    const title = async (p: string) => (await (await unzip(host.files.get(p)!)).file('docProps/core.xml')!.async('string')).match(/<dc:title>(.*?)<\/dc:title>/)?.[1];
    expect(await title(a!)).toBe('标题 T');
    expect(await title(b!)).toBe('季度总结');
    expect(host.lines).toContain('info [FileService] 文件已直接保存: /out/导出文档.docx');
  });

  it('adds a table of contents from three headings on, with the styles, footer and fonts of the template', async () => {
    const host = memoryHost();
    const { word } = createExporters(host);
    const two = await word.exportFromMarkdown('# A\n\n## B\n\ntext', 'two', 'official_v1', null, '/o');
    const three = await word.exportFromMarkdown('# A\n\n## B\n\n## C\n\n1. x\n2. y\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\n```js\nlet a;\n```', 'three', 'official_v1', null, '/o');
    const x2 = await docXml(host.files.get(two!)!);
    const x3 = await docXml(host.files.get(three!)!);
    expect(x2).not.toContain('TOC \\h \\o');
    expect(x3).toContain('TOC \\h \\o');
    expect(x3).toContain('w:val="OB_List_Number"');
    expect(x3).toContain('1  │ ');
    const zip = await unzip(host.files.get(three!)!);
    const styles = await zip.file('word/styles.xml')!.async('string');
    for (const id of ['Heading1', 'Heading4', 'OB_Body', 'OB_Quote', 'OB_Code_Block', 'OB_Table_Header', 'OB_Block_Note']) expect(styles).toContain(`w:styleId="${id}"`);
    expect(styles).toContain('FangSong');
    const footers = await Promise.all(Object.keys(zip.files).filter((f) => /footer\d*\.xml$/.test(f)).map((f) => zip.file(f)!.async('string')));
    expect(footers.join('')).toContain('保密文件');
    expect(footers.join('')).toMatch(/NUMPAGES/);
    // The cover writes the company in red with a date in Chinese numerals.
    expect(x3).toContain('ORBITANE INTELLIGENCE文件');
    expect(x3).toMatch(/二〇\S+年\S+月\S+日/);
  });

  it('falls back to the default template for unknown ids and takes a theme colour as primary', () => {
    expect(wordTemplate('business_modern_v1')).toBe(WORD_TEMPLATES.edu_v1);
    expect(wordTemplate('biz_v1', '#abc').primary).toBe('#AABBCC');
    expect(wordTemplate('biz_v1', 'not a colour').primary).toBe('#0F172A');
  });

  it('places images and writes a warning line for a 404 or a stalled download', async () => {
    // Long enough for the served images on a busy machine; the stalled one never answers.
    const host = memoryHost({ imageTimeoutMs: 2000 });
    const { word } = createExporters(host);
    const md = `![ok](${images.base}/png)\n\n![](${images.base}/missing.png)\n\n![](${images.base}/stall)\n\n![inline](data:image/png;base64,${Buffer.from(TINY_PNG).toString('base64')})`;
    const path = await word.exportFromMarkdown(md, 'img', undefined, undefined, '/o');
    const zip = await unzip(host.files.get(path!)!);
    const xml = await zip.file('word/document.xml')!.async('string');
    expect(xml).toContain('⚠ 图片加载失败: ' + `${images.base}/missing.png`.slice(0, 50));
    expect(xml).toContain('⚠ 图片加载超时 (2s)');
    expect(xml.match(/<pic:pic\b/g)).toHaveLength(2);
  });
});

describe('saving', () => {
  it('keeps a file inside the given folder and adds the extension', () => {
    expect(exportFileName('../../x', SAVE_KINDS.docx, 'd.docx')).toBe('x.docx');
    expect(exportFileName('..\\..\\evil.PDF', SAVE_KINDS.pdf, 'd.pdf')).toBe('evil.PDF');
    expect(exportFileName('..', SAVE_KINDS.xlsx, '导出数据.xlsx')).toBe('导出数据.xlsx');
    expect(exportFileName('notes.txt', SAVE_KINDS.md, 'd.md')).toBe('notes.txt');
    expect(exportFileName('v1.2.release-notes', SAVE_KINDS.md, 'd.md')).toBe('v1.2.release-notes.md');
  });

  it('asks with the dialog, honours a cancel and downloads through the page without a dialog', async () => {
    const chosen = memoryHost({ dialogAnswer: '/home/u/a.md' });
    expect(await createExporters(chosen).markdown.exportFromText('# x', 'sub/a')).toBe('/home/u/a.md');
    expect(chosen.dialogs).toEqual([{ defaultPath: 'a.md', filters: [{ name: 'Markdown Document', extensions: ['md'] }] }]);
    expect(chosen.notices).toEqual([{ message: '导出成功!', kind: 'success' }]);

    const cancelled = memoryHost({ dialogAnswer: null });
    expect(await createExporters(cancelled).generateTxt('# x')).toBeNull();
    expect(cancelled.dialogs[0].filters).toEqual([{ name: 'Text Document', extensions: ['txt'] }]);
    expect(cancelled.notices).toEqual([{ message: '已取消保存', kind: 'info' }]);

    const browser = memoryHost({ dialogAnswer: new Error('the shell bridge is not available') });
    expect(await createExporters(browser).generateTxt('**x**', 'plain')).toBe(BROWSER_DOWNLOAD + 'plain.txt');
    expect(new TextDecoder().decode(browser.downloads[0].data)).toBe('x\n');
    expect(browser.downloads[0].mime).toBe(SAVE_KINDS.txt.mime);
    expect(browser.notices).toEqual([{ message: '导出成功 (浏览器模式)!', kind: 'success' }]);
  });

  it('answers null and tells the user when writing fails', async () => {
    const host = memoryHost({ writeFile: async () => { throw new Error('disk full'); } });
    expect(await createExporters(host).markdown.exportFromText('x', 'a', '/o')).toBeNull();
    expect(host.lines).toContain('error Markdown export failed: disk full');
    expect(host.notices).toEqual([{ message: 'Markdown export failed: disk full', kind: 'error' }]);
    const noBridge = memoryHost({ writeFile: async () => { throw new Error('the file-system plug-in is not installed in this page'); } });
    await createExporters(noBridge).markdown.exportFromText('x', 'a', '/o');
    expect(noBridge.notices[0].message).toBe('导出功能仅在桌面客户端中可用');
  });
});

describe('Excel', () => {
  const read = async (b: Uint8Array) => {
    const wb = new ExcelJS.Workbook();
    await wb.xlsx.load(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer);
    return wb;
  };

  it('writes sheets of objects and rows with clean names, fitted widths and an empty-sheet cell', async () => {
    const host = memoryHost();
    const path = await createExporters(host).excel.exportFromData(
      [
        { sheetName: 'a/b:c[d]*?e\\f and a very long tail beyond', data: [{ 名称: '苹果', n: 1 }, { n: 2, extra: 'x' }], columnOrder: ['n', '名称'] },
        { sheetName: 'rows', data: [['h1', 'h2'], ['v', 'a much longer value than fifty characters would allow in any column at all']] },
        { sheetName: 'empty', data: [] },
      ],
      undefined,
      '/o',
    );
    expect(path).toBe('/o/导出数据.xlsx');
    const wb = await read(host.files.get(path!)!);
    const [s1, s2, s3] = wb.worksheets;
    expect(s1.name).toBe('a_b_c_d___e_f and a very long t');
    expect(s1.getRow(1).values).toEqual([undefined, 'n', '名称']);
    expect(s1.getRow(3).values).toEqual([undefined, 2]);
    expect(s1.getColumn(2).width).toBe(8);
    expect(s2.getColumn(2).width).toBe(50);
    expect(s3.getCell('A1').value).toBe('暂无数据');
  });

  it('reads Markdown tables and CSV, and refuses text without either', async () => {
    const host = memoryHost();
    const { excel } = createExporters(host);
    const md = await excel.exportFromMarkdown('intro\n| 名称 | 数量 |\n|:---|---:|\n| a | 1 |\n| b \\| c | 2 |\n', 't', 'S', '/o');
    expect((await read(host.files.get(md!)!)).getWorksheet('S')!.getSheetValues().slice(1).map((r) => (r as unknown[]).slice(1))).toEqual([['名称', '数量'], ['a', '1'], ['b | c', '2']]);
    expect(csvRows('a;"b;c"\n"q""x";\n\n', ';')).toEqual([['a', 'b;c'], ['q"x', '']]);
    expect(await excel.exportFromMarkdown('no table here', 't', 'S', '/o')).toBeNull();
    expect(await excel.exportFromCsv('  \n', 't', 'S', ',', '/o')).toBeNull();
    expect(host.notices.map((n) => n.message)).toEqual(['Excel 导出失败: Markdown 文本中未找到有效的表格数据', 'Excel 导出失败: CSV 文本为空']);
    expect(sheetName('x'.repeat(40))).toHaveLength(31);
  });
});
