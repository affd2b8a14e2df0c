// How each page's window is created: the catalogue's page, title and size with the window's flags.
import { pageEntry, type PageName } from '../../pages/catalogue';
import type { WindowSpec } from './host';

type Flags = Omit<WindowSpec, 'url' | 'title' | 'width' | 'height'>;

const dialog: Flags = { decorations: false, transparent: false, resizable: false, center: true, visible: false, skipTaskbar: false, alwaysOnTop: false };
const task: Flags = { decorations: false, resizable: true, center: true, visible: false, skipTaskbar: false };
const bubble: Flags = { decorations: false, transparent: true, shadow: false, theme: 'light', resizable: true, visible: false, skipTaskbar: true, alwaysOnTop: true };
const designer: Flags = { decorations: false, resizable: true, center: true, visible: false, maximized: true };

const FLAGS: Partial<Record<PageName, Flags>> = {
  login: dialog,
  onboarding: dialog,
  workbench: task,
  'flow-editor': task,
  aichat: { ...task, transparent: false, shadow: true },
  loftchat: bubble,
  'kite-popup': bubble,
  'hmi-popup': { decorations: false, transparent: true, shadow: false, resizable: false, center: true, visible: false, skipTaskbar: true, alwaysOnTop: true },
  'hmi-designer': designer,
  'script-designer': designer,
  'knowledge-graph': designer,
};

// The page's address with its query (parameters whose value is undefined are left out).
export function pageUrl(page: PageName, query: Record<string, string | undefined> = {}): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined) q.set(k, v);
  const s = q.toString();
  return pageEntry(page).file + (s ? `?${s}` : '');
}

export function windowSpec(page: PageName, query: Record<string, string | undefined> = {}, overrides: Partial<WindowSpec> = {}): WindowSpec {
  const e = pageEntry(page);
  return { url: pageUrl(page, query), title: e.title, width: e.width, height: e.height, ...FLAGS[page], ...overrides };
}
