// The model store as the user's settings see it (storage/settings/hosts.ts): what they load and
// save, and what a pull from the account service merges in.
import { toRaw } from 'vue';
import type { ModelProviderHost, ProviderMap as StoredMap } from '../../storage/settings/hosts';
import { normalizeProviderModelCapabilities, OFFICIAL_PREFIX, type ProviderRecord } from '../providers/record';
import type { ModelStore } from './model_store';

// `get` gives the page's store once the page's stores exist (the host is handed over before).
export function modelProviderHost(get: () => ModelStore): ModelProviderHost {
  return {
    async ready() {
      const store = get();
      await store.start();
      await store.waitForProviderReady();
    },
    providers: () => toRaw(get().providers) as StoredMap,
    activeProviderId: () => get().activeProviderId || null,
    merge(incoming) {
      const store = get();
      const next = { ...store.providers };
      for (const [id, rec] of Object.entries(JSON.parse(JSON.stringify(incoming)) as StoredMap)) {
        const held = next[id];
        // Keys never travel with the settings: a record that comes without one keeps the key held here.
        const apiKey = typeof rec.apiKey === 'string' && rec.apiKey !== '' ? rec.apiKey : (held?.apiKey ?? '');
        next[id] = normalizeProviderModelCapabilities({ ...(rec as ProviderRecord), apiKey });
      }
      store.providers = next;
    },
    setActive(id) {
      const store = get();
      if (id.startsWith(OFFICIAL_PREFIX)) store.ensureOfficialProviderPlaceholder(id.slice(OFFICIAL_PREFIX.length));
      store.activeProviderId = id;
    },
    publish: () => void get().publishProviderSnapshot({ persist: false }),
  };
}
