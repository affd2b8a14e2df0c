// The local gateway's configuration routes, posted from the page as JSON.
export const DEFAULT_GATEWAY = 'http://127.0.0.1:9507';

let base = DEFAULT_GATEWAY;

export function gatewayBase(): string {
  return base;
}

// Points this page at another gateway (a test's recording one, a gateway on another port).
export function setGatewayBase(url: string): void {
  base = url.replace(/\/+$/, '');
}

export interface GatewayAnswer {
  ok: boolean;
  status: number;
  body: unknown;
}

// Rejects only when the request itself fails (nothing listening, connection dropped).
export async function postGateway(path: string, body: string): Promise<GatewayAnswer> {
  const res = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  let parsed: unknown = null;
  try {
    parsed = await res.json();
  } catch {
    // An error text, or nothing.
  }
  return { ok: res.ok, status: res.status, body: parsed };
}
