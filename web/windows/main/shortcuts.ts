// The three system-wide shortcuts of the main page: the chat bubble with voice, the pointer pick
// and the main window. A combination another program holds is skipped with a warning; a changed
// setting takes the new combination and gives the old one back.
import type { ManagerLog } from '../../shell/windows/host';

export const SHORTCUTS = [
  { key: 'shortcutKiteChat', fallback: 'Ctrl+Space', action: 'chat' },
  { key: 'shortcutKite', fallback: 'Alt+X', action: 'pointer' },
  { key: 'shortcutProductWindow', fallback: 'Alt+D', action: 'main' },
] as const;

export type ShortcutKey = (typeof SHORTCUTS)[number]['key'];
export type ShortcutAction = (typeof SHORTCUTS)[number]['action'];

export interface ShortcutApi {
  register(shortcut: string, handler: (event: unknown) => void): Promise<void>;
  unregister(shortcut: string): Promise<void>;
  unregisterAll(): Promise<void>;
  isRegistered(shortcut: string): Promise<boolean>;
}

export interface ShortcutDeps {
  api: ShortcutApi;
  setting(key: ShortcutKey): string | null | undefined;
  // Calls `run` with the new text whenever the setting changes; gives back the stop.
  watch(key: ShortcutKey, run: (value: string) => void): () => void;
  run(action: ShortcutAction): void;
  log: ManagerLog;
}

const TAG = 'Shortcuts';
const isPressed = (e: unknown) => !!e && typeof e === 'object' && (e as { state?: unknown }).state === 'Pressed';

export function createGlobalShortcuts(deps: ShortcutDeps) {
  // The combination each action holds now.
  const held = new Map<ShortcutAction, string>();
  const stops: (() => void)[] = [];

  async function take(entry: (typeof SHORTCUTS)[number], shortcut: string): Promise<boolean> {
    try {
      if (await deps.api.isRegistered(shortcut)) {
        deps.log.warn(TAG, `快捷键 ${shortcut} 已被系统占用，跳过注册`);
        return false;
      }
      await deps.api.register(shortcut, (e) => {
        if (isPressed(e)) deps.run(entry.action);
      });
      return true;
    } catch (e) {
      // Another program's grab on the display counts as taken.
      if (/taken by another program/.test(String(e instanceof Error ? e.message : e))) deps.log.warn(TAG, `快捷键 ${shortcut} 已被系统占用，跳过注册`);
      else deps.log.error(TAG, `注册 ${entry.fallback} 快捷键失败:`, e);
      return false;
    }
  }

  async function change(entry: (typeof SHORTCUTS)[number], value: string): Promise<void> {
    const next = value.trim();
    if (!next) return;
    const before = held.get(entry.action);
    if (before === next) return;
    if (before !== undefined) {
      await deps.api.unregister(before).catch((e) => deps.log.warn(TAG, `releasing ${before} failed:`, e));
      held.delete(entry.action);
    }
    if (await take(entry, next)) held.set(entry.action, next);
  }

  return {
    held,
    async init(): Promise<void> {
      for (const entry of SHORTCUTS) {
        const shortcut = (deps.setting(entry.key) ?? '').trim() || entry.fallback;
        if (await take(entry, shortcut)) held.set(entry.action, shortcut);
      }
      for (const entry of SHORTCUTS) stops.push(deps.watch(entry.key, (v) => void change(entry, v)));
    },
    async dispose(): Promise<void> {
      for (const s of stops.splice(0)) s();
      held.clear();
      await deps.api.unregisterAll().catch((e) => deps.log.warn(TAG, 'releasing the shortcuts failed:', e));
      deps.log.info(TAG, '全局快捷键已注销');
    },
  };
}
