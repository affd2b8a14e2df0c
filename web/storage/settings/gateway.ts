// The local gateway's configuration routes, posted as JSON, to the gateway of this program: its
// address is asked of the program (which chose the port), never assumed, so that a page never
// talks to another program's server on the usual port.
import { hasShell, invoke } from '../../pages/runtime/bridge';

// The usual port, for a page outside the program (unit tests give their own address).
export const DEFAULT_GATEWAY = 'http://127.0.0.1:9507';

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

export interface Gateway {
  // The address of this program's gateway ("http://127.0.0.1:<port>"). Rejects while the gateway
  // does not serve (the next call asks again).
  address(): Promise<string>;
  // Rejects only when the request itself fails (no gateway, nothing listening, connection dropped).
  post(path: string, body: string): Promise<GatewayAnswer>;
}

export interface GatewayParts {
  // Another gateway's address (a test's recording one), read at each call; while it gives none,
  // the address is asked of the program.
  base?: () => string | null;
}

export function createGateway(parts: GatewayParts = {}): Gateway {
  let asked: Promise<string> | null = null;

  function address(): Promise<string> {
    const fixed = parts.base?.()?.replace(/\/+$/, '');
    if (fixed) return Promise.resolve(fixed);
    if (!hasShell()) return Promise.resolve(DEFAULT_GATEWAY);
    asked ??= invoke('plugin:app|gateway_address').then(
      (address) => {
        if (!address) throw new Error('本地网关未启动');
        return address;
      },
    );
    const mine = asked;
    mine.catch(() => {
      if (asked === mine) asked = null;
    });
    return mine;
  }

  async function post(path: string, body: string): Promise<GatewayAnswer> {
    const res = await gatewayFetch()((await address()) + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    let parsed: unknown = null;
    try {
      parsed = await res.json();
    } catch {
      // An error text, or nothing.
    }
    return { ok: res.ok, status: res.status, body: parsed };
  }

  return { address, post };
}
