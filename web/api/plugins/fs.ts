// Files and folders, each path checked against the calling page's scopes by the shell.
import { install, pluginInvoke } from '../plugin';

type Options = Record<string, unknown>;
const call = pluginInvoke('fs');
install('fs', {
  exists: (path: string, options: Options = {}) => call<boolean>('exists', { path, options }),
  mkdir: (path: string, options: Options = {}) => call<void>('mkdir', { path, options }),
  readTextFile: (path: string, options: Options = {}) => call<string>('read_text_file', { path, options }),
  writeTextFile: (path: string, data: string, options: Options = {}) =>
    call<void>('write_text_file', { path, data, options }),
  // Bytes travel as raw bodies both ways.
  readFile: (path: string, options: Options = {}) =>
    call<ArrayBuffer>('read_file', { path, options }, { direct: true }).then((b) => new Uint8Array(b)),
  writeFile: (path: string, data: Uint8Array, options: Options = {}) =>
    call<void>('write_file', data, { args: { path, options } }),
  remove: (path: string, options: Options = {}) => call<void>('remove', { path, options }),
  readDir: (path: string, options: Options = {}) => call<unknown[]>('read_dir', { path, options }),
  copyFile: (fromPath: string, toPath: string, options: Options = {}) =>
    call<void>('copy_file', { fromPath, toPath, options }),
  rename: (oldPath: string, newPath: string, options: Options = {}) =>
    call<void>('rename', { oldPath, newPath, options }),
  stat: (path: string, options: Options = {}) => call<unknown>('stat', { path, options }),
});
