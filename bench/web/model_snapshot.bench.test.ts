// Applying a provider snapshot of 200 providers (normalised, compared with what is held, taken)
// against structuredClone of the same payload, in one Node process.
//   cd web && node node_modules/vitest/vitest.mjs run --dir ../bench/web model_snapshot
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { modelStoreDeps, useModelStore, type ProviderMap } from '../../web/ai';

function snapshot(tag: string): { providers: ProviderMap; activeProviderId: string } {
  const providers: ProviderMap = {};
  for (let i = 0; i < 200; i++) {
    const models = Array.from({ length: 5 }, (_, j) => `model-${tag}-${i}-${j}`);
    providers[`custom_${i}`] = {
      name: `Provider ${i}`,
      apiKey: `sk-${i}`,
      baseUrl: `https://llm${i}.example.test/v1`,
      defaultModel: models[0],
      supportedModels: models,
      modelCapabilities: Object.fromEntries(models.map((m) => [m, 'chat,vision'])),
      features: { streaming: true, webSearch: false, maxTokens: 4096 },
    };
  }
  return { providers, activeProviderId: 'custom_0' };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe('provider snapshot', () => {
  it('apply against structuredClone', () => {
    modelStoreDeps.label = () => 'aichat';
    setActivePinia(createPinia());
    const store = useModelStore();
    const a = snapshot('a');
    const b = snapshot('b');
    const ROUNDS = 41;
    const apply: number[] = [];
    const same: number[] = [];
    const clone: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const next = i % 2 ? a : b;
      let t = performance.now();
      expect(store.applySnapshot(next)).toBe(true);
      apply.push(performance.now() - t);
      t = performance.now();
      expect(store.applySnapshot(next)).toBe(false);
      same.push(performance.now() - t);
      t = performance.now();
      structuredClone(next);
      clone.push(performance.now() - t);
    }
    const r = { apply: median(apply), identical: median(same), structuredClone: median(clone) };
    console.log(
      `200-provider snapshot: apply ${r.apply.toFixed(3)} ms, identical ${r.identical.toFixed(3)} ms, structuredClone ${r.structuredClone.toFixed(3)} ms; ratio ${(r.apply / r.structuredClone).toFixed(2)}x / ${(r.identical / r.structuredClone).toFixed(2)}x`,
    );
  });
});
