// Start at login.
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('autostart');
install('autostart', {
  enable: () => call<void>('enable'),
  disable: () => call<void>('disable'),
  isEnabled: () => call<boolean>('is_enabled'),
});
