// Handing the flow to the workbench: only a saved flow goes, the editor stays when no workbench
// opened, and closes after the wait for the workbench either way.
import { describe, expect, it, vi } from 'vitest';
import { handOverToWorkbench, type HandOverDeps } from '../../../web/flow/editor/hand_over';

function deps(over: Partial<HandOverDeps> = {}) {
  const calls: string[] = [];
  const d: HandOverDeps = {
    flowId: () => 'f1',
    save: async () => void calls.push('save'),
    openWorkbench: async (id) => (calls.push('open ' + id), 'workbench-f1'),
    handOver: async (label) => (calls.push('wait ' + label), true),
    closeWindow: async () => void calls.push('close'),
    warn: vi.fn(),
    error: vi.fn(),
    ...over,
  };
  return { d, calls };
}

describe('the hand-over to the workbench', () => {
  it('saves, opens the workbench, waits for it and closes the editor', async () => {
    const { d, calls } = deps();
    expect(await handOverToWorkbench(d)).toBe(true);
    expect(calls).toEqual(['save', 'open f1', 'wait workbench-f1', 'close']);
  });

  it.each<[string, Partial<HandOverDeps>, string[]]>([
    ['a failed save', { save: async () => Promise.reject(new Error('disk')) }, []],
    ['no workbench', { openWorkbench: async () => null }, ['save']],
    ['no flow', { flowId: () => null }, []],
  ])('stays after %s', async (_what, over, seen) => {
    const { d, calls } = deps(over);
    expect(await handOverToWorkbench(d)).toBe(false);
    expect(calls).toEqual(seen);
  });

  it('closes with a warning when the workbench does not show in time', async () => {
    const { d, calls } = deps({ handOver: async () => false });
    await handOverToWorkbench(d);
    expect(calls.at(-1)).toBe('close');
    expect(d.warn).toHaveBeenCalledTimes(1);
  });
});
