// The main window's start-up over the real settings store and user data space, with the window
// manager on the in-memory desktop: first start on an empty machine.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mainStartupDeps } from '../../../web/entries/main_deps';
import { startMainWindow } from '../../../web/shell/startup';
import { WindowManager } from '../../../web/shell/windows/manager';
import { createUserSpace } from '../../../web/cloud/user_space';
import { profileService } from '../../../web/storage/profiles/profile_service';
import { createGateway, type Settings } from '../../../web/storage/settings';
import { ManualClock, MemoryDesktop, RecordingLog } from './support/memory_desktop';
import { diskFiles, testSettings } from './support/settings';

// A gateway that accepts the data root push, so nothing reaches a real one.
let server: Server;
let gatewayBase = '';
beforeAll(async () => {
  server = createServer((req, res) => {
    req.resume();
    req.on('end', () => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ok"}'));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  gatewayBase = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

let root = '';
const store = new Map<string, string>();
let settings: Settings;
beforeEach(() => {
  root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-main-'));
  store.clear();
  setActivePinia(createPinia());
  settings = testSettings({
    storage: () => ({ getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) }) as Storage,
    files: diskFiles(join(root, 'app')),
    gateway: createGateway({ base: () => gatewayBase }),
  });
  profileService.activeUserDataPath.value = null;
});
afterEach(() => {
  vi.restoreAllMocks();
  rmSync(root, { recursive: true, force: true });
});

// Moves the page clock in small steps while real I/O (files, the gateway) completes.
async function until(clock: ManualClock, cond: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !cond(); i++) {
    await clock.advance(10);
    await new Promise((r) => setTimeout(r, 5));
  }
  expect(cond()).toBe(true);
}

describe('main window start-up on an empty machine', () => {
  it('onboarding, then the login window; main stays hidden until the sign-in', async () => {
    const clock = new ManualClock();
    const desk = new MemoryDesktop(clock);
    desk.windows.get('main')!.visible = false;
    const log = new RecordingLog();
    const wm = new WindowManager({ label: 'main', host: desk.hostFor('main'), events: desk.eventsFor('main'), clock, storage: desk.storageFor(), log });
    const steps: string[] = [];
    const deps = mainStartupDeps(
      {
        renderLayout: async () => void steps.push('render'),
        unrenderLayout: () => {},
        showWindow: async () => void steps.push('show'),
        signalReady: () => steps.push('ready'),
      },
      wm,
      createUserSpace({ settings: settings.user }),
      { clock, events: desk.eventsFor('main'), log },
    );
    const started = startMainWindow(deps);
    await until(clock, () => desk.windows.has('onboarding'));
    // The onboarding page never reports ready: start-up goes on at 15 s without marking it done.
    await clock.advance(15_000);
    expect(settings.useSettingsStore().onboardingCompleted).toBe(false);
    await until(clock, () => desk.windows.has('login'));
    expect(steps).toEqual([]);
    expect(JSON.parse(store.get('settings')!).dataRootPath).toBe(join(root, 'app', 'orbitane').replaceAll('\\', '/'));
    await desk.eventsFor('login').emit('login-completed-signal', {});
    await until(clock, () => steps.length === 3);
    expect((await started)?.userDataReady).toBe(true);
    expect(steps).toEqual(['render', 'show', 'ready']);
  });
});

describe('restoring the last user', () => {
  // The user's tokens move while the database opens; the session is restored only once both are done.
  it.each([
    ['a restored session opens the space', 'ok', true, 'u-1'],
    ['a refused session closes it and forgets the user', 'refused', false, null],
    ['tokens that cannot be bound leave it closed without asking the service', 'bind-fails', false, 'u-1'],
  ] as const)('%s', async (_, session, ready, lastUser) => {
    settings.useSettingsStore().dataRootPath = join(root, 'data');
    // The registry as the last start left it.
    vi.spyOn(profileService, 'readProfileRegistry').mockResolvedValue({ lastActiveUserId: 'u-1', profiles: [] } as never);
    const forgot = vi.spyOn(profileService, 'clearLastActiveUser').mockResolvedValue();
    const steps: string[] = [];
    let bound!: () => void;
    const space = createUserSpace({
      settings: { ...settings.user, loadUserSettings: async () => void steps.push('settings'), hasLocalModelProviderSettings: async () => false },
      account: {
        hasStoredTokens: async () => true,
        bindTokens: async () => void steps.push('bound without the check'),
        storedTokens: async () => () =>
          new Promise<void>((resolve, reject) => {
            steps.push('bind');
            bound = () => (session === 'bind-fails' ? reject(new Error('keyring locked')) : resolve());
          }),
        fetchUser: async () => {
          steps.push('fetch');
          return { id: 'u-1', nickname: 'Ann' } as never;
        },
        restoreSession: async (_id, o) => {
          steps.push(`session with ${(await o.record)?.nickname}`);
          return session === 'ok';
        },
      },
      flows: {
        load: async () => {
          steps.push('flows');
          bound();
        },
        clear: () => steps.push('clear'),
      },
    });
    expect(await space.restoreUserDataSpace()).toBe(ready);
    // The user record is asked for while the settings load, the session restored with it after.
    expect(steps).toEqual(['bind', 'flows', 'settings', ...(session === 'bind-fails' ? [] : ['fetch', 'session with Ann'])].concat(session === 'refused' ? ['clear'] : []));
    expect(forgot.mock.calls.length).toBe(lastUser === null ? 1 : 0);
  });
});
