// A private X desktop for end-to-end tests that capture, read and click the screen: the test
// desktop of tests/support (Xvfb, a window manager, a session bus) started by its small program,
// and fixture windows on it. Never the caller's display.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { launchChromium, startOrbitane, type Orbitane } from './harness';

export interface Desktop {
  // DISPLAY, the session bus and the session's runtime folder, for a program on this desktop.
  env: Record<string, string>;
  stop(): Promise<void>;
}

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(name + ' names the test program to use');
  return v;
}

const ended = (child: ChildProcess) => new Promise<void>((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', () => r())));

export async function startDesktop(): Promise<Desktop> {
  const child = spawn(need('ORBITANE_WEB_DESKTOP'), [], { stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: process.env.PATH } });
  const first = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (l) => {
      lines.close();
      resolve(l);
    });
    child.once('exit', (code) => reject(new Error('the test desktop ended (' + code + ') before it was ready')));
  });
  const r = JSON.parse(first) as { env?: Record<string, string>; error?: string };
  if (!r.env) throw new Error('the test desktop did not start: ' + r.error);
  const all = r.env;
  return {
    env: {
      DISPLAY: all.DISPLAY,
      DBUS_SESSION_BUS_ADDRESS: all.DBUS_SESSION_BUS_ADDRESS,
      XDG_RUNTIME_DIR: all.XDG_RUNTIME_DIR,
      GDK_BACKEND: 'x11',
      WAYLAND_DISPLAY: '',
    },
    async stop() {
      child.stdin!.end();
      await ended(child);
    },
  };
}

export interface Fixture {
  // The lines the window printed so far.
  lines: string[];
  // Resolves with the first line (already printed or to come) that `match` accepts.
  line(match: (l: string) => boolean, limitMs?: number): Promise<string>;
  stop(): Promise<void>;
}

// The GTK fixture window of tests/support with `scenes` on `desktop`, once it is shown.
export async function startFixture(desktop: Desktop, title: string, scenes: string[]): Promise<Fixture> {
  const child = spawn(need('ORBITANE_UIA_FIXTURE'), ['--title', title, ...scenes], { stdio: ['ignore', 'pipe', 'inherit'], env: { PATH: process.env.PATH, ...desktop.env } });
  const lines: string[] = [];
  const waiters = new Set<() => void>();
  createInterface({ input: child.stdout! }).on('line', (l) => {
    lines.push(l);
    waiters.forEach((w) => w());
  });
  const fixture: Fixture = {
    lines,
    line: (match, limitMs = 15_000) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(look);
          reject(new Error('the fixture did not print the line within ' + limitMs + ' ms; it printed: ' + JSON.stringify(lines)));
        }, limitMs);
        const look = () => {
          const l = lines.find(match);
          if (l === undefined) return;
          clearTimeout(timer);
          waiters.delete(look);
          resolve(l);
        };
        waiters.add(look);
        look();
      }),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await ended(child);
    },
  };
  await fixture.line((l) => l === 'ready');
  return fixture;
}

// A desktop with the fixture window titled `title` showing `scenes`, the program living on that
// desktop and a browser, for the tests of a file: started before them and ended after.
export function useDesktopProgram(title: string, scenes: string[]): { ob: Orbitane; browser: Browser; desktop: Desktop; fixture: Fixture } {
  const env = {} as { ob: Orbitane; browser: Browser; desktop: Desktop; fixture: Fixture };
  beforeAll(async () => {
    env.desktop = await startDesktop();
    env.fixture = await startFixture(env.desktop, title, scenes);
    env.ob = await startOrbitane([], undefined, env.desktop.env);
    env.browser = await launchChromium();
  }, 60_000);
  afterAll(async () => {
    await env.browser?.close();
    await env.ob?.stop();
    await env.fixture?.stop();
    await env.desktop?.stop();
  });
  return env;
}
