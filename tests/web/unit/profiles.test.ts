// The profile registry and the per-user folders on real files: entries replaced in place, the
// registry kept through sign-outs, an unreadable registry kept aside and never replaced by an
// empty list, writes through a temporary file.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ShellFiles } from '../../../web/storage/profiles/files';
import { ProfileService } from '../../../web/storage/profiles/profile_service';
import { resolveDisplayPath } from '../../../web/storage/profiles/display_path';

let root = '';
beforeEach(() => {
  root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-profiles-'));
});
afterEach(() => rmSync(root, { recursive: true, force: true }));

// The shell's file plug-in as node's own file functions (a whole-file write staged and renamed
// over the old file, as the plug-in does), with failures a test asks for.
function nodeFiles(fail: { read?: boolean; copy?: boolean; write?: boolean } = {}): ShellFiles {
  return {
    exists: async (p) => existsSync(p),
    mkdir: async (p) => void mkdirSync(p, { recursive: true }),
    readTextFile: async (p) => {
      if (fail.read) throw new Error('EIO: i/o error');
      return readFileSync(p, 'utf8');
    },
    writeTextFile: async (p, d) => {
      if (fail.write) throw new Error('ENOSPC');
      writeFileSync(p + '.staged', d);
      renameSync(p + '.staged', p);
    },
    copyFile: async (a, b) => {
      if (fail.copy) throw new Error('EACCES');
      copyFileSync(a, b);
    },
    appDataDir: async () => join(root, 'appdata'),
  };
}

const registryFile = () => join(root, 'profiles.json');
const onDisk = () => JSON.parse(readFileSync(registryFile(), 'utf8'));

describe('profile registry', () => {
  it('signs in twice in place, appends a new user, and keeps entries through a sign-out', async () => {
    const s = new ProfileService(nodeFiles());
    expect(await s.readProfileRegistry(root)).toEqual({ lastActiveUserId: null, profiles: [] });
    const folder = await s.registerUser(root, 'u1', 'Ann');
    expect(folder).toBe(join(root, 'profiles', 'u1'));
    for (const sub of ['flows', 'knowledge', 'kb']) expect(existsSync(join(folder, sub))).toBe(true);
    expect(s.activeUserDataPath.value).toBe(folder);
    await s.registerUser(root, 'u2', 'Bob');
    const first = onDisk().profiles[0].lastLoginAt;
    await new Promise((r) => setTimeout(r, 5));
    await s.registerUser(root, 'u1', 'Ann B.');
    const reg = onDisk();
    expect(reg.lastActiveUserId).toBe('u1');
    expect(reg.profiles.map((p: { userId: string; nickname: string }) => [p.userId, p.nickname])).toEqual([
      ['u1', 'Ann B.'],
      ['u2', 'Bob'],
    ]);
    expect(reg.profiles[0].lastLoginAt > first).toBe(true);
    expect(readFileSync(registryFile(), 'utf8')).toBe(JSON.stringify(reg, null, 2));

    await s.clearLastActiveUser(root);
    expect(onDisk().lastActiveUserId).toBeNull();
    expect(onDisk().profiles).toHaveLength(2);
    expect(s.activeUserDataPath.value).toBeNull();
    // Another page (its own cache) reads the same file.
    expect((await new ProfileService(nodeFiles()).readProfileRegistry(root)).profiles).toHaveLength(2);
  });

  it.each([
    ['text that is no JSON', '{"lastActiveUserId": "u1", "profiles": [{"userId": "u1"'],
    ['JSON of another shape', '{"profiles": {"u1": {}}}'],
    ['an entry without an id', '{"lastActiveUserId": null, "profiles": [{"nickname": "x"}]}'],
  ])('keeps a registry holding %s as .bad and starts a new one', async (_case, text) => {
    writeFileSync(registryFile(), text);
    const s = new ProfileService(nodeFiles());
    expect(await s.readProfileRegistry(root)).toEqual({ lastActiveUserId: null, profiles: [] });
    expect(readFileSync(registryFile() + '.bad', 'utf8')).toBe(text);
    await s.registerUser(root, 'u3', 'Cy');
    expect(onDisk().profiles.map((p: { userId: string }) => p.userId)).toEqual(['u3']);
    expect(readFileSync(registryFile() + '.bad', 'utf8')).toBe(text);
  });

  it('never replaces a registry it could neither read nor keep aside', async () => {
    const text = JSON.stringify({ lastActiveUserId: 'u1', profiles: [{ userId: 'u1', nickname: 'Ann', lastLoginAt: 'x' }] });
    writeFileSync(registryFile(), text);
    const blocked = new ProfileService(nodeFiles({ read: true, copy: true }));
    expect((await blocked.readProfileRegistry(root)).profiles).toEqual([]);
    await expect(blocked.registerUser(root, 'u9', 'New')).rejects.toThrow(/not replaced/);
    expect(readFileSync(registryFile(), 'utf8')).toBe(text);
    await blocked.clearLastActiveUser(root); // only warned
    expect(readFileSync(registryFile(), 'utf8')).toBe(text);
  });

  it('a failed write stops the sign-in and leaves the old registry whole', async () => {
    const s = new ProfileService(nodeFiles());
    await s.registerUser(root, 'u1', 'Ann');
    const before = readFileSync(registryFile(), 'utf8');
    const failing = new ProfileService(nodeFiles({ write: true }));
    await expect(failing.registerUser(root, 'u2', 'Bob')).rejects.toThrow('ENOSPC');
    expect(readFileSync(registryFile(), 'utf8')).toBe(before);
    expect(failing.activeUserDataPath.value).toBeNull();
  });

  it('refuses user ids that would name another folder', async () => {
    const s = new ProfileService(nodeFiles());
    for (const id of ['', '..', '.', '../x', 'a/b', 'a\\b', 'a\0b']) {
      await expect(s.registerUser(root, id, 'x')).rejects.toThrow(/invalid user id/);
      expect(() => s.setActiveUserDataPath(root, id)).toThrow(/invalid user id/);
    }
    expect(existsSync(registryFile())).toBe(false);
  });

  it('finds data from before the per-user folders', async () => {
    const s = new ProfileService(nodeFiles());
    expect(await s.hasLegacyData(root)).toBe(false);
    mkdirSync(join(root, 'flows'));
    expect(await s.hasLegacyData(root)).toBe(true);
  });
});

describe('display paths', () => {
  it.each([
    ['', '/base', ''],
    ['ph:house', '/base', 'ph:house'],
    ['data:image/png;base64,AA', '/base', 'data:image/png;base64,AA'],
    ['https://x.example/a.png', '/base', 'https://x.example/a.png'],
    ['http://asset.localhost/a', '/base', 'http://asset.localhost/a'],
    ['/abs/icon.png', '/base', 'asset://localhost/' + encodeURIComponent('/abs/icon.png')],
    ['icons/a.png', null, 'asset://localhost/' + encodeURIComponent('icons/a.png')],
    ['/flows\\flow_AB12/icon.png', '/base/', 'asset://localhost/' + encodeURIComponent('/flows\\flow_AB12/icon.png')],
    ['flows\\flow_AB12\\icon.png', '/base//', 'asset://localhost/' + encodeURIComponent('/base/flows/flow_AB12/icon.png')],
  ])('%s against %s', (value, base, want) => {
    expect(resolveDisplayPath(value, base)).toBe(want);
  });
});
