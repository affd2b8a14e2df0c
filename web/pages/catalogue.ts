// The pages of the interface and the windows that show them: one row per window kind, with its
// label rule, page, size, flags, query parameters and pre-creation. Every window the interface
// creates is made from its row (windows.ts); `main` and `tray` are made by the shell at start.

export type PageName =
  | 'index'
  | 'tray'
  | 'login'
  | 'onboarding'
  | 'workbench'
  | 'flow-editor'
  | 'aichat'
  | 'loftchat'
  | 'kite-popup'
  | 'hmi-popup'
  | 'hmi-designer'
  | 'script-designer'
  | 'knowledge-graph';

// A window kind: one of the pages, or a mini-app page from disk.
export type WindowKind = PageName | 'applet';

// How a window looks and behaves when it is made (the names of the window options).
export interface WindowFlags {
  decorations: boolean;
  transparent: boolean;
  shadow: boolean;
  resizable: boolean;
  center: boolean;
  visible: boolean;
  skipTaskbar: boolean;
  alwaysOnTop: boolean;
  maximized: boolean;
  theme?: 'light';
}

// How a label is made:
//   fixed: the label as written;
//   id:    the prefix and the first eight characters of an identifier (the whole identifier when
//          that label is held by a window of another identifier);
//   time:  the prefix and the current time in milliseconds.
export type LabelRule = 'fixed' | 'id' | 'time';

// Where a window is placed: by the system, centred (the `center` flag), at the bottom centre of
// the primary screen (468 × 248 bubble: 48 px above the bottom edge), or where the opener says.
export type Placement = 'system' | 'center' | 'bottom-center' | 'given';

// Pre-creation: none, one hidden window under the row's own label, or a pool of hidden windows
// labelled `poolPrefix` + time in ms + "-" + four random base-36 characters.
export type Precreation = 'none' | 'single' | 'pool';

export interface WindowEntry {
  kind: WindowKind;
  file: string; // the page's path in the embedded assets ("" for a mini-app: its own page)
  label: string; // the window label, or its prefix when it ends in "-"
  labelRule: LabelRule;
  idParam?: 'flowId' | 'taskId' | 'projectId'; // the query parameter holding the identifier
  newPrefix?: string; // label prefix (time rule) of a window opened without an identifier
  title: string;
  width: number;
  height: number;
  placement: Placement;
  flags: WindowFlags;
  query: readonly string[]; // the query parameters the page reads
  precreation: Precreation;
  poolPrefix?: string;
  // Size and place of the pre-created window when they differ from the row's.
  precreated?: { width: number; height: number; x: number; y: number };
  createdByShell?: boolean; // made by the shell at start, never by the interface
  transparent: boolean; // fully transparent page, always light
}

export type PageEntry = WindowEntry & { kind: PageName; page: PageName };

const off: WindowFlags = {
  decorations: false,
  transparent: false,
  shadow: true,
  resizable: false,
  center: false,
  visible: false,
  skipTaskbar: false,
  alwaysOnTop: false,
  maximized: false,
};
const flags = (f: Partial<WindowFlags>): WindowFlags => ({ ...off, ...f });

const SHELL = flags({ transparent: true, shadow: false });
const SIGN_IN = flags({ center: true });
const TASK = flags({ resizable: true, center: true });
const BUBBLE = flags({ transparent: true, shadow: false, theme: 'light', resizable: true, skipTaskbar: true, alwaysOnTop: true });
const DESIGNER = flags({ resizable: true, center: true, maximized: true });

type Row = Omit<WindowEntry, 'file' | 'labelRule' | 'placement' | 'precreation' | 'query' | 'transparent'> &
  Partial<Pick<WindowEntry, 'labelRule' | 'placement' | 'precreation' | 'query' | 'transparent'>>;
const row = (r: Row): WindowEntry => ({
  labelRule: 'fixed',
  placement: r.flags.center ? 'center' : 'system',
  precreation: 'none',
  query: [],
  transparent: false,
  ...r,
  file: r.kind === 'applet' ? '' : `/${r.kind}.html`,
});

export const CATALOGUE: readonly WindowEntry[] = [
  row({ kind: 'index', label: 'main', title: 'Orbitane', width: 760, height: 549, flags: SHELL, createdByShell: true }),
  row({
    kind: 'tray',
    label: 'tray',
    title: 'Orbitane Tray',
    width: 260,
    height: 430,
    flags: { ...SHELL, shadow: true, alwaysOnTop: true, skipTaskbar: true },
    createdByShell: true,
  }),
  row({ kind: 'login', label: 'login', title: 'Orbitane — 登录', width: 760, height: 549, flags: SIGN_IN }),
  row({ kind: 'onboarding', label: 'onboarding', title: 'Orbitane — 欢迎', width: 760, height: 549, flags: SIGN_IN }),
  row({
    kind: 'workbench',
    label: 'workbench-',
    labelRule: 'id',
    idParam: 'flowId',
    title: '工作台 - Orbitane',
    width: 1280,
    height: 800,
    flags: TASK,
    query: ['flowId', 'autoRun', 'showHistory', 'preWarm'],
    precreation: 'pool',
    poolPrefix: 'workbench-prewarm-',
  }),
  row({
    kind: 'flow-editor',
    label: 'flow-editor-',
    labelRule: 'id',
    idParam: 'flowId',
    newPrefix: 'flow-editor-new-',
    title: '流程编辑器 - Orbitane',
    width: 1280,
    height: 800,
    flags: TASK,
    query: ['flowId', 'preWarm'],
    precreation: 'pool',
    poolPrefix: 'flow-editor-prewarm-',
  }),
  row({ kind: 'aichat', label: 'aichat', title: 'AI助手 - Orbitane', width: 1280, height: 800, flags: TASK, query: ['preWarm'], precreation: 'single' }),
  row({
    kind: 'loftchat',
    label: 'loftchat',
    title: 'LoftChat - Orbitane',
    width: 468,
    height: 248,
    placement: 'bottom-center',
    flags: BUBBLE,
    query: ['preWarm'],
    precreation: 'single',
    transparent: true,
  }),
  row({
    kind: 'kite-popup',
    label: 'kitepopup',
    title: 'KitePopup - Orbitane',
    width: 300,
    height: 400,
    placement: 'given',
    flags: BUBBLE,
    query: ['preWarm'],
    precreation: 'single',
    precreated: { width: 300, height: 500, x: -1000, y: -1000 },
    transparent: true,
  }),
  row({
    kind: 'hmi-popup',
    label: 'hmi-popup',
    title: 'Orbitane',
    width: 680,
    height: 600,
    flags: flags({ transparent: true, shadow: false, center: true, skipTaskbar: true, alwaysOnTop: true }),
    query: ['preWarm'],
    precreation: 'single',
  }),
  row({ kind: 'hmi-designer', label: 'hmi-designer-', labelRule: 'id', idParam: 'taskId', title: 'HMI 设计器 - Orbitane', width: 1280, height: 800, flags: DESIGNER, query: ['taskId'] }),
  row({ kind: 'script-designer', label: 'script-designer-', labelRule: 'id', idParam: 'taskId', title: '脚本设计器 - Orbitane', width: 1280, height: 800, flags: DESIGNER, query: ['taskId'] }),
  row({
    kind: 'knowledge-graph',
    label: 'knowledge-graph-',
    labelRule: 'id',
    idParam: 'projectId',
    title: '知识图谱 - Orbitane',
    width: 1280,
    height: 800,
    flags: DESIGNER,
    query: ['projectId', 'isProject'],
  }),
  row({
    kind: 'applet',
    label: 'applet-',
    labelRule: 'time',
    title: 'Orbitane Applet',
    width: 1024,
    height: 768,
    flags: flags({ decorations: true, resizable: true, center: true, visible: true }),
    query: ['kite_path'],
  }),
];

// The thirteen pages of the interface (every row but the mini-app's).
export const PAGES: readonly PageEntry[] = CATALOGUE.filter((e): e is PageEntry => e.kind !== 'applet').map((e) => ({ ...e, page: e.kind as PageName }));

export function pageEntry(page: PageName): PageEntry {
  const e = PAGES.find((p) => p.page === page);
  if (!e) throw new Error(`unknown page ${page}`);
  return e;
}

export function windowEntry(kind: WindowKind): WindowEntry {
  const e = CATALOGUE.find((p) => p.kind === kind);
  if (!e) throw new Error(`unknown window kind ${kind}`);
  return e;
}

// Labels the window manager's clean-ups never close.
export const SYSTEM_LABELS: readonly string[] = ['main', 'tray', 'login', 'onboarding'];

export type WindowType = 'aichat' | 'flow-editor' | 'workbench' | 'loftchat' | 'kitepopup' | 'hmi-popup';

// The window types in the order their labels are matched.
const TYPES: readonly [WindowType, (label: string) => boolean][] = [
  ['aichat', (l) => l === 'aichat'],
  ['flow-editor', (l) => l.startsWith('flow-editor')],
  ['workbench', (l) => l.startsWith('workbench')],
  ['loftchat', (l) => l === 'loftchat'],
  ['kitepopup', (l) => l === 'kitepopup'],
  ['hmi-popup', (l) => l === 'hmi-popup'],
];

// The type of a window by its label: the first row that matches, or null.
export function windowTypeOf(label: string): WindowType | null {
  return TYPES.find(([, match]) => match(label))?.[0] ?? null;
}

// The short label of a window named by an identifier: the prefix and its first eight characters.
// Two identifiers may share it; windows.ts then gives the second one its whole identifier.
export function idLabel(prefix: string, id: string): string {
  return prefix + id.slice(0, 8);
}

// What a label may hold: letters, digits, "-", ":" and "_", at most 128 of them (labels travel in
// page addresses, storage keys and event names).
export const MAX_LABEL_LENGTH = 128;
export function isValidLabel(label: string): boolean {
  return label.length > 0 && label.length <= MAX_LABEL_LENGTH && /^[A-Za-z0-9_:-]+$/.test(label);
}
