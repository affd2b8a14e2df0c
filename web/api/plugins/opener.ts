// Opens addresses and files with the system's programs.
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('opener');
install('opener', {
  openUrl: (url: string, openWith?: string) => call<void>('open_url', { url, with: openWith ?? null }),
  openPath: (path: string, openWith?: string) => call<void>('open_path', { path, with: openWith ?? null }),
  revealItemInDir: (path: string) => call<void>('reveal_item_in_dir', { path }),
});
