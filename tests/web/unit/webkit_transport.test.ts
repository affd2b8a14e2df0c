// The desktop shell's transport against a stand-in for the web view's message handler.
import { describe, expect, it } from 'vitest';
import { Bridge, Channel } from '../../../web/api/bridge';
import { WebKitTransport, type MessageHandler } from '../../../web/api/webkit_transport';

function handler(answer: (m: Record<string, unknown>) => unknown) {
  const seen: Record<string, unknown>[] = [];
  const h: MessageHandler = {
    postMessage: async (m) => {
      seen.push(m as Record<string, unknown>);
      return answer(m as Record<string, unknown>);
    },
  };
  return { h, seen };
}

describe('WebKitTransport', () => {
  it('sends the key with each call and reads {ok} and {err} answers', async () => {
    const { h, seen } = handler((m) => (m.cmd === 'bad' ? { err: 'Command bad not found' } : { ok: m.payload }));
    const target: Record<string, unknown> = {};
    const bridge = new Bridge(new WebKitTransport({ label: 'main', key: 'k1', stream: '7' }, h, target), 'main');
    await expect(bridge.invoke('echo', { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(bridge.invoke('bad')).rejects.toBe('Command bad not found');
    expect(seen[0]).toEqual({ key: 'k1', cmd: 'echo', payload: { a: 1 } });
  });

  it('names channels after the window stream and hands deliveries to them', async () => {
    const { h, seen } = handler((m) => ({ ok: m.payload }));
    const target: Record<string, unknown> = {};
    const bridge = new Bridge(new WebKitTransport({ label: 'tray', key: 'k', stream: '3' }, h, target), 'tray');
    const got: unknown[] = [];
    const channel = new Channel(bridge, (m) => got.push(m));
    await bridge.invoke('job', { onProgress: channel });
    expect((seen[0].payload as Record<string, unknown>).onProgress).toBe('__CHANNEL__:3:1');
    (target.__ORBITANE_DELIVER__ as (m: unknown) => void)({ channel: '__CHANNEL__:3:1', message: 'half' });
    expect(got).toEqual(['half']);
  });

  it('sends raw bytes as Base64', async () => {
    const { h, seen } = handler(() => ({ ok: null }));
    const bridge = new Bridge(new WebKitTransport({ label: 'main', key: 'k', stream: '1' }, h, {}), 'main');
    await bridge.invoke('upload', new Uint8Array([0, 255, 1]));
    expect(seen[0].bytes).toBe('AP8B');
    expect('payload' in seen[0]).toBe(false);
  });
});
