// Opens addresses and files with the system's programs.
import { install, pluginInvoke } from '../plugin';

export interface OpenerApi {
  openUrl(url: string, openWith?: string): Promise<void>;
  openPath(path: string, openWith?: string): Promise<void>;
  revealItemInDir(path: string): Promise<void>;
}

const call = pluginInvoke('opener');
install('opener', {
  openUrl: (url: string, openWith?: string) => call('open_url', { url, with: openWith ?? null }),
  openPath: (path: string, openWith?: string) => call('open_path', { path, with: openWith ?? null }),
  revealItemInDir: (path: string) => call('reveal_item_in_dir', { path }),
} satisfies OpenerApi);
