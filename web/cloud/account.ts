// The account client of a page over the program's shell: the tokens in the credential store,
// requests through the HTTP plug-in (multipart bodies through the page's own fetch, which writes
// the boundary), the service's address as the program was given it.
import { hasShell, invoke } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { shellSecrets, type SecretStore } from '../storage/credentials';
import { createAuthService, readJsonBody, webLock, type AuthService, type CloudFetch } from './auth_service';
import { createCloudHttpClient, type CloudHttpClient } from './cloud_http_client';

let asked: Promise<string> | null = null;

// The account service's address ("https://host"), asked of the program once per page.
export function accountServiceBase(): Promise<string> {
  asked ??= invoke('plugin:app|account_service').then((b) => b.replace(/\/+$/, ''));
  asked.catch(() => (asked = null));
  return asked;
}

// The build's placeholder address (a reserved ".invalid" host, which never resolves) names no
// account service: the program then runs as the local offline user.
export function namesNoAccountService(base: string): boolean {
  try {
    const host = new URL(base).hostname;
    return !host || host === 'invalid' || host.endsWith('.invalid');
  } catch {
    return true;
  }
}

// The local user of a build without an account service (its profile folder and settings).
export const OFFLINE_USER_ID = 'local';

export const shellCloudFetch: CloudFetch = (url, init) => {
  const http = globalThis.window?.__ORBITANE__?.http;
  if (typeof FormData !== 'undefined' && init.body instanceof FormData) return fetch(url, init);
  if (!hasShell() || !http) return fetch(url, init);
  return http.fetch(url, init as { method: string; headers: Record<string, string>; body?: string; signal?: AbortSignal });
};

export interface AccountClient {
  auth: AuthService;
  client: CloudHttpClient;
}

export function shellAccount(over: { secrets?: SecretStore; fetch?: CloudFetch; base?: () => Promise<string> } = {}): AccountClient {
  const auth = createAuthService({
    secrets: over.secrets ?? shellSecrets,
    fetch: over.fetch ?? shellCloudFetch,
    base: over.base ?? accountServiceBase,
    lock: webLock,
    log: Logger,
  });
  return { auth, client: createCloudHttpClient(auth) };
}

export const REACH_LIMIT_MS = 10_000;

// Whether the account service answers at all (any answer below 500 at its root): the browser
// would otherwise show the user an error page and the sign-in link would never come. The root,
// not the sign-in page, whose redirect leads to this program's own link.
export async function reachSignInPage(fetcher: CloudFetch = shellCloudFetch, base: () => Promise<string> = accountServiceBase, limit = REACH_LIMIT_MS): Promise<void> {
  const url = (await base()) + '/';
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(new Error(`${url} 在 ${limit / 1000} 秒内没有应答`));
    }, limit);
  });
  try {
    const res = await Promise.race([fetcher(url, { method: 'GET', headers: {}, signal: abort.signal }), late]);
    if (res.status >= 500) throw new Error(`${url}: HTTP ${res.status}`);
  } finally {
    clearTimeout(timer);
  }
}

// The component catalogue (no sign-in needed): the answer's `data`, or the answer itself.
export async function fetchComponentCatalogue(auth: AuthService): Promise<unknown[]> {
  const res = await auth.send('/api/components/base', { method: 'GET', headers: { 'Content-Type': 'application/json' } });
  if (!res.ok) throw new Error(`请求失败: ${res.status}`);
  const body: unknown = await readJsonBody(res);
  const list = Array.isArray(body) ? body : (body as { data?: unknown } | null)?.data;
  if (!Array.isArray(list)) throw new Error('组件列表格式无效');
  return list;
}
