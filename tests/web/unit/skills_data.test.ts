// The data skills through the skill gateway: JSON, CSV and workbook transforms over files the
// backend and the page's file access read from memory.
import ExcelJS from 'exceljs';
import { beforeEach, describe, expect, it } from 'vitest';
import { dataSkills } from '../../../web/skills/families/data';
import type { Invoke } from '../../../web/skills/interop/backend';
import { RecordingLog } from './support/memory_desktop';
import { memoryFiles, skillGateway } from './support/skill_gateway';

type Args = Record<string, unknown>;
let files: Map<string, string | Uint8Array>;
let data: ReturnType<typeof skillGateway>['data'];
let failure: ReturnType<typeof skillGateway>['failure'];

async function workbook(sheets: Record<string, unknown[][]>): Promise<Uint8Array> {
  const wb = new ExcelJS.Workbook();
  for (const [name, rows] of Object.entries(sheets)) wb.addWorksheet(name).addRows(rows);
  return new Uint8Array(await wb.xlsx.writeBuffer());
}

beforeEach(() => {
  files = new Map();
  const invoke = (async (cmd: string, args: Args) => {
    if (cmd !== 'fs_crud_read') throw new Error('unexpected ' + cmd);
    const f = files.get(String(args.path));
    if (typeof f !== 'string') throw new Error('not found: ' + args.path);
    return f;
  }) as unknown as Invoke;
  ({ data, failure } = skillGateway(dataSkills({ invoke, log: new RecordingLog(), files: memoryFiles(files) })));
});

describe('data.csv_process', () => {
  const csv = 'name,size\n"b",10\n\na,9\nc,100\nd,x\n';

  it('sorts numbers as numbers and texts in the locale order, reversed for desc', async () => {
    expect((await data('data.csv_process', { input: csv, operation: 'sort', column: 'size' })).result.slice(0, 3).map((r: Args) => r.size)).toEqual(['9', '10', '100']);
    const desc = await data('data.csv_process', { input: csv, operation: 'sort', column: 'name', order: 'desc' });
    expect(desc.result.map((r: Args) => r.name)).toEqual(['d', 'c', 'b', 'a']);
    expect(desc.message).toBe("按列 'name' 降序 排序完成");
  });

  it('reads a file, filters numerically, counts only numeric cells and selects columns', async () => {
    files.set('/d/t.tsv', 'k\tv\nx\t2\ny\t11\nz\t');
    expect((await data('data.csv_process', { input: '/d/t.tsv', operation: 'read', delimiter: '\t' })).message).toBe('CSV 解析完成: 3 行, 2 列');
    // As texts "100" < "20" and "9" > "20".
    const f = await data('data.csv_process', { input: csv, operation: 'filter', condition: { column: 'size', op: '<', value: '20' } });
    expect(f.result.map((r: Args) => r.name)).toEqual(['b', 'a']);
    const s = await data('data.csv_process', { input: csv, operation: 'stats', column: 'size' });
    expect(s.content).toBe("列 'size' 统计: 计数=3, 总和=119, 均值=39.67, 最小=9, 最大=100");
    expect((await data('data.csv_process', { input: csv, operation: 'stats', column: 'name' })).message).toBe("列 'name' 中没有数值数据");
    expect((await data('data.csv_process', { input: csv, operation: 'select', columns: ['name'] })).result[0]).toEqual({ name: 'b' });
    expect((await data('data.csv_process', { input: 'only,header', operation: 'read' })).message).toBe('CSV 为空');
  });

  it.each([
    ['filter', 'filter 操作需要 condition 参数'],
    ['sort', 'sort 操作需要 column 参数'],
    ['stats', 'stats 操作需要 column 参数'],
    ['select', 'select 操作需要 columns 数组参数'],
    ['pivot', '不支持的操作: pivot'],
  ])('%s without its parameter fails', async (operation, message) => {
    expect(await failure('data.csv_process', { input: csv, operation })).toContain(message);
  });
});

describe('data.excel_process', () => {
  beforeEach(async () => {
    files.set('/d/b.xlsx', await workbook({ 人员: [['姓名', '部门', '分数'], ['甲', '研发', 1], ['乙', '研发', 2], ['丙', '', 'n/a'], ['丁', '市场', 4]], 空: [] }));
  });

  it('averages a group, names a missing group and rounds to two decimals', async () => {
    const r = await data('data.excel_process', { filePath: '/d/b.xlsx', operation: 'aggregate', groupBy: '部门', column: '分数', aggFunc: 'avg' });
    expect(r.result).toEqual([
      { 部门: '研发', 分数_avg: 1.5, count: 2 },
      { 部门: '(空)', 分数_avg: 0, count: 1 },
      { 部门: '市场', 分数_avg: 4, count: 1 },
    ]);
    expect(r.message).toBe("分组聚合完成: 按 '部门' 分组, 对 '分数' 求 avg, 共 3 组");
  });

  it('cuts results to maxRows, finds sheets in any case and answers an empty sheet', async () => {
    const r = await data('data.excel_process', { filePath: '/d/b.xlsx', operation: 'sort', column: '分数', order: 'desc', maxRows: 2 });
    expect(r.result.map((x: Args) => x.姓名)).toEqual(['丙', '丁']);
    expect(r.returnedRows).toBe(2);
    expect(r.message).toMatch(/ \(仅返回前 2 行\)$/);
    const read = await data('data.excel_process', { filePath: '/d/b.xlsx', operation: 'read', sheetName: '人员' });
    expect(read.availableSheets).toEqual(['人员', '空']);
    expect(read.message).toBe('Excel 读取完成: Sheet "人员", 4 行, 3 列');
    expect((await data('data.excel_process', { filePath: '/d/b.xlsx', operation: 'read', sheetName: '空' })).message).toBe('Sheet "空" 为空');
    expect(await failure('data.excel_process', { filePath: '/d/b.xlsx', operation: 'read', sheetName: 'x' })).toContain('未找到名为 "x" 的 Sheet，可用: 人员, 空');
    expect(await failure('data.excel_process', { filePath: '/d/b.xlsx', operation: 'aggregate', column: '分数' })).toContain('aggregate 操作需要 groupBy 参数');
  });
});

describe('data.json_transform', () => {
  const doc = { a: { items: [{ n: 1, t: 'x' }, { n: 5, t: 'yz' }] }, e: [] };

  it('extracts by path, filters, picks, flattens and formats', async () => {
    files.set('/d/x.json', JSON.stringify(doc));
    const e = await data('data.json_transform', { input: '/d/x.json', operation: 'extract', path: 'a.items[1].t' });
    expect([e.result, e.resultType]).toEqual(['yz', 'string']);
    expect((await data('data.json_transform', { input: doc, operation: 'extract', path: 'a.nope.deeper' })).result).toBeUndefined();
    const items = JSON.stringify(doc.a.items);
    const f = await data('data.json_transform', { input: items, operation: 'filter', condition: { field: 'n', op: '==', value: '5' } });
    expect([f.filteredCount, f.message]).toEqual([1, '过滤完成: 2 → 1 条']);
    expect((await data('data.json_transform', { input: items, operation: 'filter', condition: { field: 't', op: 'contains', value: 'z' } })).result).toEqual([{ n: 5, t: 'yz' }]);
    expect((await data('data.json_transform', { input: items, operation: 'filter', condition: { field: 'n', op: '~', value: 0 } })).filteredCount).toBe(2);
    expect((await data('data.json_transform', { input: items, operation: 'pick', fields: ['t', 'gone'] })).result).toEqual([{ t: 'x' }, { t: 'yz' }]);
    const flat = await data('data.json_transform', { input: doc, operation: 'flatten' });
    expect(flat.result).toEqual({ 'a.items[0].n': 1, 'a.items[0].t': 'x', 'a.items[1].n': 5, 'a.items[1].t': 'yz', e: [] });
    expect((await data('data.json_transform', { input: '[1]', operation: 'format' })).content).toBe('[\n  1\n]');
  });

  it('refuses what an operation needs and is not given', async () => {
    expect(await failure('data.json_transform', { input: '{}', operation: 'filter', condition: {} })).toContain('filter 操作要求输入为数组');
    expect(await failure('data.json_transform', { input: '[]', operation: 'filter' })).toContain('filter 操作需要 condition 参数');
    expect(await failure('data.json_transform', { input: '{}', operation: 'extract' })).toContain('extract 操作需要 path 参数');
  });
});
