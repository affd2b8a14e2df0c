// Workbooks from sheets of rows or objects, from a Markdown table or from CSV text.
import ExcelJS from 'exceljs';
import type { ExportHost } from './host';
import { guarded, KINDS, saveExport } from './save';

export const EXCEL_DEFAULT_NAME = '导出数据.xlsx';
export const NO_TABLE = 'Markdown 文本中未找到有效的表格数据';
export const EMPTY_CSV = 'CSV 文本为空';
const FAIL = 'Excel 导出失败:';

export interface SheetInput {
  sheetName: string;
  data: unknown[];
  columnOrder?: string[];
}

// A sheet name the format accepts: no []:*?/\ and at most 31 characters.
export function sheetName(name: string): string {
  return (Array.from(String(name ?? '').replace(/[[\]:*?/\\]/g, '_')).slice(0, 31).join('') || 'Sheet1');
}

// Text width of a cell: characters outside ASCII count twice.
function textWidth(v: unknown): number {
  let w = 0;
  for (const ch of v === null || v === undefined ? '' : String(v)) w += ch.charCodeAt(0) > 127 ? 2 : 1;
  return w;
}

function cellValue(v: unknown): ExcelJS.CellValue {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number' || typeof v === 'string' || typeof v === 'boolean' || v instanceof Date) return v;
  return JSON.stringify(v);
}

function rowsOf(sheet: SheetInput): unknown[][] {
  const data = Array.isArray(sheet.data) ? sheet.data : [];
  if (!data.length) return [];
  if (data.every(Array.isArray)) return data as unknown[][];
  const objects = data.map((d) => (d && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : { value: d }));
  const keys = sheet.columnOrder?.length ? sheet.columnOrder : [...new Set(objects.flatMap((o) => Object.keys(o)))];
  return [keys, ...objects.map((o) => keys.map((k) => o[k]))];
}

export async function workbookBytes(sheets: SheetInput[]): Promise<Uint8Array> {
  const wb = new ExcelJS.Workbook();
  const used = new Set<string>();
  for (const s of sheets.length ? sheets : [{ sheetName: 'Sheet1', data: [] }]) {
    let name = sheetName(s.sheetName);
    for (let n = 2; used.has(name.toLowerCase()); n++) name = sheetName(`${sheetName(s.sheetName).slice(0, 27)}_${n}`);
    used.add(name.toLowerCase());
    const ws = wb.addWorksheet(name);
    const rows = rowsOf(s);
    if (!rows.length) {
      ws.addRow(['暂无数据']);
      continue;
    }
    for (const r of rows) ws.addRow(r.map(cellValue));
    const cols = Math.max(...rows.map((r) => r.length));
    for (let c = 0; c < cols; c++) {
      const widest = Math.max(0, ...rows.slice(0, 101).map((r) => textWidth(r[c])));
      ws.getColumn(c + 1).width = Math.min(50, Math.max(8, widest + 2));
    }
  }
  return new Uint8Array(await wb.xlsx.writeBuffer());
}

// The rows of the lines of a Markdown table; separator lines are skipped.
export function markdownTableRows(markdown: string): string[][] {
  const rows: string[][] = [];
  for (const raw of String(markdown ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line.startsWith('|')) continue;
    const cells = line.replace(/^\|/, '').replace(/\|$/, '').split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|'));
    if (cells.every((c) => /^:?-{1,}:?$/.test(c))) continue;
    rows.push(cells);
  }
  return rows;
}

// CSV text to rows; quoted fields may hold the separator, quotes and line breaks.
export function csvRows(text: string, separator = ','): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let quoted = false;
  const sep = separator || ',';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"' && field === '') quoted = true;
    else if (text.startsWith(sep, i)) { row.push(field); field = ''; i += sep.length - 1; }
    else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && text[i + 1] === '\n') i++;
      row.push(field); rows.push(row); row = []; field = '';
    } else field += ch;
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows.filter((r) => r.some((c) => c !== ''));
}

export function createExcelExporter(host: ExportHost) {
  const save = (data: Uint8Array, fileName: string | undefined, folder?: string | null) =>
    saveExport(host, { data, fileName, defaultName: EXCEL_DEFAULT_NAME, kind: KINDS.xlsx, folder });
  return {
    exportFromData(sheets: SheetInput[], fileName = EXCEL_DEFAULT_NAME, folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, async () => save(await workbookBytes(sheets), fileName, folder));
    },
    exportFromMarkdown(markdown: string, fileName = EXCEL_DEFAULT_NAME, sheet = 'Sheet1', folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, async () => {
        const rows = markdownTableRows(markdown);
        if (!rows.length) throw new Error(NO_TABLE);
        return save(await workbookBytes([{ sheetName: sheet, data: rows }]), fileName, folder);
      });
    },
    exportFromCsv(csv: string, fileName = EXCEL_DEFAULT_NAME, sheet = 'Sheet1', separator = ',', folder?: string | null): Promise<string | null> {
      return guarded(host, FAIL, async () => {
        if (!String(csv ?? '').trim()) throw new Error(EMPTY_CSV);
        return save(await workbookBytes([{ sheetName: sheet, data: csvRows(String(csv), separator) }]), fileName, folder);
      });
    },
  };
}
export type ExcelExporter = ReturnType<typeof createExcelExporter>;
