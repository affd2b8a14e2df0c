// The page's own file chooser, for a machine where the program can show no dialog (browser mode
// without a display): folders and files as the file plug-in lets this page read them, the
// dialog's filters, and a name to save under. With a display the system's dialog is shown and
// this is never seen.
import { createApp, type Component } from 'vue';

export interface DialogFilter {
  name?: string;
  extensions: string[];
}

export interface DialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export type ChooserMode = 'open' | 'save';

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink?: boolean;
}

// What the chooser reads: a folder's entries (the fs plug-in's read_dir), the user's folders.
export interface ChooserFs {
  readDir(path: string): Promise<DirEntry[]>;
  places(): Promise<{ name: string; path: string }[]>;
}

export interface ChooserRequest {
  mode: ChooserMode;
  options: DialogOptions;
  fs: ChooserFs;
}

export type ChooserAnswer = string | string[] | null;

// The program's answer when it has no display for its dialogs.
export const NO_DISPLAY_TEXT = 'no dialog can be shown: no display';

export function isNoDisplay(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text.includes(NO_DISPLAY_TEXT);
}

export function titleOf(mode: ChooserMode, o: DialogOptions): string {
  if (o.title) return o.title;
  if (mode === 'save') return '保存文件';
  if (o.directory) return '选择文件夹';
  return o.multiple ? '选择文件' : '打开文件';
}

export function confirmLabel(mode: ChooserMode, o: DialogOptions): string {
  if (mode === 'save') return '保存';
  return o.directory ? '选择' : '打开';
}

export function filterLabel(f: DialogFilter): string {
  const exts = f.extensions.map((e) => (e === '*' ? '*' : '*.' + e)).join(' ');
  return f.name ? `${f.name} (${exts})` : exts;
}

// Whether a file name passes a filter (any letter case; "*" passes all).
export function matchesFilter(name: string, filter: DialogFilter | undefined): boolean {
  if (!filter || filter.extensions.length === 0) return true;
  const lower = name.toLowerCase();
  return filter.extensions.some((e) => e === '*' || lower.endsWith('.' + e.toLowerCase().replace(/^\./, '')));
}

// What a folder shows: no hidden entries, folders first, then files passing the filter (none
// when choosing folders), each group by name as people sort them.
export function visibleEntries(entries: DirEntry[], o: DialogOptions, filter: DialogFilter | undefined, mode: ChooserMode): DirEntry[] {
  const byName = (a: DirEntry, b: DirEntry) => a.name.localeCompare(b.name, 'zh-CN', { numeric: true, sensitivity: 'base' });
  const shown = entries.filter((e) => !e.name.startsWith('.'));
  const folders = shown.filter((e) => e.isDirectory).sort(byName);
  if (o.directory && mode === 'open') return folders;
  const files = shown.filter((e) => !e.isDirectory && matchesFilter(e.name, filter)).sort(byName);
  return [...folders, ...files];
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

export function parentOf(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

// The folders of a path from the root, each with its name: "/home/ann" gives "/", "home", "ann".
export function crumbs(path: string): { name: string; path: string }[] {
  const out = [{ name: '/', path: '/' }];
  let at = '';
  for (const part of path.split('/').filter(Boolean)) {
    at += '/' + part;
    out.push({ name: part, path: at });
  }
  return out;
}

// Where the chooser starts and the name it proposes: an absolute default path is a folder to open
// in, or (saving) a file whose folder opens with its name proposed; a bare name is proposed in
// the first of the user's folders.
export function startOf(mode: ChooserMode, o: DialogOptions, home: string): { folder: string; name: string } {
  const d = (o.defaultPath ?? '').replace(/\\/g, '/');
  if (mode === 'save') {
    if (d.startsWith('/')) return d.endsWith('/') ? { folder: d, name: '' } : { folder: parentOf(d), name: d.slice(d.lastIndexOf('/') + 1) };
    return { folder: home, name: d };
  }
  return { folder: d.startsWith('/') ? d : home, name: '' };
}

// A name a file can be saved under in the folder: not empty, no separator, not "." or "..".
export function saveNameProblem(name: string): string | null {
  const n = name.trim();
  if (!n) return '请输入文件名';
  if (n.includes('/') || n.includes('\0')) return '文件名不能包含 “/”';
  if (n === '.' || n === '..') return '文件名无效';
  return null;
}

// Shows the chooser over the page and answers as the dialog would: the chosen path (paths when
// several may be chosen), null when cancelled.
export function showFileChooser(view: Component, request: ChooserRequest): Promise<ChooserAnswer> {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    host.dataset.fileChooserHost = '';
    document.body.appendChild(host);
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const app = createApp(view, {
      request,
      onDone: (answer: ChooserAnswer) => {
        app.unmount();
        host.remove();
        previous?.focus();
        resolve(answer);
      },
    });
    app.mount(host);
  });
}
