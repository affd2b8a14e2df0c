// The pages of the interface and the windows that show them.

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

export interface PageEntry {
  page: PageName;
  file: string; // the page's path in the embedded assets
  label: string; // the window label, or its prefix when it ends in "-"
  title: string;
  width: number;
  height: number;
  transparent: boolean; // fully transparent page, always light
}

const entry = (page: PageName, label: string, title: string, width: number, height: number, transparent = false): PageEntry => ({
  page,
  file: `/${page}.html`,
  label,
  title,
  width,
  height,
  transparent,
});

export const PAGES: readonly PageEntry[] = [
  entry('index', 'main', 'Orbitane', 760, 549),
  entry('tray', 'tray', 'Orbitane Tray', 260, 430),
  entry('login', 'login', 'Orbitane — 登录', 760, 549),
  entry('onboarding', 'onboarding', 'Orbitane — 欢迎', 760, 549),
  entry('workbench', 'workbench-', '工作台 - Orbitane', 1280, 800),
  entry('flow-editor', 'flow-editor-', '流程编辑器 - Orbitane', 1280, 800),
  entry('aichat', 'aichat', 'AI助手 - Orbitane', 1280, 800),
  entry('loftchat', 'loftchat', 'LoftChat - Orbitane', 468, 248, true),
  entry('kite-popup', 'kitepopup', 'KitePopup - Orbitane', 300, 400, true),
  entry('hmi-popup', 'hmi-popup', 'Orbitane', 680, 600),
  entry('hmi-designer', 'hmi-designer-', 'HMI 设计器 - Orbitane', 1280, 800),
  entry('script-designer', 'script-designer-', '脚本设计器 - Orbitane', 1280, 800),
  entry('knowledge-graph', 'knowledge-graph-', '知识图谱 - Orbitane', 1280, 800),
];

export function pageEntry(page: PageName): PageEntry {
  const e = PAGES.find((p) => p.page === page);
  if (!e) throw new Error(`unknown page ${page}`);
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

// The label of a window named by an identifier: the prefix and its first eight characters.
export function idLabel(prefix: string, id: string): string {
  return prefix + id.slice(0, 8);
}
