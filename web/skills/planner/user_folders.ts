// The user's home, desktop, downloads and documents folders as this machine names them (the
// desktop folder's own name under a Chinese locale), read once per page.
import type { SkillLog } from '../types';

const TAG = 'IntentParser';
// The path plug-in's numbers of these folders.
export const FOLDER_IDS = { home: 21, desktop: 18, downloads: 7, documents: 6 } as const;

export interface UserFolderPaths {
  home: string;
  desktop: string;
  downloads: string;
  documents: string;
}

export type ResolveDirectory = (directory: number) => Promise<string>;

export class UserFolders {
  private known: UserFolderPaths | null = null;
  private loading: Promise<UserFolderPaths | null> | null = null;

  constructor(
    private readonly resolve: ResolveDirectory,
    private readonly log: SkillLog,
  ) {}

  // What has been read so far (null before the first load has finished, or when it failed).
  get current(): UserFolderPaths | null {
    return this.known;
  }

  load(): Promise<UserFolderPaths | null> {
    this.loading ??= (async () => {
      try {
        const home = await this.resolve(FOLDER_IDS.home);
        if (!home) throw new Error('empty home folder');
        // A folder this machine lacks is named below the home folder, as users expect.
        const sub = async (id: number, fallback: string) => {
          try {
            return (await this.resolve(id)) || join(home, fallback);
          } catch {
            return join(home, fallback);
          }
        };
        this.known = { home, desktop: await sub(FOLDER_IDS.desktop, 'Desktop'), downloads: await sub(FOLDER_IDS.downloads, 'Downloads'), documents: await sub(FOLDER_IDS.documents, 'Documents') };
      } catch (e) {
        this.log.warn(TAG, '无法获取用户系统路径:', e);
        this.known = null;
      }
      return this.known;
    })();
    return this.loading;
  }
}

export function separatorOf(path: string): string {
  return /^[a-z]:\\/i.test(path) || (path.includes('\\') && !path.includes('/')) ? '\\' : '/';
}

function join(home: string, name: string): string {
  const sep = separatorOf(home);
  return home.replace(/[\\/]+$/, '') + sep + name;
}
