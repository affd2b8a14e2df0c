// How a model chosen for a node is found in the model catalogue, named, defaulted and described.
// Pure rules: every call reads the store as it is at that moment.
export interface CatalogueEntry {
  id: string;
  name: string;
  providerId: string;
  providerName: string;
  isLocal: boolean;
  capabilities: string[];
}

export interface SelectionStore {
  allModels: readonly CatalogueEntry[];
  activeProviderId: string;
  // The active provider's record, or none.
  activeProviderRecord: { name?: string; defaultModel?: string; modelCapabilities?: Record<string, string | string[]> } | null;
}

export function findModel(catalogue: readonly CatalogueEntry[], modelId: string | null | undefined, providerId?: string | null): CatalogueEntry | undefined {
  if (!modelId) return undefined;
  if (providerId) {
    const exact = catalogue.find((e) => e.id === modelId && e.providerId === providerId);
    if (exact) return exact;
  }
  return catalogue.find((e) => e.id === modelId);
}

export function isModelMissing(catalogue: readonly CatalogueEntry[], modelId: string | null | undefined, providerId?: string | null): boolean {
  return !!modelId && !findModel(catalogue, modelId, providerId);
}

export function modelDisplayName(store: SelectionStore, modelId: string | null | undefined, providerId?: string | null): string {
  if (!modelId) {
    const name = store.activeProviderRecord?.name;
    return store.activeProviderRecord ? '主力模型：' + (name ?? '') : '使用主力模型';
  }
  const e = findModel(store.allModels, modelId, providerId);
  return e?.providerName || e?.name || modelId;
}

export function defaultModelSelection(store: SelectionStore, kind: 'local' | 'online'): { modelId: string; providerId: string } {
  const local = kind === 'local';
  const pool = store.allModels.filter((e) => e.isLocal === local);
  const def = store.activeProviderRecord?.defaultModel;
  const hit = pool.find((e) => e.providerId === store.activeProviderId && e.id === def) ?? pool[0];
  return hit ? { modelId: hit.id, providerId: hit.providerId } : { modelId: '', providerId: '' };
}

const splitCaps = (v: string | string[] | undefined): string[] =>
  (Array.isArray(v) ? v : String(v ?? '').split(',')).map((s) => String(s).trim()).filter(Boolean);

export function resolveModelCapabilities(store: SelectionStore, modelId: string | null | undefined, providerId?: string | null): string[] {
  if (modelId) {
    const e = findModel(store.allModels, modelId, providerId);
    return e && e.capabilities.length ? [...e.capabilities] : ['chat'];
  }
  const record = store.activeProviderRecord;
  const def = record?.defaultModel;
  if (!record || !def) return ['chat'];
  const e = findModel(store.allModels, def, store.activeProviderId);
  if (e && e.capabilities.length) return [...e.capabilities];
  const caps = splitCaps(record.modelCapabilities?.[def]);
  return caps.length ? caps : ['chat'];
}
