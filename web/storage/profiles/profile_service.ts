// The registry of users who signed in on this machine ("profiles.json" in the data root), the
// per-user folders below it, and the active user's data path of this page.
//
// A registry that exists but cannot be read or parsed is kept as "profiles.json.bad" before
// anything is written, and is never replaced by an empty list unless that copy was made. Writes
// replace the file in one step (the file plug-in stages the new content and renames it over the
// old), so a crash leaves the old registry or the new one.
import { ref } from 'vue';
import { Logger } from '../../pages/runtime/logger';
import { joinPath, shellFiles, type ShellFiles } from './files';

const TAG = 'ProfileService';
export const REGISTRY_FILE = 'profiles.json';
export const USER_FOLDERS = ['flows', 'knowledge', 'kb'] as const;

export interface ProfileEntry {
  userId: string;
  nickname: string;
  lastLoginAt: string;
}

export interface ProfileRegistry {
  lastActiveUserId: string | null;
  profiles: ProfileEntry[];
}

const empty = (): ProfileRegistry => ({ lastActiveUserId: null, profiles: [] });

// The registry as stored, or null when the text is no registry.
export function parseRegistry(text: string): ProfileRegistry | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const last = o.lastActiveUserId ?? null;
  if (last !== null && typeof last !== 'string') return null;
  if (!Array.isArray(o.profiles)) return null;
  const profiles: ProfileEntry[] = [];
  for (const p of o.profiles) {
    if (!p || typeof p !== 'object' || typeof (p as ProfileEntry).userId !== 'string') return null;
    const e = p as Record<string, unknown>;
    profiles.push({
      userId: e.userId as string,
      nickname: typeof e.nickname === 'string' ? e.nickname : '',
      lastLoginAt: typeof e.lastLoginAt === 'string' ? e.lastLoginAt : '',
    });
  }
  return { lastActiveUserId: last, profiles };
}

export class ProfileService {
  // The open user's folder in this page, or null.
  readonly activeUserDataPath = ref<string | null>(null);
  private cache: ProfileRegistry | null = null;
  private cacheRoot: string | null = null;
  // A registry file that could not be read nor moved aside: writing would replace it.
  private blocked: string | null = null;

  constructor(private readonly files: ShellFiles = shellFiles) {}

  registryPath(root: string): string {
    return joinPath(root, REGISTRY_FILE);
  }

  async readProfileRegistry(root: string): Promise<ProfileRegistry> {
    if (this.cache && this.cacheRoot === root) return structuredClone(this.cache);
    const file = this.registryPath(root);
    let registry = empty();
    try {
      // Read while its presence is asked: a start then waits for one answer, not two in a row.
      const read = this.files.readTextFile(file).then(
        (text) => ({ text }),
        (error: unknown) => ({ error }),
      );
      if (!(await this.files.exists(file))) {
        Logger.info(TAG, 'profiles.json 不存在，返回空注册表');
      } else {
        const got = await read;
        if ('error' in got) throw got.error;
        const parsed = parseRegistry(got.text);
        if (!parsed) throw new Error('profiles.json is no profile registry');
        registry = parsed;
      }
      this.blocked = null;
    } catch (e) {
      Logger.warn(TAG, '读取 profiles.json 失败，返回空注册表:', e);
      await this.setAside(file);
    }
    this.remember(root, registry);
    return structuredClone(registry);
  }

  // Keeps an unreadable registry as ".bad"; when that fails too, writes are refused.
  private async setAside(file: string): Promise<void> {
    try {
      await this.files.copyFile(file, file + '.bad');
      this.blocked = null;
      Logger.warn(TAG, '无法读取的 profiles.json 已保留为 ', file + '.bad');
    } catch (e) {
      this.blocked = file;
      Logger.error(TAG, '无法保留 profiles.json，暂不写入:', e);
    }
  }

  async writeProfileRegistry(root: string, registry: ProfileRegistry): Promise<void> {
    const file = this.registryPath(root);
    try {
      if (this.blocked === file) {
        // Once more: the file may have become readable.
        this.clearRegistryCache();
        await this.readProfileRegistry(root);
        if (this.blocked === file) throw new Error('profiles.json could not be read; it is not replaced');
      }
      await this.files.writeTextFile(file, JSON.stringify(registry, null, 2));
      this.remember(root, registry);
      Logger.info(TAG, 'profiles.json 已更新');
    } catch (e) {
      Logger.error(TAG, '写入 profiles.json 失败:', e);
      throw e;
    }
  }

  getUserDataPath(root: string, userId: string): string {
    return joinPath(root, 'profiles', userId);
  }

  async ensureUserDirectory(root: string, userId: string): Promise<string> {
    const folder = this.getUserDataPath(root, userId);
    for (const sub of USER_FOLDERS) {
      const dir = joinPath(folder, sub);
      if (!(await this.files.exists(dir))) {
        await this.files.mkdir(dir);
        Logger.info(TAG, '创建目录: ', dir);
      }
    }
    Logger.info(TAG, '用户数据目录已就绪: ', folder);
    return folder;
  }

  async registerUser(root: string, userId: string, nickname: string): Promise<string> {
    checkUserId(userId);
    const registry = await this.readProfileRegistry(root);
    const entry: ProfileEntry = { userId, nickname, lastLoginAt: new Date().toISOString() };
    const at = registry.profiles.findIndex((p) => p.userId === userId);
    if (at >= 0) registry.profiles[at] = entry;
    else registry.profiles.push(entry);
    registry.lastActiveUserId = userId;
    await this.writeProfileRegistry(root, registry);
    const folder = await this.ensureUserDirectory(root, userId);
    this.activeUserDataPath.value = folder;
    Logger.info(TAG, `用户已注册: ${nickname} (${userId})`);
    return folder;
  }

  async clearLastActiveUser(root: string): Promise<void> {
    try {
      const registry = await this.readProfileRegistry(root);
      registry.lastActiveUserId = null;
      await this.writeProfileRegistry(root, registry);
      this.activeUserDataPath.value = null;
      Logger.info(TAG, '已清除最后活跃用户');
    } catch (e) {
      Logger.warn(TAG, '清除最后活跃用户失败:', e);
    }
  }

  async hasLegacyData(root: string): Promise<boolean> {
    try {
      return await this.files.exists(joinPath(root, 'flows'));
    } catch {
      return false;
    }
  }

  setActiveUserDataPath(root: string, userId: string): string {
    checkUserId(userId);
    const folder = this.getUserDataPath(root, userId);
    this.activeUserDataPath.value = folder;
    return folder;
  }

  clearRegistryCache(): void {
    this.cache = null;
    this.cacheRoot = null;
  }

  private remember(root: string, registry: ProfileRegistry): void {
    this.cache = structuredClone(registry);
    this.cacheRoot = root;
  }
}

// A user id names a folder: it never climbs out of "profiles" or names a nested one.
function checkUserId(userId: string): void {
  if (!userId || userId === '.' || userId === '..' || /[\\/\0]/.test(userId)) throw new Error(`invalid user id: ${JSON.stringify(userId)}`);
}

export const profileService = new ProfileService();
