// Files and folders, each path checked against the calling page's scopes by the shell.
import { install, pluginInvoke } from '../plugin';

type Options = Record<string, unknown>;

export interface FsApi {
  exists(path: string, options?: Options): Promise<boolean>;
  mkdir(path: string, options?: Options): Promise<void>;
  readTextFile(path: string, options?: Options): Promise<string>;
  writeTextFile(path: string, data: string, options?: Options): Promise<void>;
  readFile(path: string, options?: Options): Promise<Uint8Array>;
  writeFile(path: string, data: Uint8Array, options?: Options): Promise<void>;
  remove(path: string, options?: Options): Promise<void>;
  readDir(path: string, options?: Options): Promise<unknown[]>;
  copyFile(fromPath: string, toPath: string, options?: Options): Promise<void>;
  rename(oldPath: string, newPath: string, options?: Options): Promise<void>;
  stat(path: string, options?: Options): Promise<unknown>;
}

const call = pluginInvoke('fs');
install('fs', {
  exists: (path: string, options: Options = {}) => call('exists', { path, options }),
  mkdir: (path: string, options: Options = {}) => call('mkdir', { path, options }),
  readTextFile: (path: string, options: Options = {}) => call('read_text_file', { path, options }),
  writeTextFile: (path: string, data: string, options: Options = {}) => call('write_text_file', { path, data, options }),
  // Bytes travel as raw bodies both ways.
  readFile: (path: string, options: Options = {}) => call('read_file', { path, options }, { direct: true }).then((b) => new Uint8Array(b)),
  writeFile: (path: string, data: Uint8Array, options: Options = {}) => call('write_file', data, { args: { path, options } }),
  remove: (path: string, options: Options = {}) => call('remove', { path, options }),
  readDir: (path: string, options: Options = {}) => call('read_dir', { path, options }),
  copyFile: (fromPath: string, toPath: string, options: Options = {}) => call('copy_file', { fromPath, toPath, options }),
  rename: (oldPath: string, newPath: string, options: Options = {}) => call('rename', { oldPath, newPath, options }),
  stat: (path: string, options: Options = {}) => call('stat', { path, options }),
} satisfies FsApi);
