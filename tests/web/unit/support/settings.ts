// A page's settings made from test parts: the credential store and the hosts in memory; no local
// storage, gateway or files unless a test gives its own.
import { existsSync, mkdirSync } from 'node:fs';
import { memorySecrets } from '../../../../web/storage/credentials';
import type { ShellFiles } from '../../../../web/storage/profiles/files';
import { createSettings, memoryModelHost, memoryNotificationHost, type Gateway, type Settings, type SettingsParts } from '../../../../web/storage/settings';

const refuse = (what: string) => () => Promise.reject(new Error(`${what} is not part of this test`));

// A gateway that is not running.
export const noGateway: Gateway = { address: refuse('the gateway'), post: refuse('the gateway') };

// The shell's files on the disk, the application's data folder being `appDataDir`.
export function diskFiles(appDataDir: string): ShellFiles {
  return {
    exists: async (p) => existsSync(p),
    mkdir: async (p) => void mkdirSync(p, { recursive: true }),
    readTextFile: async () => '',
    writeTextFile: async () => {},
    copyFile: async () => {},
    appDataDir: async () => appDataDir,
  };
}

const noFiles: ShellFiles = {
  exists: refuse('the file system'),
  mkdir: refuse('the file system'),
  readTextFile: refuse('the file system'),
  writeTextFile: refuse('the file system'),
  copyFile: refuse('the file system'),
  appDataDir: refuse('the file system'),
};

export function testSettings(parts: Partial<SettingsParts> = {}): Settings {
  return createSettings({
    files: noFiles,
    secrets: memorySecrets(),
    storage: () => null,
    gateway: noGateway,
    models: memoryModelHost(),
    notifications: memoryNotificationHost(),
    ...parts,
  });
}
