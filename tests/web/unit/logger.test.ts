// The page logger: console prefix, the program's log, long texts and a log that went away.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LogLevel, PageLogger, clockPrefix, logText } from '../../../web/pages/runtime/logger';

afterEach(() => vi.restoreAllMocks());

describe('PageLogger', () => {
  it('writes the time and tag prefix to the console and sends the same text with the plug-in level', async () => {
    const sent: [number, string, string][] = [];
    const log = new PageLogger(async (level, message, location) => void sent.push([level, message, location]));
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    log.debug('Quiet', 'below the minimum level');
    log.info('FlowOrchestrator', 'run', { id: 1 }, 3);
    log.error('AIService', new Error('boom'));
    expect(info.mock.calls[0][0]).toMatch(/^\[\d\d:\d\d:\d\d\.\d{3}\] \[FlowOrchestrator\]$/);
    expect(sent.map(([l, , loc]) => [l, loc])).toEqual([
      [3, 'FlowOrchestrator'],
      [5, 'AIService'],
    ]);
    expect(sent[0][1]).toMatch(/^\[\d\d:\d\d:\d\d\.\d{3}\] \[FlowOrchestrator\] run \{"id":1\} 3$/);
    expect(sent[1][1]).toContain('Error: boom');
    expect(error).toHaveBeenCalledTimes(1);
    log.minLevel = LogLevel.SILENT;
    log.error('X', 'silenced');
    expect(sent).toHaveLength(2);
  });

  it('stops sending after the first failure, while the console goes on', async () => {
    let tries = 0;
    const log = new PageLogger(() => {
      tries++;
      return Promise.reject('Command plugin:log|log not found');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    log.warn('A', 'one');
    await new Promise((r) => setTimeout(r, 0));
    log.warn('A', 'two');
    log.warn('A', 'three');
    expect(tries).toBe(1);
    expect(warn).toHaveBeenCalledTimes(3);
  });
});

describe('logText', () => {
  it('turns values into text and cuts long texts to 4,000 characters', () => {
    expect(logText('plain')).toBe('plain');
    expect(logText({ a: [1, 'b'] })).toBe('{"a":[1,"b"]}');
    expect(logText(undefined)).toBe('undefined');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(logText(cyclic)).toBe('[object Object]');
    const long = logText('x'.repeat(5000));
    expect(long).toBe('x'.repeat(4000) + '... [truncated]');
    expect(logText('y'.repeat(4000))).toBe('y'.repeat(4000));
  });

  it('never cuts a character in half', () => {
    const text = 'a'.repeat(3999) + '😀' + 'b'.repeat(2000);
    const cut = logText(text);
    expect(cut).toBe('a'.repeat(3999) + '... [truncated]');
    expect(() => encodeURIComponent(cut)).not.toThrow();
    expect(logText('😀'.repeat(3000))).toBe('😀'.repeat(2000) + '... [truncated]');
  });

  it('pads the clock', () => {
    expect(clockPrefix(new Date(2024, 2, 5, 7, 8, 9, 45))).toBe('07:08:09.045');
  });
});

describe('redaction', () => {
  const key = 'ob-sk-' + 'aB3'.repeat(8);
  it.each([
    // values under secret keys, at any depth; counts and flags stay
    [{ apiKey: 'sk-live-123', model: 'm' }, '{"apiKey":"[redacted]","model":"m"}'],
    [{ provider: { api_key: 'sk-1', baseUrl: 'https://h/v1' } }, '{"provider":{"api_key":"[redacted]","baseUrl":"https://h/v1"}}'],
    [{ headers: { Authorization: 'Bearer abc', 'X-Proxy-Key': 'k' } }, '{"headers":{"Authorization":"[redacted]","X-Proxy-Key":"[redacted]"}}'],
    [{ access_token: 'a', refreshToken: { v: 'r' }, password: 'p', proxyApiKey: 'q', client_secret: 's' }, '{"access_token":"[redacted]","refreshToken":"[redacted]","password":"[redacted]","proxyApiKey":"[redacted]","client_secret":"[redacted]"}'],
    [{ usage: { prompt_tokens: 12, max_tokens: 4096 }, stream: true, token: null }, '{"usage":{"prompt_tokens":12,"max_tokens":4096},"stream":true,"token":null}'],
    [[{ token: 't' }, 'x'], '[{"token":"[redacted]"},"x"]'],
    // texts: address parameters, JSON inside texts, bearer credentials, gateway keys
    ['GET http://127.0.0.1:1420/index.html?token=abcd&window=main', 'GET http://127.0.0.1:1420/index.html?token=[redacted]&window=main'],
    ['https://api.example/v1?key=AIza123#frag', 'https://api.example/v1?key=[redacted]#frag'],
    ['ws://h/s?x=1&access_token=eyJ.a.b', 'ws://h/s?x=1&access_token=[redacted]'],
    ['api_key=sk-9 model=gpt', 'api_key=[redacted] model=gpt'],
    ['body {"apiKey": "sk-x", "n": "1"}', 'body {"apiKey": "[redacted]", "n": "1"}'],
    ['Authorization: Bearer eyJhbGciOi.x.y sent', 'Authorization: [redacted] sent'],
    ['header bearer eyJ.x', 'header bearer [redacted]'],
    [`proxy ${key} set`, 'proxy [redacted] set'],
    [{ body: `{"password":"hunter2","user":"u"}` }, '{"body":"{\\"password\\":\\"[redacted]\\",\\"user\\":\\"u\\"}"}'],
    // nothing to hide
    ['tokenizer ready: 12 tokens in 3 ms', 'tokenizer ready: 12 tokens in 3 ms'],
    ['a=b&c=d', 'a=b&c=d'],
  ] as [unknown, string][])('%j', (value, want) => {
    expect(logText(value)).toBe(want);
  });

  it('covers the message of an error and what the logger sends', async () => {
    const err = new Error('fetch failed for https://h/x?api_key=sk-abc');
    expect(logText(err)).toContain('api_key=[redacted]');
    expect(logText(err)).not.toContain('sk-abc');
    const sent: string[] = [];
    const log = new PageLogger(async (_l, message) => void sent.push(message));
    vi.spyOn(console, 'info').mockImplementation(() => {});
    log.info('Settings', 'saved', { proxyApiKey: key }, `http://127.0.0.1:1420/a?token=secret1`);
    expect(sent[0]).not.toContain(key);
    expect(sent[0]).not.toContain('secret1');
    expect(sent[0]).toMatch(/\[Settings\] saved \{"proxyApiKey":"\[redacted\]"\} http:\/\/127\.0\.0\.1:1420\/a\?token=\[redacted\]$/);
  });
});
