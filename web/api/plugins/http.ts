// HTTP requests made by the native side (no page origin rules), each address checked against the
// calling page's scope by the shell. The body is read in pieces as it arrives (an empty piece
// ends it) and the request is cancelled when the page's signal aborts or the body is cancelled.
import { install, pluginInvoke } from '../plugin';

export interface HttpApi {
  fetch(url: string, init?: { method?: string; headers?: Record<string, string>; body?: string; signal?: AbortSignal }): Promise<Response>;
}

const call = pluginInvoke('http');
install('http', {
  fetch: async (
    url: string,
    init: { method?: string; headers?: Record<string, string>; body?: string; signal?: AbortSignal } = {},
  ) => {
    const clientConfig = { method: init.method ?? 'GET', url, headers: Object.entries(init.headers ?? {}), data: init.body ?? null };
    const rid = await call('fetch', { clientConfig });
    const cancel = () => void call('fetch_cancel', { rid }).catch(() => {});
    init.signal?.addEventListener('abort', cancel, { once: true });
    const head = await call('fetch_send', { rid });
    const body = new ReadableStream<Uint8Array>({
      async pull(controller) {
        const piece = new Uint8Array(await call('fetch_read_body', { rid: head.rid }, { direct: true }));
        if (piece.byteLength === 0) controller.close();
        else controller.enqueue(piece);
      },
      cancel: () => void call('fetch_cancel_body', { rid: head.rid }).catch(() => {}),
    });
    const empty = head.status === 204 || head.status === 205 || head.status === 304;
    return new Response(empty ? null : body, { status: head.status, statusText: head.statusText, headers: head.headers });
  },
} satisfies HttpApi);
