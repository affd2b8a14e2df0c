// End-to-end harness: the real program in browser mode with a private home folder, and Debian's
// Chromium driven by playwright-core (no browser download).
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

export interface Orbitane {
  base: string; // "http://127.0.0.1:<port>"
  token: string;
  home: string;
  output: () => string;
  // The page's address with its token and window label.
  page(file: string, label: string, query?: Record<string, string>): string;
  stop(): Promise<void>;
}

const EXE = process.env.ORBITANE_EXE ?? '';

// `keepHome`: a home folder of the caller's, kept when the program ends (a later start finds it).
// `extraEnv`: more of the program's environment (a session bus, a stub opener on PATH).
export async function startOrbitane(args: string[] = [], keepHome?: string, extraEnv: Record<string, string> = {}): Promise<Orbitane> {
  if (!EXE) throw new Error('ORBITANE_EXE names the program to test');
  const home = keepHome ?? mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-web-'));
  const env: NodeJS.ProcessEnv = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), LANG: 'C.UTF-8', ...extraEnv };
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  if (process.env.LSAN_OPTIONS) env.LSAN_OPTIONS = process.env.LSAN_OPTIONS;
  const port = args.some((a) => a.startsWith('--port=')) ? [] : ['--port=0'];
  const child: ChildProcess = spawn(EXE, ['--headless', ...port, '--gateway-port=0', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
  const url = await new Promise<URL>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 20 s:\n${out}`)), 20_000);
    const look = () => {
      const m = out.match(/is running at (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(new URL(m[1]));
      }
    };
    child.stdout!.on('data', look);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code}) before it was ready:\n${out}`));
    });
  });
  const token = url.searchParams.get('token') ?? '';
  const exited = new Promise<void>((r) => child.on('exit', () => r()));
  return {
    base: url.origin,
    token,
    home,
    output: () => out,
    page: (file, label, query = {}) => `${url.origin}/${file}?${new URLSearchParams({ token, window: label, ...query })}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const late = setTimeout(() => child.kill('SIGKILL'), 8000);
        await exited;
        clearTimeout(late);
      }
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// The address of the program's gateway, once the program has said it.
export async function gatewayOf(ob: Orbitane): Promise<string> {
  for (let i = 0; i < 500; i++) {
    const m = ob.output().match(/监听 (http:\/\/127\.0\.0\.1:\d+)/);
    if (m) return m[1];
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`no gateway address:\n${ob.output()}`);
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ORBITANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// One program and one browser for the tests of a file, started before them and ended after.
export function useProgramAndBrowser(): { ob: Orbitane; browser: Browser } {
  const env = {} as { ob: Orbitane; browser: Browser };
  beforeAll(async () => {
    env.ob = await startOrbitane();
    env.browser = await launchChromium();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.ob?.stop();
  });
  return env;
}

// A raw request, so that paths such as "/../x" reach the server as written.
export function raw(base: string, method: string, path: string, headers: Record<string, string> = {}, body?: string) {
  const u = new URL(base);
  return new Promise<{ status: number; body: string; type: string }>((resolve, reject) => {
    const req = request({ host: u.hostname, port: u.port, method, path, headers }, (res) => {
      let text = '';
      res.on('data', (d: Buffer) => (text += d.toString()));
      if (res.headers['content-type']?.startsWith('text/event-stream')) {
        res.destroy();
        return resolve({ status: res.statusCode!, body: '', type: res.headers['content-type'] });
      }
      res.on('end', () => resolve({ status: res.statusCode!, body: text, type: res.headers['content-type'] ?? '' }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The page addresses of the program's windows other than main, by label, as the main window's
// event stream announces them (each with the window's own token).
export function windowAddresses(ob: Orbitane, wanted: string[], limitMs = 10_000): Promise<Record<string, string>> {
  const u = new URL(ob.base);
  return new Promise((resolve, reject) => {
    const found: Record<string, string> = {};
    const req = request({ host: u.hostname, port: u.port, path: '/events', headers: { Authorization: `Bearer ${ob.token}` } }, (res) => {
      let buf = '';
      const timer = setTimeout(() => {
        res.destroy();
        reject(new Error(`windows not announced: ${wanted.filter((w) => !(w in found)).join(', ')}`));
      }, limitMs);
      res.on('data', (d: Buffer) => {
        buf += d.toString();
        for (const m of buf.matchAll(/^data: (.*)$/gm)) {
          const msg = JSON.parse(m[1]) as { window?: WindowRecord };
          if (msg.window?.url) found[msg.window.label] = msg.window.url;
        }
        if (wanted.every((w) => w in found)) {
          clearTimeout(timer);
          res.destroy();
          resolve(found);
        }
      });
    });
    req.on('error', reject);
    req.end();
  });
}

// The calls a page makes, {cmd, args}, as its socket to the program carries them (a call whose
// payload is bytes is not seen).
export function watchCalls(page: Page, onCall: (cmd: string, args: Record<string, unknown>) => void): void {
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname !== '/ws') return;
    ws.on('framesent', ({ payload }) => {
      if (typeof payload !== 'string') return;
      try {
        const m = JSON.parse(payload) as { cmd?: unknown; payload?: Record<string, unknown> };
        if (typeof m.cmd === 'string') onCall(m.cmd, m.payload ?? {});
      } catch {
        // not a call
      }
    });
  });
}

// Stands in for the program on the calls `answer` takes ({result} or {error}) in every page of
// the context; the other calls and everything the program sends pass through.
export async function routeCalls(context: BrowserContext, answer: (cmd: string, args: Record<string, unknown>) => { result?: unknown; error?: string } | undefined): Promise<void> {
  await context.routeWebSocket(/\/ws\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      if (typeof m === 'string') {
        try {
          const c = JSON.parse(m) as { call: string; cmd?: unknown; payload?: Record<string, unknown> };
          const a = typeof c.cmd === 'string' ? answer(c.cmd, c.payload ?? {}) : undefined;
          if (a) return ws.send(JSON.stringify({ call: c.call, ...a }));
        } catch {
          // not a call: passed on
        }
      }
      server.send(m);
    });
    server.onMessage((m) => ws.send(m));
  });
}

// The colour of the top-left pixel of a PNG screenshot of one or a few pixels.
export function firstPixel(png: Buffer): { r: number; g: number; b: number; a: number } {
  let pos = 8;
  let width = 0;
  let colorType = 0;
  const idat: Buffer[] = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      colorType = data[9];
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  if (!width) throw new Error('not a PNG');
  const rows = inflateSync(Buffer.concat(idat));
  // The first pixel of the first row: every filter predicts it from zeros.
  const px = rows.subarray(1, 5);
  return { r: px[0], g: px[1], b: px[2], a: colorType === 6 ? px[3] : 255 };
}

// A window record of the main window's event stream.
export interface WindowRecord {
  label: string;
  state: 'created' | 'shown' | 'hidden' | 'resized' | 'closed';
  url?: string;
  title?: string;
  width?: number;
  height?: number;
  visible?: boolean;
  decorations?: boolean;
  transparent?: boolean;
}

// Follows the window records of the main window's event stream (each record as it came, in order).
export function followWindows(ob: Orbitane, onRecord: (r: WindowRecord) => void): { records: WindowRecord[]; stop(): void } {
  const u = new URL(ob.base);
  const records: WindowRecord[] = [];
  let buf = '';
  const req = request({ host: u.hostname, port: u.port, path: '/events', headers: { Authorization: `Bearer ${ob.token}` } }, (res) => {
    res.on('data', (d: Buffer) => {
      buf += d.toString();
      let end: number;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        if (!block.startsWith('data: ')) continue;
        const msg = JSON.parse(block.slice(6)) as { window?: WindowRecord };
        if (msg.window) {
          records.push(msg.window);
          onRecord(msg.window);
        }
      }
    });
    res.on('error', () => {});
  });
  req.on('error', () => {});
  req.end();
  return { records, stop: () => req.destroy() };
}

// One Chromium page per window of the program, as a desktop shows one web view per window: a page
// opens with the window's page address and its size as the viewport when the window is created,
// follows its size, and closes when the window closes. `want` picks the windows to open (by
// default every window but those whose pages the test drives itself: main and tray).
export interface WindowPages {
  records: WindowRecord[];
  // The page of the window labelled `label`, once it is open.
  page(label: string, limitMs?: number): Promise<Page>;
  // Resolves once a record of `label` in `state` has come.
  record(label: string, state: WindowRecord['state'], limitMs?: number): Promise<WindowRecord>;
  stop(): Promise<void>;
}

export function openWindowPages(ob: Orbitane, context: BrowserContext, want: (label: string) => boolean = (l) => l !== 'main' && l !== 'tray'): WindowPages {
  const pages = new Map<string, Promise<Page>>();
  const waiters: (() => void)[] = [];
  const wake = () => waiters.splice(0).forEach((w) => w());
  const onRecord = (r: WindowRecord) => {
    if (want(r.label)) {
      if (r.state === 'created' && r.url && !pages.has(r.label)) {
        pages.set(
          r.label,
          (async () => {
            const p = await context.newPage();
            await p.setViewportSize({ width: Math.round(r.width ?? 800), height: Math.round(r.height ?? 600) });
            await p.goto(r.url!, { waitUntil: 'commit' });
            return p;
          })(),
        );
      } else if (r.state === 'resized' && pages.has(r.label)) {
        void pages.get(r.label)!.then((p) => p.setViewportSize({ width: Math.round(r.width!), height: Math.round(r.height!) }).catch(() => {}));
      } else if (r.state === 'closed' && pages.has(r.label)) {
        const p = pages.get(r.label)!;
        pages.delete(r.label);
        void p.then((page) => page.close()).catch(() => {});
      }
    }
    wake();
  };
  const follow = followWindows(ob, onRecord);
  const until = <T>(what: string, limitMs: number, get: () => T | undefined): Promise<T> =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${limitMs} ms`)), limitMs);
      const look = () => {
        const v = get();
        if (v !== undefined) {
          clearTimeout(timer);
          resolve(v);
        } else waiters.push(look);
      };
      look();
    });
  return {
    records: follow.records,
    page: (label, limitMs = 10_000) => until(`page of ${label}`, limitMs, () => pages.get(label)).then((p) => p),
    record: (label, state, limitMs = 10_000) => until(`${state} record of ${label}`, limitMs, () => follow.records.find((r) => r.label === label && r.state === state)),
    async stop() {
      follow.stop();
      await Promise.all([...pages.values()].map((p) => p.then((page) => page.close()).catch(() => {})));
      pages.clear();
    },
  };
}
