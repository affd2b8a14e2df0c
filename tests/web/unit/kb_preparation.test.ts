// The embedding service's status and preparation against a scripted knowledge-base service: the
// device kept, retries, the download source from the component list, the model's time limit, and
// an "already exists" error that counts as ready only when the service then says so.
import { describe, expect, it } from 'vitest';
import { checkKbStatus, initializeKbService, KB_ERRORS, KB_MODEL, type KbPreparationDeps, type KbState } from '../../../web/flow/kb_preparation';
import type { KbStatus } from '../../../web/ai/knowledge/global_service';

const READY: KbStatus = { store_initialized: true, model_loaded: true, device_type: 'GPU' };
const EMPTY: KbStatus = { store_initialized: false, model_loaded: false, device_type: 'cuda?' };

function service(statuses: (KbStatus | Error)[], load: () => Promise<unknown> = async () => 'ok', components: () => Promise<unknown> = async () => []) {
  const calls: string[] = [];
  const waits: number[] = [];
  const deps: KbPreparationDeps = {
    service: {
      init: async () => void calls.push('init'),
      loadModel: async (m) => (calls.push('load ' + m), load()),
      getStatus: async () => {
        calls.push('status');
        const s = statuses.length > 1 ? statuses.shift()! : statuses[0]!;
        if (s instanceof Error) throw s;
        return s;
      },
      setMirror: async (u) => void calls.push('mirror ' + u),
    },
    components,
    sleep: async (ms) => void waits.push(ms),
    modelTimeoutMs: 50,
  };
  return { deps, calls, waits };
}
const fresh = (): KbState => ({ kbServiceStatus: 'not_initialized', kbInitProgress: '', kbDeviceType: 'Unknown' });

describe('the embedding service status', () => {
  it('keeps the device, tries again after a failure, and ends not initialised when every try fails', async () => {
    const ok = service([new Error('busy'), READY]);
    const s = fresh();
    await checkKbStatus(s, ok.deps);
    expect([s.kbServiceStatus, s.kbDeviceType, ok.waits]).toEqual(['ready', 'GPU', [300, 500]]);

    const down = service([new Error('down')]);
    const t = { ...fresh(), kbServiceStatus: 'ready' };
    await checkKbStatus(t, down.deps, 3, 100);
    expect([t.kbServiceStatus, down.waits]).toEqual(['not_initialized', [300, 100, 200]]);

    const half = service([{ ...EMPTY, store_initialized: true }]);
    const u = fresh();
    await checkKbStatus(u, half.deps);
    expect([u.kbServiceStatus, u.kbDeviceType]).toEqual(['not_initialized', 'Unknown']);
  });
});

describe('preparing the embedding service', () => {
  it('opens the store, sets the source the account names and loads the model', async () => {
    const components = async () => ({ data: [{ componentId: 'bge-m3', enabled: true, downloadUrls: '["https://mirror.example/bge","https://b"]' }] });
    const k = service([EMPTY, { ...READY, device_type: 'CPU' }], async () => 'ok', components);
    const s = fresh();
    await initializeKbService(s, k.deps);
    expect(k.calls).toEqual(['status', 'init', 'mirror https://mirror.example/bge', 'load ' + KB_MODEL, 'status']);
    expect(s).toEqual({ kbServiceStatus: 'ready', kbInitProgress: '', kbDeviceType: 'CPU' });
  });

  it('takes the default source when the account fails, and does nothing when already ready', async () => {
    const k = service([EMPTY, READY], async () => 'ok', async () => Promise.reject(new Error('500')));
    await initializeKbService(fresh(), k.deps);
    expect(k.calls.some((c) => c.startsWith('mirror'))).toBe(false);
    const r = service([READY]);
    const s = fresh();
    await initializeKbService(s, r.deps);
    expect([r.calls, s.kbServiceStatus]).toEqual([['status'], 'ready']);
  });

  it.each([
    ['a model that never answers', () => new Promise(() => {}), [EMPTY], KB_ERRORS.modelTimeout],
    ['"already exists" with the model still not loaded', async () => Promise.reject(new Error('file already exists')), [EMPTY], KB_ERRORS.failed + 'file already exists'],
    ['a network failure', async () => Promise.reject(new Error('fetch failed')), [EMPTY], KB_ERRORS.network],
    ['a refused folder', async () => Promise.reject(new Error('permission denied')), [EMPTY], KB_ERRORS.permission],
  ])('fails on %s and stays not initialised', async (_, load, statuses, message) => {
    const k = service(statuses as KbStatus[], load as () => Promise<unknown>);
    const s = fresh();
    await expect(initializeKbService(s, k.deps)).rejects.toThrow(message);
    expect(s.kbServiceStatus).toBe('not_initialized');
  });

  it('counts "Content-Range" as ready when the service then reports the model loaded', async () => {
    const k = service([EMPTY, READY], async () => Promise.reject(new Error('bad Content-Range header')));
    const s = fresh();
    await initializeKbService(s, k.deps);
    expect([s.kbServiceStatus, s.kbDeviceType]).toEqual(['ready', 'GPU']);
  });
});
