// HTTP requests made by the native side (no page origin rules), each address checked against the
// calling page's scope by the shell.
import { install, pluginInvoke } from '../plugin';

const call = pluginInvoke('http');
install('http', {
  fetch: async (url: string, init: { method?: string; headers?: Record<string, string>; body?: string } = {}) => {
    const clientConfig = { method: init.method ?? 'GET', url, headers: Object.entries(init.headers ?? {}), data: init.body ?? null };
    const rid = await call<number>('fetch', { clientConfig });
    const head = await call<{ status: number; statusText: string; headers: [string, string][]; url: string; rid: number }>(
      'fetch_send',
      { rid },
    );
    const body = await call<ArrayBuffer | number[]>('fetch_read_body', { rid: head.rid });
    return new Response(new Uint8Array(body), { status: head.status, statusText: head.statusText, headers: head.headers });
  },
});
