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

  it('pads the clock', () => {
    expect(clockPrefix(new Date(2024, 2, 5, 7, 8, 9, 45))).toBe('07:08:09.045');
  });
});
