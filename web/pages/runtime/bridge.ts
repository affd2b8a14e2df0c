// The page's way to the backend: the global API object that the shell installs in every page.
// Calls are typed by the command table: the name must be a command of the program and the
// arguments the keys its row reads.
import type { EventCallback, UnlistenFn } from '../../api/bridge';
import type { Answer, CallArgs, CommandName } from '../../api/calls';
import { orbitane } from '../../api/global';
import { isNoDisplay, showFileChooser, type ChooserFs, type DialogOptions, type DirEntry } from '../widgets/file_chooser';

export type { EventCallback, UnlistenFn };

export function invoke<C extends CommandName>(cmd: C, ...args: CallArgs<C>): Promise<Answer<C>> {
  const call = orbitane().core.invoke<Answer<C>>(cmd, args[0]);
  if (cmd !== 'plugin:dialog|open' && cmd !== 'plugin:dialog|save') return call;
  // Where the program can show no dialog, the page shows a chooser of its own.
  return call.catch(async (e: unknown) => {
    if (!isNoDisplay(e) || typeof document === 'undefined') throw e;
    const { default: view } = await import('../widgets/FileChooser.vue');
    const options = ((args[0] as { options?: DialogOptions } | undefined)?.options ?? {}) as DialogOptions;
    return (await showFileChooser(view, { mode: cmd === 'plugin:dialog|save' ? 'save' : 'open', options, fs: pageFs() })) as Answer<C>;
  });
}

// The user's folders (those that exist), home first.
const PLACES: [string, number][] = [
  ['主目录', 21],
  ['桌面', 18],
  ['文档', 6],
  ['下载', 7],
  ['图片', 8],
];

// What the chooser reads, through the file plug-in: only what this page may read.
function pageFs(): ChooserFs {
  const { core } = orbitane();
  return {
    readDir: (path) => core.invoke<DirEntry[]>('plugin:fs|read_dir', { path }),
    async places() {
      const out: { name: string; path: string }[] = [];
      for (const [name, directory] of PLACES) {
        try {
          const path = await core.invoke<string>('plugin:path|resolve_directory', { directory });
          if (out.some((p) => p.path === path)) continue;
          if (out.length === 0 || (await core.invoke<boolean>('plugin:fs|exists', { path }))) out.push({ name, path });
        } catch {
          // a folder this machine does not have
        }
      }
      return out;
    },
  };
}

export function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return orbitane().event.listen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return orbitane().event.emit(event, payload);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return orbitane().event.emitTo(target, event, payload);
}

// This window's label.
export function currentLabel(): string {
  return orbitane().window.label;
}

export function hasShell(): boolean {
  return typeof window !== 'undefined' && window.__ORBITANE__ !== undefined;
}
