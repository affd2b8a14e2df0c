// The local permission of a flow to run dangerous skills when nobody watches the run (quick
// runs, silent scheduled runs): kept on this device only, never synced or taken from a flow's file.
const UNATTENDED_KEY = 'flow-unattended-dangerous';
export const unattendedPermission = {
  read(): string[] {
    try {
      const v = JSON.parse(globalThis.localStorage?.getItem(UNATTENDED_KEY) ?? '[]');
      return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
    } catch {
      return [];
    }
  },
  allowed(flowId: string): boolean {
    return this.read().includes(flowId);
  },
  set(flowId: string, allowed: boolean): void {
    const now = new Set(this.read());
    if (allowed) now.add(flowId);
    else now.delete(flowId);
    globalThis.localStorage?.setItem(UNATTENDED_KEY, JSON.stringify([...now]));
  },
};
