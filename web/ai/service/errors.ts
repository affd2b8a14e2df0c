// The error texts of the AI service.

// The text of a failed HTTP answer: the provider's own message when its body carries one.
export function httpErrorText(status: number, body: string): string {
  try {
    const v = JSON.parse(body) as { error?: { message?: unknown } | string; message?: unknown };
    if (v && typeof v === 'object') {
      if (v.error && typeof v.error === 'object' && typeof v.error.message === 'string' && v.error.message) return 'API Error: ' + v.error.message;
      if (typeof v.message === 'string' && v.message) return v.message;
    }
  } catch {
    // Not JSON (an HTML error page, nothing): the status says it.
  }
  return `API 请求失败 (HTTP ${status})`;
}

// The error of a failed HTTP answer, carrying its status for the callers that explain it.
export function httpError(status: number, body: string): Error & { status: number } {
  return Object.assign(new Error(httpErrorText(status, body)), { status });
}

export const messageOf = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

// A media call's failure, by its text (first match wins).
export function mediaError(e: unknown, endpoint: string): Error {
  const text = messageOf(e);
  if (text.includes('401')) return new Error('401 Unauthorized: API Key 无效或已过期');
  if (text.includes('403')) return new Error('403 Forbidden: 没有权限访问该接口');
  if (text.includes('404')) return new Error(`404 Not Found: 端点不存在 (${endpoint})，请检查模型 ID 和 API 地址`);
  if (text.includes('429')) return new Error('429 Too Many Requests: 请求频率超限，请稍后重试');
  return new Error(`${text} (Endpoint: ${endpoint})`);
}

export class UnsupportedCapabilityError extends Error {
  constructor(providerName: string, capability: string) {
    super(`服务商 "${providerName}" 不支持 "${capability}" 能力。请切换到支持该功能的服务商。`);
    this.name = 'UnsupportedCapabilityError';
  }
}

export const NO_TOKEN = '官方模型认证失败: 无法获取官方模型鉴权 Token，请确认已登录';

export function userAborted(): Error {
  const e = new Error('USER_ABORTED');
  e.name = 'AbortError';
  return e;
}
