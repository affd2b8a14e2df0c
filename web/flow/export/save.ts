// Where an exported file goes: straight into a given folder, else where the save dialog says, else
// (a page outside the program) the page's own download.
import { joinPath } from '../../storage/profiles/files';
import { errorText } from '../parsers/deps';
import type { ExportHost } from './host';

export const BROWSER_DOWNLOAD = 'BrowserDownload://';
export const DESKTOP_ONLY = '导出功能仅在桌面客户端中可用';

export interface FileKind {
  ext: string;
  mime: string;
  filter: string;
}

export const KINDS = {
  docx: { ext: 'docx', mime: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', filter: 'Word Document' },
  pdf: { ext: 'pdf', mime: 'application/pdf', filter: 'PDF Document' },
  xlsx: { ext: 'xlsx', mime: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', filter: 'Excel Spreadsheet' },
  md: { ext: 'md', mime: 'text/markdown;charset=utf-8', filter: 'Markdown Document' },
  txt: { ext: 'txt', mime: 'text/plain;charset=utf-8', filter: 'Text Document' },
} satisfies Record<string, FileKind>;

// The name a file is saved under: only its last path segment, so that it stays in the folder, with
// the kind's extension. A Markdown name that already has a short extension keeps it.
export function exportFileName(name: string | undefined, kind: FileKind, fallback: string): string {
  let base = String(name ?? '').split(/[\\/]/).pop()?.trim() ?? '';
  if (!base || base === '.' || base === '..') base = fallback;
  const lower = base.toLowerCase();
  if (lower.endsWith('.' + kind.ext)) return base;
  if (kind.ext === 'md' && /\.[A-Za-z0-9]{1,5}$/.test(base) && !/^\.+[^.]*$/.test(base)) return base;
  return base + '.' + kind.ext;
}

// A failure of the page's command bridge rather than of the export.
export function bridgeMissing(e: unknown): boolean {
  return /plug-in is not installed|__ORBITANE__|orbitane\(\)|bridge|not available in this page|is not a function/i.test(errorText(e));
}

export interface SaveRequest {
  data: Uint8Array;
  fileName: string | undefined;
  defaultName: string;
  kind: FileKind;
  folder?: string | null;
}

// The saved path, "BrowserDownload://" + name for a page download, or null when cancelled.
// A failed write throws.
export async function saveExport(host: ExportHost, req: SaveRequest): Promise<string | null> {
  const name = exportFileName(req.fileName, req.kind, req.defaultName);
  if (req.folder) {
    const path = joinPath(req.folder, name);
    await host.writeFile(path, req.data);
    host.log.info('[FileService] 文件已直接保存: ' + path);
    return path;
  }
  let chosen: string | null;
  try {
    chosen = await host.saveDialog({ defaultPath: name, filters: [{ name: req.kind.filter, extensions: [req.kind.ext] }] });
  } catch (e) {
    host.log.warn('save dialog unavailable, downloading instead: ' + errorText(e));
    host.download(name, req.data, req.kind.mime);
    host.notify('导出成功 (浏览器模式)!', 'success');
    return BROWSER_DOWNLOAD + name;
  }
  if (!chosen) {
    host.notify('已取消保存', 'info');
    return null;
  }
  await host.writeFile(chosen, req.data);
  host.notify('导出成功!', 'success');
  return chosen;
}

// Runs one export: a failure is logged under `failLine`, told to the user and answered with null.
export async function guarded(host: ExportHost, failLine: string, run: () => Promise<string | null>): Promise<string | null> {
  try {
    return await run();
  } catch (e) {
    host.log.error(failLine + ' ' + errorText(e));
    host.notify(bridgeMissing(e) ? DESKTOP_ONLY : failLine + ' ' + errorText(e), 'error');
    return null;
  }
}
