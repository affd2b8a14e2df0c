// Secrets of the signed-in user (the gateway key, provider keys, the account's tokens) in the system's protected
// credential store, through the credential plug-in. Never in local storage or the user database.
import { invoke } from '../pages/runtime/bridge';

export interface SecretStore {
  // The secret, or null when the entry does not exist.
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<void>;
  // True when there was such an entry.
  delete(name: string): Promise<boolean>;
  // The names of the entries that begin with `prefix`, sorted.
  names(prefix: string): Promise<string[]>;
}

export const shellSecrets: SecretStore = {
  get: (name) => invoke('plugin:credentials|get', { name }),
  set: (name, value) => invoke('plugin:credentials|set', { name, value }).then(() => undefined),
  delete: (name) => invoke('plugin:credentials|delete', { name }),
  names: (prefix) => invoke('plugin:credentials|names', { prefix }),
};

// A store in memory (tests, pages outside the shell).
export function memorySecrets(entries: Map<string, string> = new Map()): SecretStore & { entries: Map<string, string> } {
  return {
    entries,
    get: async (name) => entries.get(name) ?? null,
    set: async (name, value) => void entries.set(name, value),
    delete: async (name) => entries.delete(name),
    names: async (prefix) => [...entries.keys()].filter((n) => n.startsWith(prefix)).sort(),
  };
}

// One entry per user and field; a provider's key is named by the provider id.
export const secretNames = {
  proxyApiKey: (userId: string) => `orbitane_proxy_api_key_${userId}`,
  providerApiKey: (userId: string, providerId: string) => `orbitane_provider_api_key_${userId}_${providerId}`,
};
