// The links the program was opened with and the schemes it claims.
import type { UnlistenFn } from '../bridge';
import { orbitane } from '../global';
import { install, pluginInvoke, unlistedInvoke } from '../plugin';

export interface DeepLinkApi {
  getCurrent(): Promise<string[] | null>;
  isRegistered(protocol: string): Promise<boolean>;
  onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn>;
}

const call = pluginInvoke('deep-link');
const unlisted = unlistedInvoke('deep-link');
install('deep-link', {
  getCurrent: () => call('get_current'),
  isRegistered: (protocol: string) => unlisted('is_registered', { protocol }) as Promise<boolean>,
  onOpenUrl: (handler: (urls: string[]) => void) =>
    orbitane().event.listen<string | string[]>('deep-link://new-url', (e) =>
      handler(Array.isArray(e.payload) ? e.payload : [e.payload]),
    ),
} satisfies DeepLinkApi);
