// The connection test of a remote knowledge base: GET its /health with the key as a bearer token.
import { errorText } from './types';

export type HttpGet = (url: string, headers: Record<string, string>, timeoutMs: number) => Promise<{ ok: boolean; status: number; text: string }>;

export interface RemoteTiming {
  timeoutMs: number;
  retryMs: number;
}

export const REMOTE_TIMING: RemoteTiming = Object.freeze({ timeoutMs: 5_000, retryMs: 1_000 });

export function healthUrl(raw: string): string {
  let url = raw.trim();
  if (!url.startsWith('http')) url = 'https://' + url;
  try {
    new URL(url);
  } catch {
    throw new Error('无效的 URL 格式');
  }
  return url.endsWith('/health') ? url : url.replace(/\/+$/, '') + '/health';
}

export async function validateRemoteConnection(get: HttpGet, url: string, key?: string | null, timing: RemoteTiming = REMOTE_TIMING): Promise<void> {
  try {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (key) headers.Authorization = 'Bearer ' + key;
    const r = await get(healthUrl(url), headers, timing.timeoutMs);
    if (!r.ok) throw new Error('HTTP ' + r.status + ': ' + r.text);
  } catch (e) {
    throw new Error('连接失败: ' + errorText(e));
  }
}

export interface RemoteTestResult {
  success: boolean;
  responseTime: number | null;
  error?: string;
}

export async function testRemoteConnection(
  get: HttpGet,
  url: string,
  key: string | null | undefined,
  attempts = 3,
  timing: RemoteTiming = REMOTE_TIMING,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<RemoteTestResult> {
  let last = '';
  for (let i = 0; i < attempts; i++) {
    if (i > 0) await sleep(timing.retryMs);
    const t0 = Date.now();
    try {
      await validateRemoteConnection(get, url, key, timing);
      return { success: true, responseTime: Math.round(Date.now() - t0) };
    } catch (e) {
      last = errorText(e);
    }
  }
  return { success: false, responseTime: null, error: last };
}
