// What the tray menu's entries do. Every entry first hides the tray window; a step that fails is
// logged and the entry goes on with the next.
import { emit, invoke } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { LOCAL_KEY, readLocalSettings } from '../../storage/settings/settings_store';

const TAG = 'Tray';

// The marketplace and community sites, as the settings name them now.
const sites = () => readLocalSettings(globalThis.localStorage?.getItem(LOCAL_KEY) ?? null);

export type TrayAction = 'home' | 'notifications' | 'settings';

export interface TrayEntry {
  id: string;
  label: string;
  shortcut?: string; // fixed texts: they do not follow the settings
  run: () => Promise<void>;
}

async function step(what: string, f: () => Promise<unknown>): Promise<void> {
  try {
    await f();
  } catch (e) {
    Logger.warn(TAG, `${what} failed:`, e);
  }
}

export async function hideTray(): Promise<void> {
  await step('hiding the tray window', () => invoke('plugin:window|hide', { label: 'tray' }));
}

// Shows `main` with the action for its side panel.
export async function showMain(action: TrayAction): Promise<void> {
  const windows = await invoke('plugin:window|get_all_windows').catch(() => ['main']);
  if (!windows.includes('main')) return;
  await step('tray-menu-action', () => emit('tray-menu-action', action));
  for (const op of ['unminimize', 'show', 'set_focus'] as const) await step(op, () => invoke(`plugin:window|${op}`, { label: 'main' }));
}

// The chat bubble without context or voice: shown when it exists, else made as the page catalogue
// gives it (468 x 248 above the bottom edge of the screen, centred).
export async function openLoftChat(): Promise<void> {
  const windows = await invoke('plugin:window|get_all_windows').catch(() => [] as string[]);
  if (windows.includes('loftchat')) {
    for (const op of ['show', 'set_focus'] as const) await step(op, () => invoke(`plugin:window|${op}`, { label: 'loftchat' }));
    return;
  }
  const monitor = await invoke(
    'plugin:window|primary_monitor',
  ).catch(() => null);
  const scale = monitor?.scaleFactor ?? 1;
  const width = monitor ? monitor.size.width / scale : 1920;
  const height = monitor ? monitor.size.height / scale : 1080;
  await step('opening the chat bubble', () =>
    invoke('plugin:webview|create_webview_window', {
      options: {
        label: 'loftchat', url: 'loftchat.html', title: 'LoftChat - Orbitane', width: 468, height: 248,
        x: Math.round((width - 468) / 2), y: height - 248 - 48, decorations: false, transparent: true,
        shadow: false, resizable: true, visible: false, skipTaskbar: true, alwaysOnTop: true, theme: 'light',
      },
    }),
  );
}

export const entries: TrayEntry[] = [
  { id: 'main', label: '主窗口', shortcut: 'Alt+D', run: () => showMain('home') },
  { id: 'pointer', label: 'Kite 指针', shortcut: 'Alt+X', run: () => step('trigger-kite-pointer', () => emit('trigger-kite-pointer')) },
  { id: 'chat', label: 'Kite 对话', shortcut: 'Ctrl+Space', run: openLoftChat },
  { id: 'market', label: '应用广场', run: () => step('opening the marketplace', () => invoke('plugin:opener|open_url', { url: sites().marketUrl })) },
  { id: 'community', label: '社区', run: () => step('opening the community site', () => invoke('plugin:opener|open_url', { url: sites().communityUrl })) },
  { id: 'notifications', label: '通知中心', run: () => showMain('notifications') },
  { id: 'settings', label: '设置', run: () => showMain('settings') },
  { id: 'quit', label: '退出 Orbitane', run: () => step('quitting', () => invoke('cmd_quit_app')) },
];

export async function choose(entry: TrayEntry): Promise<void> {
  await hideTray();
  await entry.run();
}
