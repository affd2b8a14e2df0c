// The one road of every account-service call: the bearer token, one refresh and a second try on a
// 401, and the end of the session when the service says another device took over or refuses the
// refresh.
import { AUTH_MESSAGES, readJsonBody, type AuthService } from './auth_service';

export type KickReason = 'device_replaced' | 'refresh_refused';

export interface CloudRequestOptions {
  method?: string;
  body?: string | FormData;
  headers?: Record<string, string>;
  responseType?: 'arrayBuffer' | 'blob' | 'text';
}

// No content type at all: the runtime writes the multipart one with its boundary.
export const MULTIPART_AUTO = 'multipart/form-data-auto';

export interface CloudHttpClient {
  request<T = unknown>(path: string, options?: CloudRequestOptions): Promise<T>;
  setOnDeviceKicked(handler: ((reason: KickReason) => void) | null): void;
}

export function createCloudHttpClient(auth: AuthService): CloudHttpClient {
  let onKicked: ((reason: KickReason) => void) | null = null;

  function headersFor(options: CloudRequestOptions, token: string): Record<string, string> {
    const out: Record<string, string> = {};
    let type: string | null = null;
    for (const [k, v] of Object.entries(options.headers ?? {})) {
      if (k.toLowerCase() === 'content-type') type = v;
      else if (k.toLowerCase() !== 'authorization') out[k] = v;
    }
    const multipart = typeof FormData !== 'undefined' && options.body instanceof FormData;
    if (type !== null && type !== MULTIPART_AUTO) out['Content-Type'] = type;
    else if (type === null && !multipart) out['Content-Type'] = 'application/json';
    out.Authorization = `Bearer ${token}`;
    return out;
  }

  const send = (path: string, options: CloudRequestOptions, token: string) =>
    auth.send(path, { method: options.method ?? 'GET', headers: headersFor(options, token), body: options.body });

  return {
    setOnDeviceKicked(handler) {
      onKicked = handler;
    },
    async request<T>(path: string, options: CloudRequestOptions = {}): Promise<T> {
      const token = await auth.getAccessToken();
      if (!token) throw new Error(AUTH_MESSAGES.noAccess);
      let res = await send(path, options, token);
      if (res.status === 401) {
        const body = await readJsonBody(res);
        if (body?.errorCode === 'DEVICE_KICKED') {
          await auth.clearTokens();
          onKicked?.('device_replaced');
          throw new Error(AUTH_MESSAGES.kickedOffline);
        }
        let fresh: string;
        try {
          fresh = await auth.refreshAccessToken();
        } catch (e) {
          if (e instanceof Error && e.message === AUTH_MESSAGES.expired) onKicked?.('refresh_refused');
          throw e;
        }
        res = await send(path, options, fresh);
      }
      if (!res.ok) {
        const body = await readJsonBody(res);
        throw new Error(typeof body?.message === 'string' && body.message ? body.message : `请求失败: ${res.status}`);
      }
      switch (options.responseType) {
        case 'arrayBuffer':
          return (await res.arrayBuffer()) as T;
        case 'blob':
          return (await res.blob()) as T;
        case 'text':
          return (await res.text()) as T;
      }
      if ((res.headers.get('content-type') ?? '').includes('application/json')) return (await res.json()) as T;
      return undefined as T;
    },
  };
}
