// The settings panel's services over the program: the page's settings, the shell's version, folder
// dialog and clipboard.
import { invoke } from '../pages/runtime/bridge';
import type { Settings } from '../storage/settings/settings';
import type { SettingsPanelServices } from '../windows/main/settings/context';

// The product's web site (a deployment value).
export const PRODUCT_SITE = 'https://www.orbitane.invalid';

export function settingsPanelServices(settings: Settings, openUrl: (url: string) => Promise<void>): SettingsPanelServices {
  return {
    store: () => settings.useSettingsStore(),
    userId: () => settings.user.settingsUser(),
    saveLater: () => settings.user.debouncedSaveUserSettings(),
    version: async () => String(await invoke('plugin:app|version')),
    async pickFolder(title) {
      const chosen = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title } });
      return typeof chosen === 'string' && chosen ? chosen : null;
    },
    // Browser mode has no desktop clipboard: the page's own one takes the text.
    async copy(text) {
      try {
        await invoke('cmd_clipboard_write_text', { text });
      } catch (e) {
        if (!globalThis.navigator?.clipboard) throw e;
        await navigator.clipboard.writeText(text);
      }
    },
    openUrl,
    siteUrl: PRODUCT_SITE,
  };
}
