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

// Secrets never leave the page: values under keys named like keys, tokens, passwords or
// authorisations, such parameters of addresses, bearer credentials and the gateway's own keys.
const SECRET_KEY = /apikey|token|password|passwd|secret|authorization|proxykey|accesskey|privatekey|cookie/;
const REDACTED = '[redacted]';

export function isSecretKey(key: string): boolean {
  return SECRET_KEY.test(key.toLowerCase().replace(/[^a-z0-9]/g, ''));
}

// Parameters inside addresses and forms ("?token=...", "&api_key=..."; also "key=..."), quoted
// JSON members inside texts, bearer and basic credentials, and keys of the gateway's form.
const PARAM = /([?&#;\s]|^)([A-Za-z0-9_.\-]{1,64})=([^&#\s"'\\]*)/g;
const JSON_MEMBER = /"([^"\\]{1,64})"(\s*:\s*)"((?:[^"\\]|\\.)*)"/g;
const CREDENTIAL = /\b(Bearer)(\s+)[A-Za-z0-9._~+/=-]+/gi;
const AUTH_HEADER = /\b((?:proxy-)?authorization|x-api-key)(\s*[:=]\s*)(?:(?:Bearer|Basic|Token)\s+)?[^\s,;"']+/gi;
const GATEWAY_KEY = /\bob-sk-[A-Za-z0-9]{24}\b/g;

export function redactText(text: string): string {
  return text
    .replace(PARAM, (all, lead: string, name: string, value: string) =>
      value !== '' && (isSecretKey(name) || name.toLowerCase() === 'key') ? `${lead}${name}=${REDACTED}` : all,
    )
    .replace(JSON_MEMBER, (all, name: string, colon: string) => (isSecretKey(name) ? `"${name}"${colon}"${REDACTED}"` : all))
    .replace(AUTH_HEADER, (_all, name: string, sep: string) => `${name}${sep}${REDACTED}`)
    .replace(CREDENTIAL, (_all, scheme: string, space: string) => `${scheme}${space}${REDACTED}`)
    .replace(GATEWAY_KEY, REDACTED);
}

// JSON with the values of secret keys replaced (numbers and flags, token counts say, stay) and
// the texts inside redacted before they are quoted.
function redactedJson(value: unknown): string | undefined {
  return JSON.stringify(value, (key, v) => {
    if (key !== '' && isSecretKey(key) && v !== null && typeof v !== 'number' && typeof v !== 'boolean') return REDACTED;
    return typeof v === 'string' ? redactText(v) : v;
  });
}

// The first `max` UTF-16 units, never half of a surrogate pair.
function cut(text: string, max: number): string {
  const end = /[\uD800-\uDBFF]/.test(text[max - 1] ?? '') ? max - 1 : max;
  return text.slice(0, end);
}

// A value as the program's log shows it: secrets replaced, long texts cut.
export function logText(value: unknown): string {
  let text: string;
  if (value instanceof Error) text = value.stack || value.message;
  else if (typeof value === 'string') text = value;
  else {
    try {
      text = redactedJson(value) ?? String(value);
    } catch {
      text = String(value);
    }
  }
  // A secret reaching past the cut is still whole in what is redacted.
  text = redactText(text.length > 2 * MAX_TEXT ? cut(text, 2 * MAX_TEXT) : text);
  return text.length > MAX_TEXT ? `${cut(text, MAX_TEXT)}... [truncated]` : text;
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
