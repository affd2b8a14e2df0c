// System-wide keyboard shortcuts.
import { orbitane } from '../global';
import { install, pluginInvoke } from '../plugin';

export interface GlobalShortcutApi {
  register(shortcut: string, handler: (event: unknown) => void): Promise<void>;
  unregister(shortcut: string): Promise<void>;
  unregisterAll(): Promise<void>;
  isRegistered(shortcut: string): Promise<boolean>;
}

const call = pluginInvoke('global-shortcut');
install('global-shortcut', {
  register: (shortcut: string, handler: (event: unknown) => void) => {
    const channel = new (orbitane().core.Channel)(handler);
    return call('register', { shortcuts: [shortcut], handler: channel });
  },
  unregister: (shortcut: string) => call('unregister', { shortcuts: [shortcut] }),
  unregisterAll: () => call('unregister_all'),
  isRegistered: (shortcut: string) => call('is_registered', { shortcut }),
} satisfies GlobalShortcutApi);
