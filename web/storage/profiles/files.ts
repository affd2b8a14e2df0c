// The file and path operations the data space needs, over the shell's fs and path plug-ins.
// Paths are joined with "/", the backend's separator.
import { orbitane } from '../../api/global';
import type { FsApi } from '../../api/plugins/fs';
import { invoke } from '../../pages/runtime/bridge';

export interface ShellFiles {
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>; // with parents
  readTextFile(path: string): Promise<string>;
  // Replaces the file in one step: a reader, or a crash, sees the old content or the new.
  writeTextFile(path: string, data: string): Promise<void>;
  copyFile(from: string, to: string): Promise<void>;
  // The application's data folder.
  appDataDir(): Promise<string>;
}

const APP_DATA = 14; // the path plug-in's number of the application data folder

function fsPlugin(): FsApi {
  const fs = orbitane().fs;
  if (!fs) throw new Error('the file-system plug-in is not installed in this page');
  return fs;
}

export const shellFiles: ShellFiles = {
  exists: (p) => fsPlugin().exists(p),
  mkdir: (p) => fsPlugin().mkdir(p, { recursive: true }),
  readTextFile: (p) => fsPlugin().readTextFile(p),
  writeTextFile: (p, d) => fsPlugin().writeTextFile(p, d),
  copyFile: (a, b) => fsPlugin().copyFile(a, b),
  appDataDir: () => invoke('plugin:path|resolve_directory', { directory: APP_DATA }),
};

export function joinPath(...parts: string[]): string {
  return parts
    .filter((p) => p !== '')
    .map((p, i) => (i === 0 ? p.replace(/\/+$/, '') : p.replace(/^\/+|\/+$/g, '')))
    .join('/');
}
