// Spreadsheets: each sheet's first row as headers and the other rows keyed by them.
import ExcelJS from 'exceljs';
import { errorText } from './deps';
import { checkInflatedSize, INFLATE_BUDGET } from './zip_budget';

export interface SheetData {
  name: string;
  headers: string[];
  rows: Record<string, string>[];
}

export interface WorkbookData {
  sheets: SheetData[];
  totalRows: number;
}

function cellText(cell: ExcelJS.Cell): string {
  try {
    return cell.text ?? '';
  } catch {
    return cell.value == null ? '' : String(cell.value);
  }
}

// A repeated header gets a suffix, so its column is not lost from the keyed rows.
function uniqueHeaders(raw: string[]): string[] {
  const seen = new Map<string, number>();
  return raw.map((h) => {
    const n = (seen.get(h) ?? 0) + 1;
    seen.set(h, n);
    return n === 1 ? h : h + '_' + n;
  });
}

export function readSheet(ws: ExcelJS.Worksheet): SheetData {
  const width = ws.actualColumnCount > 0 ? Math.max(ws.columnCount, 1) : 0;
  const all: string[][] = [];
  ws.eachRow({ includeEmpty: false }, (row) => {
    const cells: string[] = [];
    for (let c = 1; c <= width; c++) cells.push(cellText(row.getCell(c)));
    all.push(cells);
  });
  if (!all.length) return { name: ws.name, headers: [], rows: [] };
  const headers = uniqueHeaders(all[0].map((h, i) => (h.trim() ? h : '列' + (i + 1))));
  const rows = all.slice(1).map((cells) => Object.fromEntries(headers.map((h, i) => [h, cells[i] ?? ''])));
  return { name: ws.name, headers, rows };
}

const cell = (s: string) => String(s ?? '').replace(/\|/g, '\\|').replace(/\r?\n|\r/g, ' ');

export function sheetToMarkdown(sheet: SheetData, limit = 50): string {
  let md = '\n### Sheet: ' + sheet.name + '\n\n';
  md += '| ' + sheet.headers.map(cell).join(' | ') + ' |\n';
  md += '| ' + sheet.headers.map(() => '---').join(' | ') + ' |\n';
  for (const row of sheet.rows.slice(0, limit)) md += '| ' + sheet.headers.map((h) => cell(row[h])).join(' | ') + ' |\n';
  const n = sheet.rows.length;
  if (n > limit) md += '\n*(Displaying first ' + limit + ' of ' + n + ' rows. Total: ' + n + ')*\n';
  return md;
}

export class SpreadsheetParser {
  // `inflateLimit`: bytes a workbook may inflate to.
  constructor(private readonly inflateLimit = INFLATE_BUDGET) {}

  async parse(bytes: Uint8Array | ArrayBuffer, fileName = 'unknown.xlsx'): Promise<WorkbookData> {
    try {
      await checkInflatedSize(bytes, this.inflateLimit);
      const wb = new ExcelJS.Workbook();
      await wb.xlsx.load(bytes instanceof Uint8Array ? (bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer) : bytes);
      const sheets = wb.worksheets.map(readSheet);
      return { sheets, totalRows: sheets.reduce((n, s) => n + s.rows.length, 0) };
    } catch (e) {
      throw new Error('无法解析表格文件 ' + fileName + ': ' + errorText(e));
    }
  }
}
