// Window creation from the catalogue: the label, the page address with its query, the size, the
// place and the flags of a window, all from its row, and the one call that makes it.
import { invoke } from './runtime/bridge';
import { isValidLabel, idLabel, windowEntry, type WindowEntry, type WindowKind } from './catalogue';

export interface WindowRequest {
  id?: string; // the flow, task or project the window is for
  preWarm?: boolean; // a hidden pre-created window that waits for its activation
  autoRun?: boolean; // workbench: run the flow at once
  showHistory?: boolean; // workbench: open on the run history
  isProject?: boolean; // knowledge graph: the identifier names a project (default) or not
  position?: { x: number; y: number }; // logical pixels, for the rows placed by their opener
  kitePath?: string; // mini-app: its package or page path
  url?: string; // mini-app: the page to load
  appName?: string; // mini-app: its name for the title
}

// The options of "plugin:webview|create_webview_window".
export interface WindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  x?: number;
  y?: number;
  center: boolean;
  visible: boolean;
  decorations: boolean;
  transparent: boolean;
  shadow: boolean;
  alwaysOnTop: boolean;
  skipTaskbar: boolean;
  resizable: boolean;
  maximized: boolean;
  theme?: 'light';
}

// The primary screen in logical pixels.
export interface Screen {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Which identifier holds which label: a label made from the first eight characters of an
// identifier is another identifier's once taken. Kept in local storage, which every window of the
// program shares.
const OWNERS_KEY = 'orbitane-window-ids';

// Where the owners are kept: the page's local storage, or a store of the caller's own.
export interface OwnerStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const pageStorage = (): OwnerStore | undefined => (typeof localStorage === 'undefined' ? undefined : localStorage);

// Label → identifier of the windows made for an identifier.
export function windowOwners(store: OwnerStore | undefined = pageStorage()): Record<string, string> {
  try {
    const v = JSON.parse(store?.getItem(OWNERS_KEY) ?? '{}') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, string>) : {};
  } catch {
    return {};
  }
}

// Notes that `id` holds `label` (every window made for an identifier must be noted, else a second
// identifier sharing its first eight characters would take its window for its own).
export function recordOwner(label: string, id: string, open: readonly string[], store: OwnerStore | undefined = pageStorage()): void {
  const owners = windowOwners(store);
  for (const l of Object.keys(owners)) if (!open.includes(l)) delete owners[l];
  owners[label] = id;
  try {
    store?.setItem(OWNERS_KEY, JSON.stringify(owners));
  } catch {
    // storage refused: the label is still taken, a second identifier then gets its whole one
  }
}

function randomBase36(n: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(n));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

// The label of a window for `id` given the labels of the open windows: the short label unless a
// window of another identifier holds it (or one whose identifier is not known), then the prefix
// and the whole identifier.
export function labelForId(prefix: string, id: string, open: readonly string[], owners: Record<string, string> = windowOwners()): string {
  const short = idLabel(prefix, id);
  if (short === prefix + id || !open.includes(short) || owners[short] === id) return short;
  return prefix + id;
}

// The label a request gets, without the identifier rule's look at the open windows (`open`).
export function windowLabel(entry: WindowEntry, req: WindowRequest, open: readonly string[] = [], now = Date.now()): string {
  if (req.preWarm && entry.precreation === 'pool') return `${entry.poolPrefix}${now}-${randomBase36(4)}`;
  switch (entry.labelRule) {
    case 'fixed':
      return entry.label;
    case 'time':
      return `${entry.label}${now}`;
    case 'id':
      if (req.id) return labelForId(entry.label, req.id, open);
      if (entry.newPrefix) return `${entry.newPrefix}${now}`;
      throw new Error(`a ${entry.kind} window needs an identifier`);
  }
}

// The page's query of a request, in the catalogue's order.
export function windowQuery(entry: WindowEntry, req: WindowRequest): URLSearchParams {
  const q = new URLSearchParams();
  if (req.preWarm && entry.precreation !== 'none') {
    q.set('preWarm', '1');
    return q;
  }
  for (const name of entry.query) {
    if (name === entry.idParam) {
      if (req.id) q.set(name, req.id);
    } else if (name === 'autoRun' || name === 'showHistory') {
      if (req[name]) q.set(name, '1');
    } else if (name === 'isProject') {
      q.set(name, String(req.isProject ?? true));
    } else if (name === 'kite_path') {
      if (req.kitePath) q.set(name, req.kitePath);
    }
  }
  return q;
}

// The whole creation options of a request under `label`.
export function windowOptions(kind: WindowKind, req: WindowRequest, label: string, screen: Screen): WindowOptions {
  const entry = windowEntry(kind);
  const f = entry.flags;
  const pre = req.preWarm === true && entry.precreation !== 'none';
  const query = windowQuery(entry, req).toString();
  const page = kind === 'applet' ? (req.url ?? '') : entry.file.slice(1);
  const o: WindowOptions = {
    label,
    url: query ? `${page}${page.includes('?') ? '&' : '?'}${query}` : page,
    title: kind === 'applet' && req.appName ? `Orbitane - ${req.appName}` : entry.title,
    width: entry.width,
    height: entry.height,
    center: f.center,
    visible: f.visible,
    decorations: f.decorations,
    transparent: f.transparent,
    shadow: f.shadow,
    alwaysOnTop: f.alwaysOnTop,
    // A pooled window stays out of the taskbar until it is handed out.
    skipTaskbar: f.skipTaskbar || (pre && entry.precreation === 'pool'),
    resizable: f.resizable,
    maximized: f.maximized,
  };
  if (f.theme) o.theme = f.theme;
  if (pre && entry.precreated) {
    Object.assign(o, { width: entry.precreated.width, height: entry.precreated.height, x: entry.precreated.x, y: entry.precreated.y });
  } else if (entry.placement === 'bottom-center') {
    o.x = screen.x + Math.round((screen.width - entry.width) / 2);
    o.y = screen.y + screen.height - entry.height - 48;
  } else if (entry.placement === 'given' && req.position) {
    o.x = req.position.x;
    o.y = req.position.y;
  }
  return o;
}


async function primaryScreen(): Promise<Screen> {
  const m = await invoke('plugin:window|primary_monitor');
  if (!m) return { x: 0, y: 0, width: 1920, height: 1080 };
  const s = m.scaleFactor > 0 ? m.scaleFactor : 1;
  return { x: m.position.x / s, y: m.position.y / s, width: m.size.width / s, height: m.size.height / s };
}

export function openLabels(): Promise<string[]> {
  return invoke('plugin:window|get_all_windows');
}

// The label the window of `kind` for `id` has or would get now (the window manager looks it up
// before it decides to focus or to create).
export async function resolveLabel(kind: WindowKind, id: string): Promise<string> {
  return windowLabel(windowEntry(kind), { id }, await openLabels());
}

// Makes the window of a request and answers its label. Fails when the row is the shell's own, the
// label is taken or not a label, or the shell refuses the window.
export async function createWindow(kind: WindowKind, req: WindowRequest = {}): Promise<string> {
  const entry = windowEntry(kind);
  if (entry.createdByShell) throw new Error(`the ${entry.label} window is made by the shell`);
  const [open, screen] = await Promise.all([openLabels(), entry.placement === 'bottom-center' ? primaryScreen() : Promise.resolve({ x: 0, y: 0, width: 0, height: 0 })]);
  const label = windowLabel(entry, req, open);
  if (!isValidLabel(label)) throw new Error(`invalid window label ${JSON.stringify(label)}`);
  const options = windowOptions(kind, req, label, screen);
  await invoke('plugin:webview|create_webview_window', { options });
  if (entry.labelRule === 'id' && req.id && !req.preWarm) recordOwner(label, req.id, [...open, label]);
  return label;
}
