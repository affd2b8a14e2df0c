// The links the program was opened with and the schemes it claims.
import { orbitane } from '../global';
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('deep-link');
install('deep-link', {
  getCurrent: () => call<string[] | null>('get_current'),
  isRegistered: (protocol: string) => call<boolean>('is_registered', { protocol }),
  onOpenUrl: (handler: (urls: string[]) => void) =>
    orbitane().event.listen<string | string[]>('deep-link://new-url', (e) =>
      handler(Array.isArray(e.payload) ? e.payload : [e.payload]),
    ),
});
