// The signed-in user of this page (store "cloud-user"): the sign-in by link, the restore at start
// (offline when the service cannot be reached), the refresh when the page gains focus, sign-out
// and the end of a session the service ended. The backend's user state and its two events keep
// the stores of the windows in step. What the store reaches is handed in by the page's entry.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { AUTH_MESSAGES, DeviceKickedError, parseDeepLinkTokens, type AuthLog, type AuthService, type UserRecord } from './auth_service';
import type { KickReason } from './cloud_http_client';

const TAG = 'UserStore';

export type AuthStatus = 'idle' | 'logging_in' | 'logged_in' | 'logging_out' | 'error';

export const OFFICIAL_MODEL_WAITS = [1000, 2000, 4000, 8000, 12000];

export const OFFLINE_NICKNAME = '离线模式';

// The user record of offline mode: the account's own fields are empty.
export function offlineUser(id: string): UserRecord {
  return { id, nickname: OFFLINE_NICKNAME, avatar: '', phone: '', email: '', balance: 0, tkPoints: 0, createdAt: new Date().toISOString() };
}

export interface CloudUserDeps {
  auth: AuthService;
  // The user's data space (Part of the profiles): opened at sign-in, closed at sign-out.
  initUserDataSpace(userId: string, nickname: string): Promise<unknown>;
  teardownUserDataSpace(): Promise<void>;
  closeAllChildWindowsSilently(): Promise<void>;
  closeAllChildWindowsOnLogout(): Promise<void>;
  stopPreWarmHealthCheck(): void;
  // The backend's user state.
  getBackendUser(): Promise<unknown>;
  updateBackendUser(user: UserRecord): Promise<void>;
  clearBackendUser(): Promise<void>;
  listen(event: string, run: (payload: unknown) => void): Promise<() => void>;
  // The official model list: the number of models loaded; rejects when loading failed. Absent
  // until the model store is there.
  loadOfficialModels?(): Promise<number>;
  connectRemoteExecution(): Promise<void>;
  disconnectRemoteExecution(): void;
  pushSettings(): Promise<boolean>;
  pullSettings(): Promise<void>;
  sleep(ms: number): Promise<void>;
  log: AuthLog & { error?(tag: string, ...v: unknown[]): void };
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : '';
}

function asUser(v: unknown): UserRecord | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const u = v as Record<string, unknown>;
  return typeof u.id === 'string' || typeof u.id === 'number' ? ({ ...u, id: String(u.id) } as UserRecord) : null;
}

// The store's hook over the services the page's entry gives.
export function defineCloudUserStore(deps: CloudUserDeps) {
  return defineStore('cloud-user', () => cloudUserSetup(deps));
}

function cloudUserSetup(deps: CloudUserDeps) {
  const user = ref<UserRecord | null>(null);
  const authStatus = ref<AuthStatus>('idle');
  const authError = ref<string | null>(null);
  const signingOut = ref(false);
  const refreshing = ref(false);

  const isLoggedIn = computed(() => user.value !== null);
  const displayName = computed(() => user.value?.nickname || '未登录');
  const balance = computed(() => user.value?.balance ?? 0);
  const tkPoints = computed(() => user.value?.tkPoints ?? 0);

  async function pushToBackend(u: UserRecord, failure: string): Promise<void> {
    try {
      await deps.updateBackendUser(u);
    } catch (e) {
      deps.log.warn(TAG, failure, e);
    }
  }

  // Up to six attempts; an attempt that succeeds with no models ends the tries.
  async function loadOfficialModelsWithRetry(): Promise<void> {
    const load = deps.loadOfficialModels;
    if (!load) return;
    for (let attempt = 1; attempt <= OFFICIAL_MODEL_WAITS.length + 1; attempt++) {
      try {
        const n = await load();
        if (n > 0) deps.log.info(TAG, `官方模型加载成功（第 ${attempt} 次尝试）`);
        else deps.log.info(TAG, '官方模型列表为空（Server 无模型，不再重试）');
        return;
      } catch (e) {
        if (attempt > OFFICIAL_MODEL_WAITS.length) {
          deps.log.warn(TAG, '官方模型加载失败，可在模型管理中手动同步:', e);
          return;
        }
        await deps.sleep(OFFICIAL_MODEL_WAITS[attempt - 1]);
      }
    }
  }

  async function handleDeepLinkAuth(url: string): Promise<boolean> {
    authStatus.value = 'logging_in';
    authError.value = null;
    try {
      const tokens = parseDeepLinkTokens(url, deps.log);
      if (!tokens) throw new Error('Deep Link URL 中缺少有效的 Token 参数');
      await deps.auth.storePendingTokens(tokens.access, tokens.refresh);
      const u = await deps.auth.fetchCurrentUser();
      await deps.initUserDataSpace(u.id, u.nickname);
      await deps.closeAllChildWindowsSilently();
      user.value = u;
      authStatus.value = 'logged_in';
      await pushToBackend(u, '同步登录态到后端失败:');
      deps.log.info(TAG, 'Deep Link 登录成功:', u.nickname);
      void loadOfficialModelsWithRetry();
      void deps.connectRemoteExecution().catch((e) => deps.log.warn(TAG, '远程执行连接失败:', e));
      return true;
    } catch (e) {
      authStatus.value = 'error';
      authError.value = messageOf(e) || '登录失败';
      await deps.auth.clearTokens();
      return false;
    }
  }

  // `record`: the user record already asked for (by a start that found the user's tokens and asked
  // while opening the user's data): the tokens are not looked up again, and its failure counts as
  // the asking's.
  async function restoreAuth(userId?: string | null, options: { skipCloudSync?: boolean; record?: Promise<UserRecord> } = {}): Promise<boolean> {
    if (userId) deps.auth.activateUserTokens(userId);
    if (!options.record && !(await deps.auth.hasStoredTokens(userId ?? null))) {
      authStatus.value = 'idle';
      return false;
    }
    authStatus.value = 'logging_in';
    try {
      const u = await (options.record ?? deps.auth.fetchCurrentUser());
      user.value = u;
      authStatus.value = 'logged_in';
      deps.log.info(TAG, '登录态恢复成功:', u.nickname);
      await pushToBackend(u, '同步登录态到后端失败:');
      void loadOfficialModelsWithRetry();
      if (!options.skipCloudSync) void deps.pullSettings();
      return true;
    } catch (e) {
      const text = messageOf(e);
      if (e instanceof DeviceKickedError || text.includes('认证已过期')) {
        authError.value = e instanceof DeviceKickedError ? AUTH_MESSAGES.kicked : AUTH_MESSAGES.expired;
        await deps.auth.clearTokens();
        user.value = null;
        authStatus.value = 'idle';
        return false;
      }
      if (userId) {
        deps.log.warn(TAG, '登录态恢复异常（断网或官网下线），进入离线模式', e);
        user.value = offlineUser(userId);
        authStatus.value = 'logged_in';
        return true;
      }
      deps.log.warn(TAG, '登录态恢复失败:', e);
      authStatus.value = 'idle';
      return false;
    }
  }

  async function logout(): Promise<void> {
    if (signingOut.value) return;
    signingOut.value = true;
    authStatus.value = 'logging_out';
    try {
      try {
        if (!(await deps.pushSettings())) throw new Error('upload failed');
      } catch (e) {
        deps.log.warn(TAG, '退登前上传设置失败（不影响退登）:', e);
      }
      await deps.auth.logoutServer();
      user.value = null;
      await deps.auth.clearTokens();
      // The notice of a session ended by the service stays until it is read.
      if (!authError.value?.includes('其他设备') && !authError.value?.includes('认证已过期')) authError.value = null;
      const steps: [string, () => unknown][] = [
        ['data space', () => deps.teardownUserDataSpace()],
        ['prewarm health check', () => deps.stopPreWarmHealthCheck()],
        ['child windows', () => deps.closeAllChildWindowsOnLogout()],
        ['backend user state', () => deps.clearBackendUser()],
        ['remote execution', () => deps.disconnectRemoteExecution()],
      ];
      for (const [what, run] of steps) {
        try {
          await run();
        } catch (e) {
          deps.log.warn(TAG, `退登清理失败 (${what}):`, e);
        }
      }
      authStatus.value = 'idle';
      deps.log.info(TAG, '已退出登录，回到登录页');
    } finally {
      signingOut.value = false;
    }
  }

  async function refreshUser(): Promise<void> {
    if (signingOut.value || refreshing.value || !user.value) return;
    refreshing.value = true;
    try {
      if (!(await deps.auth.getAccessToken())) return;
      const u = await deps.auth.fetchCurrentUser();
      if (signingOut.value) return;
      user.value = u;
      await pushToBackend(u, '同步最新状态到后端失败:');
    } catch (e) {
      const text = messageOf(e);
      if (e instanceof DeviceKickedError || ['认证已过期', '没有可用的 Refresh Token', '没有可用的 Access Token', '未登录'].some((t) => text.includes(t))) {
        if (e instanceof DeviceKickedError) authError.value = AUTH_MESSAGES.kickedOffline;
        refreshing.value = false;
        await logout();
      } else {
        deps.log.warn(TAG, '刷新用户信息失败:', e);
      }
    } finally {
      refreshing.value = false;
    }
  }

  // The service ended the session (cloudHttpClient's handler).
  async function sessionEnded(reason: KickReason): Promise<void> {
    if (reason === 'device_replaced') {
      authError.value = AUTH_MESSAGES.kickedOffline;
      deps.log.warn(TAG, '检测到设备互踢，开始执行完整退登流程...');
    } else {
      authError.value = AUTH_MESSAGES.expired;
    }
    await logout();
  }

  // A build that names no account service: the local user, signed in offline from the start.
  async function enterOffline(userId: string): Promise<void> {
    const u = offlineUser(userId);
    user.value = u;
    authStatus.value = 'logged_in';
    authError.value = null;
    deps.log.info(TAG, '未配置账号服务，以离线模式进入');
    await pushToBackend(u, '同步登录态到后端失败:');
  }

  function clearAuthError(): void {
    authError.value = null;
  }

  // Takes over the backend's user and follows its events; resolves once both are in place.
  async function followBackend(): Promise<void> {
    try {
      const stored = asUser(await deps.getBackendUser());
      if (stored && !user.value) {
        user.value = stored;
        authStatus.value = 'logged_in';
      }
    } catch (e) {
      deps.log.warn(TAG, '读取后端登录态失败:', e);
    }
    await deps.listen('user-data-refreshed', (payload) => {
      if (signingOut.value) return;
      const u = asUser(payload);
      if (!u) return;
      user.value = u;
      authStatus.value = 'logged_in';
    });
    await deps.listen('user-logged-out', () => {
      user.value = null;
      authStatus.value = 'idle';
      void deps.auth.clearTokens();
    });
  }

  return {
    user,
    authStatus,
    authError,
    signingOut,
    refreshing,
    isLoggedIn,
    displayName,
    balance,
    tkPoints,
    handleDeepLinkAuth,
    restoreAuth,
    logout,
    refreshUser,
    sessionEnded,
    enterOffline,
    clearAuthError,
    followBackend,
  };
}

export type CloudUserStore = ReturnType<ReturnType<typeof defineCloudUserStore>>;
