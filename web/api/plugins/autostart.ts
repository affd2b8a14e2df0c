// Start at login.
import { install, pluginInvoke } from '../plugin';

export interface AutostartApi {
  enable(): Promise<void>;
  disable(): Promise<void>;
  isEnabled(): Promise<boolean>;
}

const call = pluginInvoke('autostart');
install('autostart', {
  enable: () => call('enable'),
  disable: () => call('disable'),
  isEnabled: () => call('is_enabled'),
} satisfies AutostartApi);
