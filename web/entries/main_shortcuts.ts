// The main page's system-wide shortcuts over the shell's plug-in and the settings store, given
// back when the page unloads.
import { watch } from 'vue';
import { orbitane } from '../api/global';
import { currentLabel, invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import type { WindowManager } from '../shell/windows';
import type { Settings } from '../storage/settings/settings';
import { createGlobalShortcuts } from '../windows/main/shortcuts';
import type { PickSource } from '../windows/main/pointer_pick';

export async function pageShortcuts(settings: Settings, wm: WindowManager, main: { pick(source: PickSource): Promise<void> }): Promise<void> {
  const api = orbitane()['global-shortcut'];
  if (!api) throw new Error('the global-shortcut plug-in is not installed in this page');
  const store = settings.useSettingsStore();
  const label = currentLabel();
  const shortcuts = createGlobalShortcuts({
    api,
    setting: (key) => store[key],
    watch: (key, run) => watch(() => store[key], (v) => run(String(v ?? ''))),
    run(action) {
      if (action === 'chat') void wm.open('loftchat', { voice: true }).catch((e) => Logger.error('Shortcuts', 'opening the chat bubble failed:', e));
      else if (action === 'pointer') void main.pick('shortcut');
      else
        void (async () => {
          for (const op of ['unminimize', 'show', 'set_focus'] as const) await invoke(`plugin:window|${op}`, { label }).catch(() => {});
        })();
    },
    log: Logger,
  });
  window.addEventListener('beforeunload', () => void shortcuts.dispose());
  await shortcuts.init();
}
