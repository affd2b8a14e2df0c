// Changes below a folder, as the backend's watcher reports them.
import { wrapped, type InteropDeps } from './backend';

export interface FsEvent {
  path: string;
  kind: string;
  [key: string]: unknown;
}

export class FileSystemWatcherService {
  private readonly listeners: (() => void)[] = [];

  constructor(private readonly deps: InteropDeps) {}

  // Starts the backend's watch and passes each event below `folder` to `callback`; `unwatch`
  // stops the listening and lets go of the backend's watch (which ends when nobody else holds it).
  async watchDirectory(folder: string, callback: (e: FsEvent) => void): Promise<{ unwatch: () => void }> {
    const listen = this.deps.listen;
    const stop = await wrapped('无法监听目录 ' + folder + ': ', async () => {
      if (!listen) throw new Error('no event listener');
      await this.deps.invoke('cmd_watch_directory', { dirPath: folder });
      return listen<FsEvent>('fs-event', (e) => {
        const ev = (e as { payload?: FsEvent }).payload ?? (e as unknown as FsEvent);
        if (typeof ev?.path === 'string' && ev.path.startsWith(folder)) callback(ev);
      });
    });
    this.listeners.push(stop);
    return {
      unwatch: () => {
        const i = this.listeners.indexOf(stop);
        if (i < 0) return;
        this.listeners.splice(i, 1);
        stop();
        this.deps.invoke('cmd_unwatch_directory', { dirPath: folder }).catch((e: unknown) => this.deps.log.warn('FileSystemWatcherService', '停止监听目录失败: ' + folder, e));
      },
    };
  }
}
