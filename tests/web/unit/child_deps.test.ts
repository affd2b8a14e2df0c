// Start-up of a child window's data: the steps in order, a user's database or the fallback one,
// failures after the database logged and passed over, each step's time logged.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { initChildDeps, type ChildDeps } from '../../../web/pages/runtime/child_deps';

afterEach(() => vi.restoreAllMocks());

function deps(root: string | null, user: string | null, fail: Partial<Record<keyof ChildDeps, string>> = {}) {
  const calls: string[] = [];
  const step =
    <T>(name: keyof ChildDeps, value: T) =>
    async (...args: unknown[]) => {
      calls.push([name, ...args].join(':'));
      if (fail[name]) throw new Error(fail[name]);
      return value;
    };
  const d: ChildDeps = {
    ensureDataRoot: step('ensureDataRoot', root),
    lastActiveUser: step('lastActiveUser', user),
    openUserDatabase: step('openUserDatabase', undefined),
    restoreSignIn: step('restoreSignIn', undefined),
    loadLocalSettings: step('loadLocalSettings', undefined),
    loadNotifications: step('loadNotifications', undefined),
    syncProviders: step('syncProviders', undefined),
    openFallbackDatabase: step('openFallbackDatabase', undefined),
  };
  return { d, calls };
}

describe('initChildDeps', () => {
  it.each([
    ['a last active user', '/data', 'u1', {}, true, ['ensureDataRoot', 'lastActiveUser:/data', 'openUserDatabase:u1', 'restoreSignIn:u1', 'loadLocalSettings', 'loadNotifications', 'syncProviders']],
    ['no data root', null, 'u1', {}, false, ['ensureDataRoot', 'openFallbackDatabase']],
    ['no user yet', '/data', null, {}, false, ['ensureDataRoot', 'lastActiveUser:/data', 'openFallbackDatabase']],
    ['the data root failing', '/data', 'u1', { ensureDataRoot: 'disk' }, false, ['ensureDataRoot', 'openFallbackDatabase']],
    ['the profiles failing', '/data', 'u1', { lastActiveUser: 'bad json' }, false, ['ensureDataRoot', 'lastActiveUser:/data', 'openFallbackDatabase']],
    ['the user database failing', '/data', 'u1', { openUserDatabase: 'locked' }, false, ['ensureDataRoot', 'lastActiveUser:/data', 'openUserDatabase:u1', 'openFallbackDatabase']],
    ['later steps failing', '/data', 'u1', { restoreSignIn: 'keyring', syncProviders: 'offline' }, true, ['ensureDataRoot', 'lastActiveUser:/data', 'openUserDatabase:u1', 'restoreSignIn:u1', 'loadLocalSettings', 'loadNotifications', 'syncProviders']],
  ] as const)('with %s', async (_case, root, user, fail, opened, want) => {
    const logged: string[] = [];
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation((...a: unknown[]) => void logged.push(a.join(' ')));
    const { d, calls } = deps(root, user, fail);
    expect(await initChildDeps(d)).toBe(opened);
    expect(calls).toEqual(want);
    expect(logged.filter((l) => /\[Bootstrap\] \S.*: \d+ ms$/.test(l)).length).toBeGreaterThanOrEqual(want.length);
    for (const f of Object.values(fail)) expect(logged.some((l) => l.includes(f))).toBe(true);
  });

  it('rejects when not even the fallback database opens', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const { d } = deps(null, null, { openFallbackDatabase: 'no disk' });
    await expect(initChildDeps(d)).rejects.toThrow('no disk');
  });
});
