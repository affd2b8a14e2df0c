// What the per-user settings read and write in stores that live elsewhere: the model store's
// providers and the local notification list, handed to the user settings by the page's entry.
// The memory ones hold the values where no such store is, so a load and a save keep them whole.
export interface ProviderRecord {
  apiKey?: string;
  [field: string]: unknown;
}

export type ProviderMap = Record<string, ProviderRecord>;

export interface ModelProviderHost {
  // Resolves once the model store has its defaults.
  ready(): Promise<void>;
  providers(): ProviderMap;
  activeProviderId(): string | null;
  // Adds or replaces these providers (their model capabilities normalised by the store).
  merge(providers: ProviderMap): void;
  // An "official-" id gets the store's placeholder official provider.
  setActive(id: string): void;
  // Tells the page's listeners of the providers, without saving them again.
  publish(): void;
}

export interface NotificationHost {
  list(): unknown[];
  // Replaces the local list without saving it.
  replace(list: unknown[]): void;
  // Empties the list without saving it.
  clear(): void;
}

export function memoryModelHost(): ModelProviderHost {
  let providers: ProviderMap = {};
  let active: string | null = null;
  return {
    ready: async () => {},
    providers: () => providers,
    activeProviderId: () => active,
    merge: (p) => void (providers = { ...providers, ...structuredClone(p) }),
    setActive: (id) => void (active = id),
    publish: () => {},
  };
}

export function memoryNotificationHost(): NotificationHost {
  let list: unknown[] = [];
  return {
    list: () => list,
    replace: (l) => void (list = [...l]),
    clear: () => void (list = []),
  };
}

export const OFFICIAL_PREFIX = 'official-';

// The providers a user stores: never the "official-" ones, which come from the account service.
export function ownProviders(providers: ProviderMap): ProviderMap {
  const out: ProviderMap = {};
  for (const [id, p] of Object.entries(providers)) if (!id.startsWith(OFFICIAL_PREFIX)) out[id] = p;
  return out;
}
