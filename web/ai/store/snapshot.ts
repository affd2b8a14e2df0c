// Equality of provider snapshots (an identical broadcast is ignored) and the engine's last use,
// one record for every window.

// Deep equality of JSON values; key order does not matter.
export function sameSnapshot(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameSnapshot(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ob = b as Record<string, unknown>;
  const oa = a as Record<string, unknown>;
  for (const k of ka) if (!(k in ob) || !sameSnapshot(oa[k], ob[k])) return false;
  return true;
}

export const ENGINE_USE_KEY = 'orbitane_local_engine_last_use';

// Notes a use of the managed engine now (a request, a piece of a streamed answer).
export function noteEngineUse(shared: Storage | null, now: number): void {
  try {
    shared?.setItem(ENGINE_USE_KEY, String(now));
  } catch {
    // Without shared storage each window's own timer is all there is.
  }
}
