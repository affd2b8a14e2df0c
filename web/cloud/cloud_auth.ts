// The account as a window uses it: the browser sign-in, and the links the program receives
// (`deep-link://new-url`): a sign-in callback, a shared flow to import, a flow to sync.
//
// A sign-in link is taken as it comes only when this program asked for a sign-in in the last
// ten minutes (any page can open an "orbitane://" link); any other, and every import link that
// carries tokens, is first shown to the user naming the account, and nothing is stored when the
// user refuses.
import { linkForLog, linkParam, parseDeepLinkTokens, type AuthLog, type AuthService, type UserRecord } from './auth_service';
import type { CloudUserStore } from './cloud_user';

const TAG = 'CloudAuth';

export const CLOUD_AUTH_EVENTS = {
  deepLink: 'deep-link://new-url',
  loginSucceeded: 'cloud-auth-login-succeeded',
  importFlow: 'deep-link-import-flow',
  syncFlow: 'deep-link-sync-flow',
} as const;

export interface CloudAuthTimings {
  importDelay: number;
  syncDelay: number;
  // How long after `openLogin` a sign-in link counts as asked for.
  loginWindow: number;
}

export const CLOUD_AUTH_TIMINGS: Readonly<CloudAuthTimings> = Object.freeze({ importDelay: 1500, syncDelay: 800, loginWindow: 10 * 60 * 1000 });

// Shared by the windows (one origin): when this program last opened the sign-in page.
export const LOGIN_REQUESTED_KEY = 'orbitane_login_requested_at';

export interface CloudAuthDeps {
  auth: AuthService;
  store(): CloudUserStore;
  base(): Promise<string>;
  openUrl(url: string): Promise<void>;
  listen(event: string, run: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  // The links the program was started with (once, at the first listener).
  currentLinks(): Promise<string[] | null>;
  // This window: shown, brought back from minimised, focused.
  showWindow(): Promise<void>;
  restoreAndFocus(): Promise<void>;
  // Asks the user whether to sign in as `user` (showing the window for it); resolves with the answer.
  confirmSignIn(user: UserRecord, kind: 'callback' | 'import'): Promise<boolean>;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  log: AuthLog;
  // CLOUD_AUTH_TIMINGS when not given.
  timings?: Readonly<CloudAuthTimings>;
}

export type LinkKind = 'auth/callback' | 'import-flow' | 'sync-flow';

// What a link is for, by its target (the part after "orbitane://" up to the query): a text
// elsewhere in the link (a parameter naming another route) does not make it that route.
export function linkKind(url: string): LinkKind | null {
  let target: string;
  try {
    const u = new URL(url);
    if (u.protocol !== 'orbitane:') return null;
    target = (u.host + u.pathname).replace(/^\/+|\/+$/g, '');
  } catch {
    return null;
  }
  if (target === 'auth/callback') return 'auth/callback';
  if (target === 'import-flow') return 'import-flow';
  if (target === 'sync-flow') return 'sync-flow';
  return null;
}

export interface CloudAuth {
  readonly user: UserRecord | null;
  readonly isLoggedIn: boolean;
  readonly authStatus: string;
  readonly authError: string | null;
  openLogin(): Promise<void>;
  logout(): Promise<void>;
  initAuth(): Promise<void>;
  setupDeepLinkOnly(): Promise<void>;
  destroy(): void;
  // The handling of one payload of `deep-link://new-url` (tests call it directly).
  handleLinks(payload: unknown): Promise<void>;
}

export function createCloudAuth(deps: CloudAuthDeps): CloudAuth {
  const { log } = deps;
  const timings = deps.timings ?? CLOUD_AUTH_TIMINGS;
  let unlisten: (() => void) | null = null;
  let listening: Promise<void> | null = null;
  let startLinksRead = false;

  function loginAskedRecently(): boolean {
    const at = Number(deps.storage?.getItem(LOGIN_REQUESTED_KEY) ?? NaN);
    return Number.isFinite(at) && deps.now() - at >= 0 && deps.now() - at <= timings.loginWindow;
  }

  // The user's answer for a link that nobody asked for: the account it names, then a question.
  async function confirmed(url: string, kind: 'callback' | 'import'): Promise<boolean> {
    const tokens = parseDeepLinkTokens(url, log);
    if (!tokens) return true; // the sign-in fails on its own, storing nothing
    let user: UserRecord;
    try {
      user = await deps.auth.fetchUserWith(tokens.access);
    } catch (e) {
      log.warn(TAG, '登录链接的账号无法确认，已忽略:', e instanceof Error ? e.message : e);
      return false;
    }
    const yes = await deps.confirmSignIn(user, kind);
    if (!yes) log.warn(TAG, '用户拒绝了并非本程序发起的登录:', user.nickname);
    return yes;
  }

  async function signIn(url: string): Promise<boolean> {
    const ok = await deps.store().handleDeepLinkAuth(url);
    if (ok) deps.storage?.removeItem(LOGIN_REQUESTED_KEY);
    return ok;
  }

  async function onCallback(url: string): Promise<void> {
    if (!loginAskedRecently() && !(await confirmed(url, 'callback'))) return;
    if (!(await signIn(url))) return;
    await deps.emit(CLOUD_AUTH_EVENTS.loginSucceeded).catch((e) => log.warn(TAG, '登录成功事件发送失败:', e));
    await deps.restoreAndFocus().catch(() => undefined);
  }

  async function onImport(url: string): Promise<void> {
    const shareKey = linkParam(url, 'shareKey');
    const access = linkParam(url, 'access_token');
    const refresh = linkParam(url, 'refresh_token');
    if (access && refresh && !deps.store().isLoggedIn) {
      const callback = `orbitane://auth/callback?${new URLSearchParams({ access_token: access, refresh_token: refresh })}`;
      const ok = (await confirmed(callback, 'import')) && (await signIn(callback));
      if (!ok) log.warn(TAG, '自动登录失败，但仍尝试继续导入工作流');
    }
    await deps.showWindow().catch(() => undefined);
    await deps.restoreAndFocus().catch(() => undefined);
    if (shareKey) deps.setTimeout(() => void deps.emit(CLOUD_AUTH_EVENTS.importFlow, shareKey).catch(() => undefined), timings.importDelay);
  }

  async function onSync(url: string): Promise<void> {
    const flowId = linkParam(url, 'flowId');
    await deps.showWindow().catch(() => undefined);
    await deps.restoreAndFocus().catch(() => undefined);
    if (flowId) deps.setTimeout(() => void deps.emit(CLOUD_AUTH_EVENTS.syncFlow, flowId).catch(() => undefined), timings.syncDelay);
  }

  async function handleLinks(payload: unknown): Promise<void> {
    const urls = (Array.isArray(payload) ? payload : [payload]).filter((u): u is string => typeof u === 'string');
    for (const url of urls) {
      const kind = linkKind(url);
      if (!kind) continue;
      log.info(TAG, '收到 Deep Link:', linkForLog(url));
      try {
        if (kind === 'auth/callback') await onCallback(url);
        else if (kind === 'import-flow') await onImport(url);
        else await onSync(url);
      } catch (e) {
        log.warn(TAG, 'Deep Link 处理失败:', e);
      }
      return;
    }
  }

  // Links are handled one after the other, in the order they came.
  let queue: Promise<void> = Promise.resolve();
  const enqueue = (payload: unknown) => {
    queue = queue.then(() => handleLinks(payload));
    return queue;
  };

  async function setupDeepLinkOnly(): Promise<void> {
    listening ??= (async () => {
      unlisten = await deps.listen(CLOUD_AUTH_EVENTS.deepLink, (payload) => void enqueue(payload));
      if (!startLinksRead) {
        startLinksRead = true;
        const links = await deps.currentLinks().catch(() => null);
        if (links?.length) void enqueue(links);
      }
    })().catch((e) => {
      listening = null;
      throw e;
    });
    return listening;
  }

  return {
    get user() {
      return deps.store().user;
    },
    get isLoggedIn() {
      return deps.store().isLoggedIn;
    },
    get authStatus() {
      return deps.store().authStatus;
    },
    get authError() {
      return deps.store().authError;
    },
    async openLogin() {
      const url = (await deps.base()) + '/login?from=desktop';
      deps.storage?.setItem(LOGIN_REQUESTED_KEY, String(deps.now()));
      try {
        await deps.openUrl(url);
        log.info(TAG, '已打开浏览器登录页');
      } catch (e) {
        log.warn(TAG, '打开浏览器失败:', e);
        throw e;
      }
    },
    logout: () => deps.store().logout(),
    async initAuth() {
      await deps.store().restoreAuth();
      await setupDeepLinkOnly();
    },
    setupDeepLinkOnly,
    destroy() {
      unlisten?.();
      unlisten = null;
      listening = null;
    },
    handleLinks: enqueue,
  };
}
