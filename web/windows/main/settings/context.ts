// What the settings panel reaches: the page's settings store and the shell's version, folder
// dialog, clipboard and browser; handed in by the main page's entry.
import type { SettingsStore } from '../../../storage/settings/settings_store';

export interface SettingsPanelServices {
  store(): SettingsStore;
  // The signed-in user whose key the gateway is given (null while nobody is).
  userId(): string | null;
  // Writes the user's preferences soon (the webhooks, the switches, the channel).
  saveLater(): void;
  version(): Promise<string>;
  // One folder, or null when the dialog was cancelled.
  pickFolder(title: string): Promise<string | null>;
  copy(text: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  // The product's web site.
  siteUrl: string;
  // The update check on request; absent in a build without one.
  updates?: { check(): Promise<void>; checking(): boolean };
}
