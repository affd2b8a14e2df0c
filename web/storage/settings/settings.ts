// A page's settings made from their parts: the store, the user settings over it and the gateway
// both push to. The page's entry hands in the program's parts, a test its own.
import type { Gateway } from './gateway';
import type { ModelProviderHost, NotificationHost } from './hosts';
import { defineSettingsStore, type SettingsStoreParts, type UseSettingsStore } from './settings_store';
import { createUserSettings, type UserSettings } from './user_settings_local';

export interface SettingsParts extends Omit<SettingsStoreParts, 'gateway'> {
  gateway: Gateway;
  models: ModelProviderHost;
  notifications: NotificationHost;
  saveDelayMs?: number;
}

export interface Settings {
  useSettingsStore: UseSettingsStore;
  user: UserSettings;
  gateway: Gateway;
}

export function createSettings(parts: SettingsParts): Settings {
  const useSettingsStore = defineSettingsStore(parts);
  const user = createUserSettings({ store: () => useSettingsStore(), secrets: parts.secrets, models: parts.models, notifications: parts.notifications, saveDelayMs: parts.saveDelayMs });
  return { useSettingsStore, user, gateway: parts.gateway };
}
