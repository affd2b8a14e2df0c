// The node's file operations over the shell's fs plug-in.
import type { FsApi } from '../../api/plugins/fs';
import type { NodeFiles } from './types';

type Fs = Pick<FsApi, 'mkdir' | 'writeTextFile' | 'readFile' | 'stat'>;

export function nodeFiles(fs: () => Fs): NodeFiles {
  return {
    mkdir: (p) => fs().mkdir(p, { recursive: true }),
    writeTextFile: (p, d) => fs().writeTextFile(p, d),
    async readBytes(path, maxBytes) {
      // The size is asked first, so that a large file is never read at all.
      const st = (await fs().stat(path)) as { size?: number; isFile?: boolean } | null;
      if (st?.isFile === false) throw new Error('不是文件: ' + path);
      if (typeof st?.size === 'number' && st.size > maxBytes) return null;
      const bytes = await fs().readFile(path);
      // A file that grew since it was measured.
      return bytes.length > maxBytes ? null : bytes;
    },
  };
}
