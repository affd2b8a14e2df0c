// The start of a build that names no account service: when no earlier user comes back, the local
// user's data space opens and the page is signed in as the offline user. Everything local works;
// what needs the account asks for a sign-in when it is used.
import { namesNoAccountService, OFFLINE_USER_ID } from './account';
import { OFFLINE_NICKNAME } from './cloud_user';

export interface OfflineStartDeps {
  base(): Promise<string>;
  // The last active user's data space; false when there is none to restore.
  restore(): Promise<boolean>;
  openSpace(userId: string, nickname: string): Promise<string | null>;
  enterOffline(userId: string): Promise<void>;
  log: { info(tag: string, ...v: unknown[]): void; warn(tag: string, ...v: unknown[]): void };
}

// True when a user's data space is open; false sends the start on to the login window.
export async function restoreOrStartOffline(deps: OfflineStartDeps): Promise<boolean> {
  if (await deps.restore()) return true;
  let base = '';
  try {
    base = await deps.base();
  } catch (e) {
    deps.log.warn('App', '账号服务地址读取失败:', e);
    return false;
  }
  if (!namesNoAccountService(base)) return false;
  if ((await deps.openSpace(OFFLINE_USER_ID, OFFLINE_NICKNAME)) === null) return false;
  await deps.enterOffline(OFFLINE_USER_ID);
  deps.log.info('App', '离线模式: 本版本未配置账号服务');
  return true;
}
