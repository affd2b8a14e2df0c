// Sets of names kept in this page's local storage, on this device only: never synced or taken
// from a flow's file.
export function storedNames(key: string) {
  const read = (): string[] => {
    try {
      const v = JSON.parse(globalThis.localStorage?.getItem(key) ?? '[]');
      return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
    } catch {
      return [];
    }
  };
  return {
    read,
    has: (name: string) => read().includes(name),
    set(name: string, on: boolean): void {
      const now = new Set(read());
      if (on) now.add(name);
      else now.delete(name);
      globalThis.localStorage?.setItem(key, JSON.stringify([...now]));
    },
  };
}

// The local permission of a flow to run dangerous skills when nobody watches the run (quick
// runs, silent scheduled runs).
const unattended = storedNames('flow-unattended-dangerous');
export const unattendedPermission = {
  read: unattended.read,
  allowed: (flowId: string) => unattended.has(flowId),
  set: (flowId: string, allowed: boolean) => unattended.set(flowId, allowed),
};
