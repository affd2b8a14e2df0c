// The levelled logger of every page: the console, and the program's log through the log plug-in.
import { invoke } from './bridge';

export const LogLevel = { DEBUG: 0, INFO: 1, WARN: 2, ERROR: 3, SILENT: 4 } as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

const MAX_TEXT = 4000;
// The log plug-in's levels for debug, info, warn and error.
const PLUGIN_LEVEL = [2, 3, 4, 5];
const CONSOLE = ['debug', 'info', 'warn', 'error'] as const;

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function clockPrefix(now: Date = new Date()): string {
  return `${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}.${pad(now.getMilliseconds(), 3)}`;
}

// A value as the program's log shows it.
export function logText(value: unknown): string {
  let text: string;
  if (value instanceof Error) text = value.stack || value.message;
  else if (typeof value === 'string') text = value;
  else {
    try {
      text = JSON.stringify(value) ?? String(value);
    } catch {
      text = String(value);
    }
  }
  return text.length > MAX_TEXT ? `${text.slice(0, MAX_TEXT)}... [truncated]` : text;
}

type Send = (level: number, message: string, location: string) => Promise<unknown>;

export class PageLogger {
  minLevel: LogLevel = LogLevel.INFO;
  private sending = true;

  constructor(private readonly send: Send = (level, message, location) => invoke('plugin:log|log', { level, message, location })) {}

  debug(tag: string, ...values: unknown[]) {
    this.write(LogLevel.DEBUG, tag, values);
  }
  info(tag: string, ...values: unknown[]) {
    this.write(LogLevel.INFO, tag, values);
  }
  warn(tag: string, ...values: unknown[]) {
    this.write(LogLevel.WARN, tag, values);
  }
  error(tag: string, ...values: unknown[]) {
    this.write(LogLevel.ERROR, tag, values);
  }

  private write(level: 0 | 1 | 2 | 3, tag: string, values: unknown[]) {
    if (level < this.minLevel) return;
    const prefix = `[${clockPrefix()}] [${tag}]`;
    console[CONSOLE[level]](prefix, ...values);
    if (!this.sending) return;
    const message = [prefix, ...values.map(logText)].join(' ');
    const stop = () => {
      this.sending = false;
    };
    try {
      this.send(PLUGIN_LEVEL[level], message, tag).catch(stop);
    } catch {
      stop();
    }
  }
}

export const Logger = new PageLogger();
