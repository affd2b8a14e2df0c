// Data skills: JSON, CSV and spreadsheet transforms (extract, filter, sort, statistics, grouping).
import { SpreadsheetParser, type SheetData } from '../../flow/parsers/spreadsheet';
import type { ParserFiles } from '../../flow/parsers/deps';
import { SkillCategory, type BuiltinSkill } from '../types';
import type { SkillHost } from './host';
import { params, text } from './screen_ocr_ui_debug';

type Row = Record<string, unknown>;
export interface Condition {
  column?: string;
  field?: string;
  op?: string;
  value?: unknown;
}

const isObject = (v: unknown): v is Row => !!v && typeof v === 'object' && !Array.isArray(v);

// A cell that reads as a finite number; blank texts are not numbers.
function asNumber(v: unknown): number | undefined {
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

// The JSON filter's test: loose equality for == and =, text containment for contains; an unknown
// operator keeps the item.
function compareLoose(left: unknown, op: string, right: unknown): boolean {
  switch (op) {
    case '==':
    case '=':
      // eslint-disable-next-line eqeqeq
      return left == right;
    case '!=':
      // eslint-disable-next-line eqeqeq
      return left != right;
    case '>':
      return (left as number) > (right as number);
    case '>=':
      return (left as number) >= (right as number);
    case '<':
      return (left as number) < (right as number);
    case '<=':
      return (left as number) <= (right as number);
    case 'contains':
      return String(left).includes(String(right));
  }
  return true;
}

// Table cells compare as numbers when both sides are numbers, else as the JSON filter does.
export function compareCells(left: unknown, op: string, right: unknown): boolean {
  const a = asNumber(left);
  const b = asNumber(right);
  if (a !== undefined && b !== undefined && op !== 'contains') return compareLoose(a, op, b);
  return compareLoose(left, op, right);
}

const collator = new Intl.Collator();

export function sortRows<T extends Row>(rows: T[], column: string, order: unknown): T[] {
  const sorted = [...rows].sort((x, y) => {
    const a = asNumber(x[column]);
    const b = asNumber(y[column]);
    if (a !== undefined && b !== undefined) return a - b;
    return collator.compare(String(x[column] ?? ''), String(y[column] ?? ''));
  });
  return order === 'desc' ? sorted.reverse() : sorted;
}

const round2 = (n: number) => Math.round(n * 100) / 100;

export function columnStats(rows: Row[], column: string) {
  let count = 0;
  let sum = 0;
  let min = Infinity;
  let max = -Infinity;
  for (const r of rows) {
    const n = asNumber(r[column]);
    if (n === undefined) continue;
    count++;
    sum += n;
    if (n < min) min = n;
    if (n > max) max = n;
  }
  if (!count) return undefined;
  return { count, sum: round2(sum), average: round2(sum / count), min, max };
}

const statsText = (column: string, s: NonNullable<ReturnType<typeof columnStats>>) =>
  "列 '" + column + "' 统计: 计数=" + s.count + ', 总和=' + s.sum + ', 均值=' + s.average + ', 最小=' + s.min + ', 最大=' + s.max;

function conditionOf(v: unknown): Condition | undefined {
  if (isObject(v)) return v as Condition;
  if (typeof v === 'string' && v.trim()) {
    try {
      const c = JSON.parse(v);
      return isObject(c) ? (c as Condition) : undefined;
    } catch {
      return undefined;
    }
  }
  return undefined;
}

function listOf(v: unknown): string[] | undefined {
  if (Array.isArray(v)) return v.map(String);
  if (typeof v === 'string' && v.trim()) {
    try {
      const l = JSON.parse(v);
      if (Array.isArray(l)) return l.map(String);
    } catch {
      // a comma list
    }
    return v.split(',').map((s) => s.trim()).filter(Boolean);
  }
  return undefined;
}

const pickFields = (o: unknown, fields: string[]) => (isObject(o) ? Object.fromEntries(fields.filter((f) => f in o).map((f) => [f, o[f]])) : o);

// A path such as "a.b[2].c": "[n]" reads as ".n"; a missing step gives nothing.
export function valueAtPath(value: unknown, path: string): unknown {
  let at: unknown = value;
  for (const step of path.replace(/\[(\d+)\]/g, '.$1').split('.').filter(Boolean)) {
    if (at == null || typeof at !== 'object') return undefined;
    at = (at as Row)[step];
  }
  return at;
}

export function flatten(value: unknown, prefix = '', out: Row = {}): Row {
  if (Array.isArray(value)) {
    if (!value.length && prefix) out[prefix] = [];
    value.forEach((v, i) => flatten(v, prefix + '[' + i + ']', out));
  } else if (isObject(value)) {
    const keys = Object.keys(value);
    if (!keys.length && prefix) out[prefix] = {};
    for (const k of keys) flatten(value[k], prefix ? prefix + '.' + k : k, out);
  } else {
    out[prefix] = value;
  }
  return out;
}

const typeOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

async function inputText(host: SkillHost, input: unknown, exts: string[]): Promise<string> {
  if (typeof input !== 'string') return JSON.stringify(input);
  const t = input.trim();
  if (exts.some((e) => t.toLowerCase().endsWith(e))) return String(await host.invoke('fs_crud_read', { path: t }));
  return input;
}

export function jsonTransform(data: unknown, p: Row): Row {
  const op = String(p.operation ?? '');
  switch (op) {
    case 'extract': {
      if (typeof p.path !== 'string' || !p.path) throw new Error('extract 操作需要 path 参数');
      const result = valueAtPath(data, p.path);
      return { status: 'success', result, resultType: typeOf(result), message: "成功提取路径 '" + p.path + "' 的值" };
    }
    case 'filter': {
      if (!Array.isArray(data)) throw new Error('filter 操作要求输入为数组');
      const c = conditionOf(p.condition);
      if (!c) throw new Error('filter 操作需要 condition 参数');
      const field = String(c.field ?? c.column ?? '');
      const result = data.filter((item) => compareLoose(isObject(item) ? item[field] : undefined, String(c.op ?? '=='), c.value));
      return { status: 'success', result, originalCount: data.length, filteredCount: result.length, message: '过滤完成: ' + data.length + ' → ' + result.length + ' 条' };
    }
    case 'pick': {
      const fields = listOf(p.fields);
      if (!fields) throw new Error('pick 操作需要 fields 数组参数');
      const result = Array.isArray(data) ? data.map((o) => pickFields(o, fields)) : pickFields(data, fields);
      return { status: 'success', result, message: '保留字段: ' + fields };
    }
    case 'flatten': {
      const result = flatten(data);
      const n = Object.keys(result).length;
      return { status: 'success', result, fieldCount: n, message: '展平完成，共 ' + n + ' 个字段' };
    }
    case 'format': {
      const result = JSON.stringify(data, null, 2);
      return { status: 'success', result, content: result, message: 'JSON 格式化完成（' + result.length + ' 字符）' };
    }
  }
  throw new Error('不支持的操作: ' + op);
}

const unquote = (cell: string) => cell.trim().replace(/^"/, '').replace(/"$/, '');

export function parseCsv(textIn: string, delimiter = ','): { headers: string[]; rows: Record<string, string>[] } | undefined {
  const lines = textIn.split(/\r?\n|\r/);
  if (lines.length < 2) return undefined;
  const headers = lines[0].split(delimiter).map(unquote);
  const rows: Record<string, string>[] = [];
  for (let i = 1; i < lines.length; i++) {
    if (!lines[i].trim()) continue;
    const cells = lines[i].split(delimiter).map(unquote);
    rows.push(Object.fromEntries(headers.map((h, j) => [h, cells[j] ?? ''])));
  }
  return { headers, rows };
}

// The table operations shared by CSV and spreadsheet data; `label` prefixes the messages.
function tableOperation(op: string, rows: Row[], p: Row, label: string): Row {
  switch (op) {
    case 'filter': {
      const c = conditionOf(p.condition);
      if (!c) throw new Error('filter 操作需要 condition 参数');
      const column = String(c.column ?? c.field ?? '');
      const result = rows.filter((r) => compareCells(r[column], String(c.op ?? '=='), c.value));
      return { status: 'success', result, rowCount: result.length, message: label + '过滤完成: ' + rows.length + ' → ' + result.length + ' 行' };
    }
    case 'sort': {
      if (typeof p.column !== 'string' || !p.column) throw new Error('sort 操作需要 column 参数');
      const result = sortRows(rows, p.column, p.order);
      return { status: 'success', result, rowCount: result.length, message: label + "按列 '" + p.column + "' " + (p.order === 'desc' ? '降序' : '升序') + ' 排序完成' };
    }
    case 'stats': {
      if (typeof p.column !== 'string' || !p.column) throw new Error('stats 操作需要 column 参数');
      const s = columnStats(rows, p.column);
      if (!s) return { status: 'success', result: null, message: label + "列 '" + p.column + "' 中没有数值数据" };
      const content = statsText(p.column, s);
      return { status: 'success', result: { column: p.column, ...s }, content, message: label + content };
    }
    case 'select': {
      const columns = listOf(p.columns);
      if (!columns) throw new Error('select 操作需要 columns 数组参数');
      const result = rows.map((r) => Object.fromEntries(columns.map((c) => [c, r[c] ?? ''])));
      return { status: 'success', result, rowCount: result.length, message: label + '选取列: ' + columns + ' (' + result.length + ' 行)' };
    }
  }
  throw new Error('不支持的操作: ' + op);
}

export function csvProcess(textIn: string, p: Row): Row {
  const delimiter = typeof p.delimiter === 'string' && p.delimiter ? p.delimiter.replace('\\t', '\t') : ',';
  const table = parseCsv(textIn, delimiter);
  if (!table) return { status: 'success', result: [], rowCount: 0, message: 'CSV 为空' };
  const op = String(p.operation ?? '');
  if (op === 'read') {
    return { status: 'success', result: table.rows, rowCount: table.rows.length, columns: table.headers, message: 'CSV 解析完成: ' + table.rows.length + ' 行, ' + table.headers.length + ' 列' };
  }
  return tableOperation(op, table.rows, p, '');
}

const AGG = ['sum', 'count', 'avg', 'min', 'max'] as const;

export function aggregate(rows: Row[], groupBy: string, column: string, funcIn: unknown): Row[] {
  const func = AGG.includes(funcIn as (typeof AGG)[number]) ? (funcIn as string) : 'sum';
  const groups = new Map<string, { values: number[]; count: number }>();
  for (const r of rows) {
    const raw = r[groupBy];
    const key = raw == null || raw === '' ? '(空)' : String(raw);
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { values: [], count: 0 }));
    g.count++;
    const n = asNumber(r[column]);
    if (n !== undefined) g.values.push(n);
  }
  return [...groups].map(([key, g]) => {
    const v = g.values;
    let value = 0;
    if (v.length) {
      if (func === 'count') value = v.length;
      else if (func === 'avg') value = v.reduce((a, b) => a + b, 0) / v.length;
      else if (func === 'min') value = Math.min(...v);
      else if (func === 'max') value = Math.max(...v);
      else value = v.reduce((a, b) => a + b, 0);
    }
    return { [groupBy]: key, [column + '_' + func]: round2(value), count: g.count };
  });
}

export function findSheet(sheets: SheetData[], wanted: unknown): SheetData {
  if (typeof wanted !== 'string' || !wanted) {
    if (!sheets.length) throw new Error('工作簿中没有 Sheet');
    return sheets[0];
  }
  const sheet = sheets.find((s) => s.name.toLowerCase() === wanted.toLowerCase());
  if (!sheet) throw new Error('未找到名为 "' + wanted + '" 的 Sheet，可用: ' + sheets.map((s) => s.name).join(', '));
  return sheet;
}

export function excelProcess(sheets: SheetData[], p: Row): Row {
  const sheet = findSheet(sheets, p.sheetName);
  const name = sheet.name;
  const headers = sheet.headers;
  if (!sheet.rows.length) return { status: 'success', result: [], rowCount: 0, sheetName: name, headers, message: 'Sheet "' + name + '" 为空' };
  const maxRows = asNumber(p.maxRows) && (p.maxRows as number) > 0 ? Math.floor(Number(p.maxRows)) : 200;
  const op = String(p.operation ?? '');
  let answer: Row;
  if (op === 'read') {
    answer = {
      status: 'success',
      result: sheet.rows,
      headers,
      rowCount: sheet.rows.length,
      availableSheets: sheets.map((s) => s.name),
      message: 'Excel 读取完成: Sheet "' + name + '", ' + sheet.rows.length + ' 行, ' + headers.length + ' 列',
    };
  } else if (op === 'aggregate') {
    if (typeof p.groupBy !== 'string' || !p.groupBy) throw new Error('aggregate 操作需要 groupBy 参数');
    if (typeof p.column !== 'string' || !p.column) throw new Error('aggregate 操作需要 column 参数（目标聚合列）');
    const func = AGG.includes(p.aggFunc as (typeof AGG)[number]) ? String(p.aggFunc) : 'sum';
    const result = aggregate(sheet.rows, p.groupBy, p.column, func);
    answer = { status: 'success', result, rowCount: result.length, message: "分组聚合完成: 按 '" + p.groupBy + "' 分组, 对 '" + p.column + "' 求 " + func + ', 共 ' + result.length + ' 组' };
  } else {
    answer = tableOperation(op, sheet.rows, p, 'Sheet "' + name + '" ');
  }
  answer.sheetName = name;
  if (Array.isArray(answer.result) && answer.result.length > maxRows) {
    answer.result = answer.result.slice(0, maxRows);
    answer.returnedRows = maxRows;
    answer.message = String(answer.message) + ' (仅返回前 ' + maxRows + ' 行)';
  }
  return answer;
}

function needFiles(host: SkillHost): ParserFiles {
  if (!host.files) throw new Error('当前页面无法读取文件');
  return host.files;
}

export async function readWorkbookSheets(host: SkillHost, path: string): Promise<SheetData[]> {
  const file = path.split(/[\\/]/).pop() || 'unknown.xlsx';
  return (await new SpreadsheetParser().parse(await needFiles(host).readFile(path), file)).sheets;
}

const condition = { type: 'object', description: '条件 {column/field, op, value}，op 为 ==、!=、>、>=、<、<=、contains' };
const list = (description: string) => ({ type: 'array', items: { type: 'string' }, description });

export function dataSkills(host: SkillHost): BuiltinSkill[] {
  const base = { category: SkillCategory.FILE_OPERATION, safetyLevel: 'safe' as const };
  return [
    {
      ...base,
      name: 'data.json_transform',
      priority: 50,
      description: '转换 JSON 数据：按路径提取、按条件过滤数组、保留字段、展平或格式化（输入为 JSON 文本或 .json 文件路径）。',
      tags: ['json', '转换', '提取', '过滤'],
      examples: [{ userSays: '提取 JSON 中 data.items 的值', params: { input: '{"data":{"items":[1]}}', operation: 'extract', path: 'data.items' } }],
      parameters: params(
        {
          input: text('JSON 文本，或以 .json 结尾的文件路径'),
          operation: { type: 'string', enum: ['extract', 'filter', 'pick', 'flatten', 'format'], description: '操作' },
          path: text('extract 的路径，如 data.items[0].name'),
          condition,
          fields: list('pick 保留的字段'),
        },
        ['input', 'operation'],
      ),
      handler: async (p) => jsonTransform(JSON.parse(await inputText(host, p.input, ['.json'])), p),
    },
    {
      ...base,
      name: 'data.csv_process',
      description: '处理 CSV 数据：读取、过滤、按列排序、数值统计或选取列（输入为 CSV 文本或 .csv/.tsv 文件路径）。',
      tags: ['csv', '表格', '排序', '统计'],
      examples: [{ userSays: '把 CSV 按价格排序', params: { input: 'data.csv', operation: 'sort', column: '价格' } }],
      parameters: params(
        {
          input: text('CSV 文本，或以 .csv/.tsv 结尾的文件路径'),
          operation: { type: 'string', enum: ['read', 'filter', 'sort', 'stats', 'select'], description: '操作' },
          column: text('排序或统计的列'),
          condition,
          columns: list('select 选取的列'),
          order: { type: 'string', enum: ['asc', 'desc'], description: '排序方向' },
          delimiter: text('分隔符，默认 ","'),
        },
        ['input', 'operation'],
      ),
      handler: async (p) => csvProcess(await inputText(host, p.input, ['.csv', '.tsv']), p),
    },
    {
      ...base,
      name: 'data.excel_process',
      priority: 60,
      description: '处理 Excel 表格：读取、过滤、排序、统计、选取列或分组聚合（sum/count/avg/min/max）。',
      tags: ['excel', '表格', '聚合', '统计'],
      examples: [{ userSays: '按部门汇总销售额', params: { filePath: 'C:/data.xlsx', operation: 'aggregate', groupBy: '部门', column: '销售额' } }],
      parameters: params(
        {
          filePath: text('Excel 文件路径'),
          operation: { type: 'string', enum: ['read', 'filter', 'sort', 'stats', 'select', 'aggregate'], description: '操作' },
          sheetName: text('Sheet 名称，默认第一个'),
          column: text('排序、统计或聚合的列'),
          condition,
          columns: list('select 选取的列'),
          order: { type: 'string', enum: ['asc', 'desc'], description: '排序方向' },
          groupBy: text('分组列'),
          aggFunc: { type: 'string', enum: [...AGG], description: '聚合函数，默认 sum' },
          maxRows: { type: 'number', description: '最多返回的行数，默认 200' },
        },
        ['filePath', 'operation'],
      ),
      handler: async (p) => excelProcess(await readWorkbookSheets(host, String(p.filePath)), p),
    },
  ];
}
