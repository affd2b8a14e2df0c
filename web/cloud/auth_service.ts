// The account's tokens and the calls that need no other client: where the tokens are kept (the
// credential store, by these entry names, never local storage), the user record, the token
// refresh shared by the callers of a window and serialised across windows by a named lock, and
// the sign-out call. Tokens are never written to a log.
import type { SecretStore } from '../storage/credentials';

const TAG = 'AuthService';

export const TOKEN_NAMES = {
  pendingAccess: 'orbitane_pending_access_token',
  pendingRefresh: 'orbitane_pending_refresh_token',
  legacyAccess: 'orbitane_cloud_access_token',
  legacyRefresh: 'orbitane_cloud_refresh_token',
  accessPrefix: 'orbitane_token_access_',
  refreshPrefix: 'orbitane_token_refresh_',
  access: (userId: string) => `orbitane_token_access_${userId}`,
  refresh: (userId: string) => `orbitane_token_refresh_${userId}`,
} as const;

export const REFRESH_LOCK = 'orbitane_token_refresh_lock';

// The tokens of a sign-in that wait to be bound to a user: this install's pair, an older one's.
const WAITING = [TOKEN_NAMES.pendingAccess, TOKEN_NAMES.pendingRefresh, TOKEN_NAMES.legacyAccess, TOKEN_NAMES.legacyRefresh];

export const AUTH_MESSAGES = {
  noAccess: '未登录：没有可用的 Access Token',
  noRefresh: '没有可用的 Refresh Token',
  expired: '认证已过期，请重新登录',
  kicked: '您已在其他设备登录',
  kickedOffline: '您已在其他设备登录，当前设备已下线',
  timeout: '请求超时',
} as const;

export interface AuthTimings {
  // A request to the account service that has not answered by then fails (a hang never blocks the
  // start-up).
  requestLimitMs: number;
}

export const AUTH_TIMINGS: Readonly<AuthTimings> = Object.freeze({ requestLimitMs: 15_000 });

// The session was replaced by a sign-in on another device.
export class DeviceKickedError extends Error {
  constructor() {
    super(AUTH_MESSAGES.kicked);
    this.name = 'DeviceKickedError';
  }
}

export interface UserRecord {
  id: string;
  nickname: string;
  avatar: string;
  phone: string;
  email: string;
  createdAt: string;
  balance: number;
  tkPoints: number;
  [field: string]: unknown;
}

export interface TokenPair {
  access: string;
  refresh: string;
}

export type CloudFetch = (url: string, init: { method: string; headers: Record<string, string>; body?: string | FormData; signal?: AbortSignal }) => Promise<Response>;

export interface AuthLog {
  info(tag: string, ...values: unknown[]): void;
  warn(tag: string, ...values: unknown[]): void;
}

export interface AuthDeps {
  secrets: SecretStore;
  fetch: CloudFetch;
  // The account service's address ("https://host").
  base(): Promise<string>;
  // Runs `run` holding the exclusive lock `name`, shared by every window of the program.
  lock<T>(name: string, run: () => Promise<T>): Promise<T>;
  log: AuthLog;
  // AUTH_TIMINGS when not given.
  timings?: Readonly<AuthTimings>;
}

export interface AuthService {
  getAccessToken(): Promise<string | null>;
  getRefreshToken(): Promise<string | null>;
  storePendingTokens(access: string, refresh: string): Promise<void>;
  migrateTokensToUser(userId: string): Promise<void>;
  // `hasStoredTokens(userId)` and the reads of `migrateTokensToUser` in one round: null when the
  // user has no stored pair (nothing changed), else the binding of what was read.
  storedTokens(userId: string): Promise<(() => Promise<void>) | null>;
  activateUserTokens(userId: string): void;
  clearTokens(): Promise<void>;
  hasStoredTokens(userId?: string | null): Promise<boolean>;
  fetchCurrentUser(): Promise<UserRecord>;
  // The record the service gives for `access`, without storing or refreshing anything (a sign-in
  // link that must be confirmed first).
  fetchUserWith(access: string): Promise<UserRecord>;
  refreshAccessToken(): Promise<string>;
  logoutServer(): Promise<void>;
  activeUserId(): string | null;
  // A request with a time limit (`requestLimitMs`).
  send(path: string, init: { method: string; headers: Record<string, string>; body?: string | FormData }): Promise<Response>;
}

// The query parameters of a link, each decoded as a URI component: a "+" stays a "+" (a token in
// standard Base64 keeps it whether the service escaped it or not).
function linkParams(url: string): Map<string, string> {
  const parsed = new URL(url);
  const out = new Map<string, string>();
  for (const part of parsed.search.replace(/^\?/, '').split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const key = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    if (!out.has(key)) out.set(key, decodeURIComponent(eq < 0 ? '' : part.slice(eq + 1)));
  }
  return out;
}

// The link without its query, for the log (the query carries the tokens).
export function linkForLog(url: string): string {
  const q = url.search(/[?#]/);
  return q < 0 ? url : url.slice(0, q) + '?…';
}

// The tokens of a sign-in link; null (warned) when one is missing or the link cannot be read.
export function parseDeepLinkTokens(url: string, log: AuthLog): TokenPair | null {
  let params: Map<string, string>;
  try {
    params = linkParams(url);
  } catch (e) {
    log.warn(TAG, '解析 Deep Link URL 失败:', e instanceof Error ? e.message : String(e));
    return null;
  }
  const access = params.get('access_token');
  const refresh = params.get('refresh_token');
  if (!access || !refresh) {
    log.warn(TAG, 'Deep Link URL 缺少 Token 参数:', linkForLog(url));
    return null;
  }
  return { access, refresh };
}

// One query parameter of a link as `parseDeepLinkTokens` reads them; null when absent or unreadable.
export function linkParam(url: string, key: string): string | null {
  try {
    return linkParams(url).get(key) ?? null;
  } catch {
    return null;
  }
}

async function bodyJson(res: Response): Promise<Record<string, unknown> | null> {
  try {
    const v: unknown = await res.json();
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export { bodyJson as readJsonBody };

// A user record as the service gives it: an object with an id; other fields pass unchanged.
function userRecord(v: unknown): UserRecord {
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('获取用户信息失败: 用户信息格式无效');
  const u = v as Record<string, unknown>;
  if ((typeof u.id !== 'string' && typeof u.id !== 'number') || u.id === '') throw new Error('获取用户信息失败: 用户信息缺少 id');
  return { ...u, id: String(u.id) } as UserRecord;
}

export function createAuthService(deps: AuthDeps): AuthService {
  const { secrets, log } = deps;
  const timings = deps.timings ?? AUTH_TIMINGS;
  let active: string | null = null;
  let searched = false;
  let inflight: Promise<string> | null = null;

  async function send(path: string, init: { method: string; headers: Record<string, string>; body?: string | FormData }): Promise<Response> {
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort();
        reject(new Error(AUTH_MESSAGES.timeout));
      }, timings.requestLimitMs);
    });
    try {
      return await Promise.race([deps.base().then((base) => deps.fetch(base + path, { ...init, signal: controller.signal })), limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  // The first user whose access and refresh entries both exist becomes active.
  async function search(): Promise<void> {
    const names = await secrets.names(TOKEN_NAMES.accessPrefix);
    for (const name of names) {
      const id = name.slice(TOKEN_NAMES.accessPrefix.length);
      if (!id) continue;
      if ((await secrets.get(TOKEN_NAMES.refresh(id))) !== null) {
        active = id;
        log.info(TAG, `自愈恢复 _activeUserId: ${id}（HMR/刷新后自动恢复）`);
        return;
      }
    }
    log.warn(TAG, '自愈搜索未找到有效的 userId Token key');
  }

  async function tokenOf(kind: 'access' | 'refresh'): Promise<string | null> {
    const userName = kind === 'access' ? TOKEN_NAMES.access : TOKEN_NAMES.refresh;
    if (active) return secrets.get(userName(active));
    const pending = await secrets.get(kind === 'access' ? TOKEN_NAMES.pendingAccess : TOKEN_NAMES.pendingRefresh);
    if (pending) return pending;
    const legacy = await secrets.get(kind === 'access' ? TOKEN_NAMES.legacyAccess : TOKEN_NAMES.legacyRefresh);
    if (legacy) return legacy;
    if (!searched) {
      searched = true;
      try {
        await search();
      } catch (e) {
        log.warn(TAG, '自愈搜索失败:', e);
      }
      if (active) return secrets.get(userName(active));
    }
    return null;
  }

  // Writes both entries or, failing, neither.
  async function storePair(accessName: string, refreshName: string, access: string, refresh: string | null): Promise<void> {
    const before = refresh === null ? null : await secrets.get(accessName);
    await secrets.set(accessName, access);
    if (refresh === null) return;
    try {
      await secrets.set(refreshName, refresh);
    } catch (e) {
      if (before === null) await secrets.delete(accessName).catch(() => false);
      else await secrets.set(accessName, before).catch(() => undefined);
      throw e;
    }
  }

  async function deleteAll(names: string[]): Promise<void> {
    for (const n of names) {
      try {
        await secrets.delete(n);
      } catch (e) {
        log.warn(TAG, `Token 删除失败 (${n}):`, e);
      }
    }
  }

  // The waiting tokens (`WAITING`, as read) move to the user's entries; the ones found are deleted.
  async function bindWaiting(userId: string, found: (string | null)[]): Promise<void> {
    let [access, refresh] = found;
    // An older install's tokens move the same way when no new ones are waiting.
    if (!access || !refresh) [, , access, refresh] = found;
    if (access && refresh) await storePair(TOKEN_NAMES.access(userId), TOKEN_NAMES.refresh(userId), access, refresh);
    await deleteAll(WAITING.filter((_, i) => found[i] !== null));
    active = userId;
    log.info(TAG, `Token 已迁移到用户 ${userId} 的专属 key`);
  }

  async function readUser(res: Response): Promise<UserRecord> {
    let v: unknown;
    try {
      v = await res.json();
    } catch {
      throw new Error('获取用户信息失败: 用户信息不是有效的 JSON');
    }
    return userRecord(v);
  }

  async function meWith(access: string): Promise<Response> {
    return send('/api/user/me', { method: 'GET', headers: { Authorization: `Bearer ${access}`, 'Content-Type': 'application/json' } });
  }

  async function failedMe(res: Response): Promise<never> {
    const body = await bodyJson(res);
    if (body?.errorCode === 'DEVICE_KICKED') throw new DeviceKickedError();
    throw new Error('获取用户信息失败: ' + (typeof body?.message === 'string' ? body.message : `HTTP ${res.status}`));
  }

  const service: AuthService = {
    activeUserId: () => active,
    send,
    getAccessToken: () => tokenOf('access'),
    getRefreshToken: () => tokenOf('refresh'),

    storePendingTokens: (access, refresh) => storePair(TOKEN_NAMES.pendingAccess, TOKEN_NAMES.pendingRefresh, access, refresh),

    async migrateTokensToUser(userId) {
      // All four read at once: a start with nothing waiting then deletes nothing.
      await bindWaiting(userId, await Promise.all(WAITING.map((n) => secrets.get(n))));
    },

    async storedTokens(userId) {
      const [access, refresh, ...waiting] = await Promise.all([TOKEN_NAMES.access(userId), TOKEN_NAMES.refresh(userId), ...WAITING].map((n) => secrets.get(n)));
      return access !== null && refresh !== null ? () => bindWaiting(userId, waiting) : null;
    },

    activateUserTokens(userId) {
      active = userId;
      searched = false;
    },

    async clearTokens() {
      const names: string[] = [TOKEN_NAMES.pendingAccess, TOKEN_NAMES.pendingRefresh, TOKEN_NAMES.legacyAccess, TOKEN_NAMES.legacyRefresh];
      if (active) names.unshift(TOKEN_NAMES.access(active), TOKEN_NAMES.refresh(active));
      active = null;
      searched = true;
      await deleteAll(names);
    },

    async hasStoredTokens(userId) {
      if (userId) {
        const [access, refresh] = await Promise.all([secrets.get(TOKEN_NAMES.access(userId)), secrets.get(TOKEN_NAMES.refresh(userId))]);
        return access !== null && refresh !== null;
      }
      return (await service.getAccessToken()) !== null && (await service.getRefreshToken()) !== null;
    },

    async fetchCurrentUser() {
      const access = await service.getAccessToken();
      if (!access) throw new Error(AUTH_MESSAGES.noAccess);
      let res = await meWith(access);
      if (res.status === 401) {
        const body = await bodyJson(res);
        if (body?.errorCode === 'DEVICE_KICKED') throw new DeviceKickedError();
        res = await meWith(await service.refreshAccessToken());
      }
      if (!res.ok) return failedMe(res);
      return readUser(res);
    },

    async fetchUserWith(access) {
      const res = await meWith(access);
      if (!res.ok) return failedMe(res);
      return readUser(res);
    },

    refreshAccessToken() {
      inflight ??= (async () => {
        const noted = await service.getAccessToken();
        return deps.lock(REFRESH_LOCK, async () => {
          const now = await service.getAccessToken();
          if (now && now !== noted) {
            log.info(TAG, 'Token 已被其他并发窗口刷新，跳过网络请求直接复用');
            return now;
          }
          const refresh = await service.getRefreshToken();
          if (!refresh) throw new Error(AUTH_MESSAGES.noRefresh);
          const res = await send('/api/auth/refresh', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ refreshToken: refresh, clientType: 'DESKTOP' }),
          });
          if (res.status === 401 || res.status === 403) {
            await service.clearTokens();
            throw new Error(AUTH_MESSAGES.expired);
          }
          if (!res.ok) throw new Error(`无法连接到认证服务器 (${res.status})`);
          const body = await bodyJson(res);
          const access = body?.accessToken;
          if (typeof access !== 'string' || !access) throw new Error(`无法连接到认证服务器 (${res.status})`);
          const rotated = typeof body?.refreshToken === 'string' && body.refreshToken ? body.refreshToken : null;
          if (active) await storePair(TOKEN_NAMES.access(active), TOKEN_NAMES.refresh(active), access, rotated);
          else await storePair(TOKEN_NAMES.pendingAccess, TOKEN_NAMES.pendingRefresh, access, rotated);
          return access;
        });
      })().finally(() => {
        inflight = null;
      });
      return inflight;
    },

    async logoutServer() {
      try {
        const access = await service.getAccessToken();
        if (!access) return;
        const res = await send('/api/auth/logout', { method: 'POST', headers: { Authorization: `Bearer ${access}`, 'Content-Type': 'application/json' } });
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
      } catch (e) {
        log.warn(TAG, 'Server 退登请求失败，本地已清理', e);
      }
    },
  };
  return service;
}

// The lock shared by the windows: the web view's named locks; where it has none, one window's
// own (the re-check under the lock still keeps a rotated token from being spent twice there).
export function webLock<T>(name: string, run: () => Promise<T>): Promise<T> {
  const locks = (globalThis.navigator as Navigator | undefined)?.locks;
  if (locks?.request) return locks.request(name, { mode: 'exclusive' }, run) as Promise<T>;
  return localLock(name, run);
}

const queues = new Map<string, Promise<unknown>>();
export function localLock<T>(name: string, run: () => Promise<T>): Promise<T> {
  const before = queues.get(name) ?? Promise.resolve();
  const mine = before.catch(() => undefined).then(run);
  queues.set(name, mine.catch(() => undefined));
  return mine;
}
