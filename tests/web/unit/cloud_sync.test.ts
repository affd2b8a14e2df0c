// The settings mirrored to the account service: the payload, the rules of applying a pulled one,
// and the push's retries.
import { createPinia, setActivePinia } from 'pinia';
import { markRaw } from 'vue';
import { beforeEach, describe, expect, it } from 'vitest';
import { applyPayload as applyTo, buildPayload as buildOf, createUserSettingsSync, type UserSettingsSyncDeps } from '../../../web/cloud/user_settings_sync';
import { useDBStore } from '../../../web/storage/db';
import type { SqlDatabase } from '../../../web/storage/db/database';
import type { Settings } from '../../../web/storage/settings';
import { testSettings } from './support/settings';

const noDb: SqlDatabase = {
  path: 'sqlite:none',
  execute: async () => ({ rowsAffected: 1, lastInsertId: 0 }),
  select: async <T>() => [] as T,
  close: async () => true,
};

let settings: Settings;
beforeEach(() => {
  setActivePinia(createPinia());
  settings = testSettings();
  useDBStore().db = markRaw(noDb);
});

// This page's settings: their hosts, store, payload and sync.
const models = () => settings.user.models;
const notifications = () => settings.user.notifications;
const useSettingsStore = () => settings.useSettingsStore();
const buildPayload = () => buildOf(settings.user);
const applyPayload = (payload: unknown) => applyTo(settings.user, payload);
const sync = (deps: Omit<UserSettingsSyncDeps, 'settings'>) => createUserSettingsSync({ ...deps, settings: settings.user });

describe('cloud payload', () => {
  it('carries version 1, the user providers without official ones, notifications and preferences', () => {
    models().merge({ p1: { name: 'Mine' }, 'official-gpt': { name: 'Official' } });
    models().setActive('p1');
    notifications().replace([{ id: 'n1' }]);
    useSettingsStore().notifyChannel = 'feishu';
    const p = buildPayload();
    expect(p.version).toBe(1);
    expect(p.modelProviders).toEqual({ activeProviderId: 'p1', providers: { p1: { name: 'Mine' } } });
    expect(p.notifications).toEqual([{ id: 'n1' }]);
    expect(p.preferences.notifyChannel).toBe('feishu');
    expect(Object.keys(p.preferences).sort()).toEqual(
      ['notifyChannel', 'notifyDingtalk', 'notifyFailure', 'notifyFeishu', 'notifySuccess', 'notifyWecom', 'proxyEnabled'].sort(),
    );
  });

  it('never carries a key: neither a provider key nor the gateway key', () => {
    models().merge({ p1: { name: 'Mine', apiKey: 'sk-provider-secret', baseUrl: 'https://x.test/v1' } });
    useSettingsStore().proxyApiKey = 'ob-sk-AAAAAAAAAAAAAAAAAAAAAAAA';
    const text = JSON.stringify(buildPayload());
    expect(text).not.toContain('sk-provider-secret');
    expect(text).not.toContain('ob-sk-');
    expect(buildPayload().modelProviders.providers.p1).toEqual({ name: 'Mine', baseUrl: 'https://x.test/v1' });
  });

  it('of another version, or none, changes nothing', async () => {
    notifications().replace([{ id: 'keep' }]);
    for (const p of [null, {}, { version: 2, notifications: [], preferences: { notifyChannel: 'dingtalk' } }]) {
      expect(await applyPayload(p)).toBe(false);
    }
    expect(notifications().list()).toEqual([{ id: 'keep' }]);
    expect(useSettingsStore().notifyChannel).toBe('wecom');
  });

  it('keeps the local notifications when it brings an empty list, as a load does', async () => {
    notifications().replace([{ id: 'local' }]);
    expect(await applyPayload({ version: 1, notifications: [] })).toBe(true);
    expect(notifications().list()).toEqual([{ id: 'local' }]);
    await applyPayload({ version: 1, notifications: [{ id: 'cloud' }] });
    expect(notifications().list()).toEqual([{ id: 'cloud' }]);
  });

  it('copies preferences by type and merges providers without official ones', async () => {
    await applyPayload({
      version: 1,
      modelProviders: { activeProviderId: 'p2', providers: { p2: { name: 'B' }, 'official-a': { name: 'A' } } },
      preferences: { notifySuccess: 'no', notifyFailure: false, notifyChannel: 'dingtalk', notifyWecom: 5 },
    });
    const s = useSettingsStore();
    expect([s.notifySuccess, s.notifyFailure, s.notifyChannel, s.notifyWecom]).toEqual([true, false, 'dingtalk', '']);
    expect(Object.keys(models().providers())).toEqual(['p2']);
    expect(models().activeProviderId()).toBe('p2');
  });
});

describe('pull and push', () => {
  it('a pull of "{}" or of nothing applies nothing; a failing one is only warned', async () => {
    notifications().replace([{ id: 'keep' }]);
    for (const record of [{ settings: '{}' }, { settings: null }, null]) {
      await sync({ account: { download: async () => record, upload: async () => {} } }).pull();
    }
    await sync({ account: { download: async () => ({ settings: '{broken' }), upload: async () => {} } }).pull();
    await sync({ account: null }).pull();
    expect(notifications().list()).toEqual([{ id: 'keep' }]);
  });

  it('a push to an unreachable service tries three times, 2 s and 4 s apart, then stops without an error', async () => {
    const waits: number[] = [];
    let attempts = 0;
    const sleep = async (ms: number) => void waits.push(ms);
    const failing = sync({
      sleep,
      account: {
        download: async () => null,
        upload: async () => {
          attempts++;
          throw new Error('ECONNREFUSED');
        },
      },
    });
    expect(await failing.push()).toBe(false);
    expect([attempts, waits]).toEqual([3, [2000, 4000]]);
    let sent = '';
    const working = sync({ sleep, account: { download: async () => null, upload: async (t) => void (sent = t) } });
    expect(await working.push({ maxRetries: 0 })).toBe(true);
    expect(JSON.parse(sent).version).toBe(1);
  });
});
