// The bridge client's calls, channels and events over a scripted transport.
import { describe, expect, it, vi } from 'vitest';
import { Bridge, Channel, type BridgeMessage, type Payload, type Sent, type Transport } from '../../../web/api/bridge';

interface SentCall {
  cmd: string;
  args: unknown;
  call: string;
  stream: string;
}

// A transport whose answers the test gives: each call is recorded; `later` calls wait for a
// message delivered by the test.
class ScriptedTransport implements Transport {
  calls: SentCall[] = [];
  deliver: (m: BridgeMessage) => void = () => {};
  reset: (reason: string) => void = () => {};
  answer: (cmd: string, args: unknown) => Sent | Promise<Sent> = () => ({ later: true });
  stream = '7';

  start(deliver: (m: BridgeMessage) => void, reset: (reason: string) => void) {
    this.deliver = deliver;
    this.reset = reset;
  }
  ready() {
    return Promise.resolve(this.stream);
  }
  async send(cmd: string, payload: Payload, call: string, stream: string) {
    const args = JSON.parse(JSON.stringify(payload));
    this.calls.push({ cmd, args, call, stream });
    return this.answer(cmd, args);
  }
  stop() {}
  last(cmd: string) {
    const c = [...this.calls].reverse().find((x) => x.cmd === cmd);
    if (!c) throw new Error(`no call of ${cmd}`);
    return c;
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  it('answers calls over the stream in any order, and at once when the transport has the answer', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    const calls = Array.from({ length: 30 }, (_, i) => bridge.invoke('greet', { name: `n${i}` }));
    await settle();
    expect(t.calls).toHaveLength(30);
    expect(new Set(t.calls.map((c) => c.call)).size).toBe(30);
    for (const c of [...t.calls].reverse()) t.deliver({ call: c.call, result: (c.args as { name: string }).name });
    expect(await Promise.all(calls)).toEqual(Array.from({ length: 30 }, (_, i) => `n${i}`));

    t.answer = () => ({ later: false, value: { direct: true } });
    expect(await bridge.invoke('x')).toEqual({ direct: true });
  });

  it('rejects with the error text, from the stream or from the transport', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    const p = bridge.invoke('bad');
    await settle();
    t.deliver({ call: t.last('bad').call, error: 'Command bad not found' });
    await expect(p).rejects.toBe('Command bad not found');

    t.answer = () => Promise.reject('unauthorized');
    await expect(bridge.invoke('x')).rejects.toBe('unauthorized');
  });

  it('takes an answer that arrives before the call is acknowledged, errors included', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    t.answer = async (cmd) => {
      const call = t.last(cmd).call;
      t.deliver(cmd === 'bad' ? { call: String(call), error: 'refused early' } : { call: String(call), result: 'early' });
      await settle();
      return { later: true };
    };
    expect(await bridge.invoke('good')).toBe('early');
    // Vitest fails the run on an unhandled rejection: this one must count as handled.
    await expect(bridge.invoke('bad')).rejects.toBe('refused early');
  });

  it('settles a call only with the answer to a call it made, under an id nobody can guess', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    let settled = false;
    const p = bridge.invoke('greet').then((v) => {
      settled = true;
      return v;
    });
    await settle();
    const id = t.last('greet').call;
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    for (const guess of [0, 1, 2, '1', 'greet']) t.deliver({ call: guess, result: 'forged' });
    await settle();
    expect(settled).toBe(false);
    t.deliver({ call: id, result: 'real' });
    expect(await p).toBe('real');
    void bridge.invoke('second');
    await settle();
    expect(t.last('second').call).toMatch(/^[0-9a-f]{32}$/);
    expect(t.last('second').call).not.toBe(id);
  });

  it('fails the calls still waiting when the stream breaks, and ignores answers nobody waits for', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    const p = bridge.invoke('slow');
    await settle();
    t.reset('the bridge event stream ended');
    await expect(p).rejects.toBe('the bridge event stream ended');
    t.deliver({ call: 999, result: 1 });
    t.deliver({ call: t.last('slow').call, result: 1 });
  });
});

describe('channels', () => {
  it('are named after the stream and receive their own messages only', async () => {
    const t = new ScriptedTransport();
    const bridge = new Bridge(t, 'main');
    const got: unknown[] = [];
    const other: unknown[] = [];
    const a = new Channel(bridge, (m) => got.push(m));
    const b = new Channel(bridge, (m) => other.push(m));
    void bridge.invoke('download', { onProgress: a, second: b });
    await settle();
    const args = t.last('download').args as { onProgress: string; second: string };
    expect(args.onProgress).toMatch(/^__CHANNEL__:7:\d+$/);
    expect(args.second).not.toBe(args.onProgress);
    t.deliver({ channel: args.onProgress, message: 'downloading:10' });
    t.deliver({ channel: args.onProgress, message: 'completed' });
    t.deliver({ channel: '__CHANNEL__:7:999', message: 'stray' });
    expect(got).toEqual(['downloading:10', 'completed']);
    expect(other).toEqual([]);
    a.close();
    t.deliver({ channel: args.onProgress, message: 'late' });
    expect(got).toHaveLength(2);
  });
});

describe('events', () => {
  const answered = (t: ScriptedTransport) => {
    t.answer = () => ({ later: false, value: null });
  };

  it('listen registers through the event plug-in and hears only its event until unlistened', async () => {
    const t = new ScriptedTransport();
    answered(t);
    const bridge = new Bridge(t, 'workbench-1');
    const heard: unknown[] = [];
    const unlisten = await bridge.listen<{ n: number }>('flow-list-changed', (e) => heard.push(e.payload));
    const reg = t.last('plugin:event|listen').args as { event: string; handler: number; target: unknown };
    expect(reg).toEqual({ event: 'flow-list-changed', target: null, handler: expect.any(Number) });
    t.deliver({ event: 'flow-list-changed', payload: { n: 1 } });
    t.deliver({ event: 'other', payload: { n: 2 } });
    unlisten();
    await settle();
    t.deliver({ event: 'flow-list-changed', payload: { n: 3 } });
    expect(heard).toEqual([{ n: 1 }]);
    expect(t.last('plugin:event|unlisten').args).toEqual({ event: 'flow-list-changed', eventId: reg.handler });
  });

  it('a refused listen leaves no handler behind; a failing handler does not stop the others', async () => {
    const t = new ScriptedTransport();
    t.answer = (cmd) => (cmd === 'plugin:event|listen' ? Promise.reject('Command plugin:event|listen not allowed by ACL') : { later: false, value: null });
    const bridge = new Bridge(t, 'main');
    const heard: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(bridge.listen('e', () => heard.push('refused'))).rejects.toMatch(/not allowed/);
    answered(t);
    await bridge.listen('e', () => {
      throw new Error('handler fault');
    });
    await bridge.listen('e', () => heard.push('second'));
    t.deliver({ event: 'e', payload: null });
    expect(heard).toEqual(['second']);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it('once hears one event; emit and emitTo go through the event plug-in', async () => {
    const t = new ScriptedTransport();
    answered(t);
    const bridge = new Bridge(t, 'main');
    let n = 0;
    await bridge.once('ping', () => n++);
    t.deliver({ event: 'ping' });
    t.deliver({ event: 'ping' });
    expect(n).toBe(1);

    await bridge.emit('flow-list-changed', { source: 'main' });
    expect(t.last('plugin:event|emit').args).toEqual({ event: 'flow-list-changed', payload: { source: 'main' } });
    await bridge.emitTo('workbench-x', 'activate-workbench', { flowId: 'f' });
    expect(t.last('plugin:event|emit_to').args).toEqual({
      target: 'workbench-x',
      event: 'activate-workbench',
      payload: { flowId: 'f' },
    });
  });
});
