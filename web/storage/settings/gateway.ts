// The local gateway's configuration routes, posted as JSON.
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

type Fetch = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<Response>;

// In the program, the native HTTP plug-in: it adds the key by which the gateway knows the
// application's own requests (the configuration routes take no other). Outside it (unit tests),
// the page's fetch.
function gatewayFetch(): Fetch {
  const http = globalThis.window?.__ORBITANE__?.http as { fetch?: Fetch } | undefined;
  return typeof http?.fetch === 'function' ? http.fetch : (url, init) => fetch(url, init);
}

// Rejects only when the request itself fails (nothing listening, connection dropped).
export async function postGateway(path: string, body: string): Promise<GatewayAnswer> {
  const res = await gatewayFetch()(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  let parsed: unknown = null;
  try {
    parsed = await res.json();
  } catch {
    // An error text, or nothing.
  }
  return { ok: res.ok, status: res.status, body: parsed };
}
