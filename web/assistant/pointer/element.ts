// The picked element's record as the picker answers it, grown by the enricher, and the facts
// about it every part of the pointer reads the same way.

export interface PickedElement {
  _contextId?: string;
  control_type?: string;
  name?: string;
  class_name?: string;
  automation_id?: string;
  value?: string;
  toggle_state?: string;
  is_enabled?: boolean;
  process_id?: number;
  process_name?: string;
  process_path?: string;
  window_title?: string;
  shortcut_path?: string;
  resolved_file_path?: string;
  is_directory?: boolean;
  framework_id?: string;
  children_summary?: { name?: string; control_type?: string }[];
  text_content?: string;
  selected_text?: string;
  is_text_cursor?: boolean;
  ocr_capture_requested?: boolean;
  ocr_capture_region?: number[] | { x: number; y: number; width: number; height: number } | null;
  ocr_capture_source?: string;
  browser_url?: string;
  bounding_rectangle?: { x?: number; y?: number; width?: number; height?: number } | null;
  icon?: string;
  screenshot_path?: string;
  screenshot_metadata?: unknown;
  ocr_text?: string;
  uia_tree_raw?: unknown[];
  uia_tree_summary?: string;
  uia_tree_count?: number;
  _visual_enrichment_done?: boolean;
  _enrichmentComplete?: boolean;
  _enrichmentError?: string;
  _targetX?: number;
  _targetY?: number;
  [key: string]: unknown;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

const blank = (s: unknown): boolean => typeof s !== 'string' || !s.trim();
export const text = (s: unknown): string => (typeof s === 'string' ? s : '');

// The processes whose windows are the desktop and the file manager: the process says nothing about
// the picked item there.
const SHELL_PROCESSES = new Set([
  'explorer.exe', 'dwm.exe', 'csrss.exe', 'svchost.exe', 'applicationframehost.exe', 'shellexperiencehost.exe',
  'nautilus', 'nemo', 'caja', 'thunar', 'pcmanfm', 'pcmanfm-qt', 'dolphin', 'xfdesktop', 'xfce4-desktop', 'spacefm', 'konqueror', 'gnome-shell', 'ding', 'desktop-icons',
]);
export const isShellProcess = (name: unknown): boolean => SHELL_PROCESSES.has(text(name).trim().toLowerCase());
export const isBrowserProcess = (name: unknown): boolean => /chrome|chromium|msedge|firefox|opera|brave|vivaldi/i.test(text(name));
// The process name without a Windows program suffix.
export const bareProcess = (name: unknown): string => text(name).replace(/\.exe$/i, '');

export function regionOf(e: PickedElement): Region | null {
  const r = e.ocr_capture_region;
  if (Array.isArray(r) && r.length >= 4 && r.slice(0, 4).every((n) => Number.isFinite(n))) return { x: r[0], y: r[1], width: r[2], height: r[3] };
  if (r && !Array.isArray(r) && typeof r === 'object' && [r.x, r.y, r.width, r.height].every((n) => Number.isFinite(n))) return { x: r.x, y: r.y, width: r.width, height: r.height };
  return null;
}
export const isRegionPick = (e: PickedElement): boolean => e.ocr_capture_requested === true;

// The key a window is found by for captures and trees.
export function windowKey(e: PickedElement, log?: (m: string) => void): string {
  const own = e.control_type === 'Window' ? text(e.name) : text(e.window_title);
  if (!blank(own)) return own.trim();
  const proc = bareProcess(e.process_name).trim();
  if (proc) {
    log?.('窗口标题为空，使用进程名作为窗口标识: ' + proc);
    return proc;
  }
  return text(e.class_name).trim();
}

// The separator of a path: the one it already uses.
export const separatorOf = (path: string): string => (/^[a-z]:\\/i.test(path) || (path.includes('\\') && !path.includes('/')) ? '\\' : '/');
export function joinPath(dir: string, name: string): string {
  const sep = separatorOf(dir);
  return dir.replace(/[\\/]+$/, '') + sep + name.replace(/^[\\/]+/, '');
}
export function parentOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (i < 0) return '';
  if (i === 0) return path[0];
  return path.slice(0, i);
}
export const lastPart = (path: string): string => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '';
export const isAbsolutePath = (p: string): boolean => p.startsWith('/') || p.startsWith('~/') || p === '~' || /^[a-z]:[\\/]/i.test(p);
export const extensionOf = (name: string): string => {
  const base = lastPart(name);
  const i = base.lastIndexOf('.');
  return i > 0 ? base.slice(i).toLowerCase() : '';
};
