// What a signed-in start needs around the program: the account fake, a private session bus with
// an unlocked keyring (the credential store), and the stub browser as the desktop's opener.
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { startFakeAccount, type FakeAccount } from '../../support/fake_account.mjs';
import { launchChromium, openWindowPages, routeCalls, startOrbitane, type Orbitane, type WindowPages } from './harness';

// The four components as a machine where they are installed has them (the onboarding's checks).
export const COMPONENTS_READY: Record<string, unknown> = {
  check_directml: { installed: true, version: '1.15.0', needs_install: false, path: '/opt/directml' },
  get_engine_status: { installed: true, running: false, exe_file_size: 2_097_152 },
  verify_ocr_installation: true,
  plugin_kb_get_status: { store_initialized: true, model_loaded: true },
  verify_python_installation: true,
};

export interface AccountEnv {
  fake: FakeAccount;
  home: string;
  // The environment and options to start the program with.
  env: Record<string, string>;
  args: string[];
  // The addresses the stub browser was asked to open.
  opened(): string[];
  stop(): Promise<void>;
}

function waitOutput(child: ChildProcess, pattern: RegExp, what: string): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${out}`)), 15_000);
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolvePromise(m[1] ?? m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}):\n${out}`));
    });
  });
}

// A port free at this moment, for a program that must keep its page origin across two starts.
export function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => res(port));
    });
  });
}

export async function startAccountEnv(): Promise<AccountEnv> {
  const home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-acct-'));
  const run = join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const children: ChildProcess[] = [];
  const base = { PATH: process.env.PATH ?? '', HOME: home, XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8' };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--nosyslog', '--print-address=1', `--address=unix:path=${join(run, 'bus')}`], {
    env: base,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(bus);
  const address = (await waitOutput(bus, /(unix:[^\n]+)\n/, 'dbus-daemon')).trim();
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...base, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  children.push(keyring);
  keyring.stdin!.end('test-password');
  await waitForKeyring(address);
  const fake = await startFakeAccount();
  const bin = join(home, 'bin');
  mkdirSync(bin);
  const log = join(home, 'opened.txt');
  writeFileSync(log, '');
  const stub = resolve(import.meta.dirname, '../../support/stub_browser.mjs');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nexec "${process.execPath}" "${stub}" "$@"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    fake,
    home,
    env: { DBUS_SESSION_BUS_ADDRESS: address, PATH: `${bin}:${process.env.PATH ?? ''}`, ORBITANE_STUB_PROGRAM: process.env.ORBITANE_EXE ?? '', ORBITANE_STUB_LOG: log },
    args: [`--account-service=${fake.base}`],
    opened: () => readFileSync(log, 'utf8').split('\n').filter(Boolean),
    async stop() {
      await fake.close();
      for (const c of children.reverse()) {
        if (c.exitCode === null && c.signalCode === null) {
          const gone = new Promise((r) => c.on('exit', r));
          c.kill('SIGTERM');
          await gone;
        }
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A new user's road to the signed-in main window: onboarding, then the sign-in in the browser.
export async function onboardAndSignIn(windows: WindowPages, main: Page): Promise<void> {
  const onboarding = await windows.page('onboarding', 20_000);
  await onboarding.locator('[data-start]', { hasText: '开始体验' }).click({ timeout: 20_000 });
  const login = await windows.page('login', 15_000);
  await login.locator('[data-login]', { hasText: '前往网页端授权' }).click();
  await main.locator('[data-display-name]', { hasText: 'Ann' }).waitFor({ timeout: 30_000 });
}

// The main window of a signed-in start in Chromium, at its own size: the program started around the
// account fake with `args` added, the calls `answer` takes routed, the onboarding passed and the
// user signed in. The main page's console lines go to `logs`.
export interface SignedInMain {
  browser: Browser;
  context: BrowserContext;
  ob: Orbitane;
  windows: WindowPages;
  main: Page;
}
export async function startSignedInMain(
  acct: AccountEnv,
  opts: { answer: Parameters<typeof routeCalls>[1]; logs: string[]; permissions?: string[]; args?: string[] },
): Promise<SignedInMain> {
  const browser = await launchChromium();
  const context = await browser.newContext({ timezoneId: 'Asia/Shanghai' });
  await context.grantPermissions(['local-network-access', ...(opts.permissions ?? [])]);
  await routeCalls(context, opts.answer);
  const ob = await startOrbitane([...acct.args, ...(opts.args ?? [])], acct.home, acct.env);
  const windows = openWindowPages(ob, context);
  const main = await context.newPage();
  await main.setViewportSize({ width: 760, height: 549 });
  main.on('console', (m) => opts.logs.push(m.text()));
  await main.goto(ob.page('index.html', 'main'));
  await onboardAndSignIn(windows, main);
  return { browser, context, ob, windows, main };
}

// The keyring answers on the bus once it has taken its name.
async function waitForKeyring(address: string): Promise<void> {
  for (let i = 0; i < 300; i++) {
    const owned = await new Promise<boolean>((r) => {
      const c = spawn('dbus-send', ['--bus=' + address, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], {
        stdio: ['ignore', 'pipe', 'ignore'],
      });
      let out = '';
      c.stdout!.on('data', (d: Buffer) => (out += d.toString()));
      c.on('exit', () => r(/boolean true/.test(out)));
    });
    if (owned) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the keyring did not take its name on the bus');
}
