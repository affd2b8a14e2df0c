// System-wide keyboard shortcuts.
import { orbitane } from '../global';
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('global-shortcut');
install('global-shortcut', {
  register: (shortcut: string, handler: (event: unknown) => void) => {
    const channel = new (orbitane().core.Channel)(handler);
    return call<void>('register', { shortcuts: [shortcut], handler: channel });
  },
  unregister: (shortcut: string) => call<void>('unregister', { shortcuts: [shortcut] }),
  unregisterAll: () => call<void>('unregister_all'),
  isRegistered: (shortcut: string) => call<boolean>('is_registered', { shortcut }),
});
