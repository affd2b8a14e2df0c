// 2,000 questions forwarded by a broker in popup mode to the popup window's side (its own broker,
// answered at once) against the bare request/answer pair of events, both over one in-memory event
// bus, so that what is timed is the broker's own work on both sides (the settle pause set to 0).
// Node only, no program: the windows' transport is the same for both and not part of it.
//   cd web && node node_modules/vitest/vitest.mjs run --config vitest.config.ts --dir ../bench/web interaction_broker
import { createPinia, setActivePinia } from 'pinia';
import { watch } from 'vue';
import { describe, expect, it } from 'vitest';
import { createInteractionBroker, type BrokerDeps } from '../../web/workbench/interaction/broker';
import { servePopupRequests } from '../../web/windows/hmi-popup/popup';
import { Logger, LogLevel } from '../../web/pages/runtime/logger';
import { median } from './ready_mark';

const N = 2000;

function bus() {
  const handlers = new Map<string, Set<(e: { payload: unknown }) => void>>();
  return {
    emit: async (event: string, payload: unknown) => {
      for (const h of [...(handlers.get(event) ?? [])]) h({ payload });
    },
    listen: async (event: string, h: (e: { payload: unknown }) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => void handlers.get(event)!.delete(h);
    },
  };
}

describe('interaction broker', () => {
  it('popup round trip against a bare emit and listen', { timeout: 120_000 }, async () => {
    (Logger as unknown as { minLevel: number }).minLevel = LogLevel.SILENT;
    setActivePinia(createPinia());
    const b = bus();
    const deps: BrokerDeps = { ...b, ensurePopup: async () => {}, onPopupGone: async () => () => {}, popupSettleMs: 0, queueGapMs: 0 };
    const main = createInteractionBroker(deps)();
    setActivePinia(createPinia());
    const popup = createInteractionBroker({ ...deps })();
    await servePopupRequests(popup, { ...b, show: async () => {}, hide: async () => {} });
    // The user of the popup answers as soon as the question opens.
    watch(() => popup.currentInteraction, (r) => r && popup.submitInteraction({ ok: true }), { flush: 'sync' });
    main.enablePopupMode();

    const viaBroker = async () => {
      const t = performance.now();
      for (let i = 0; i < N; i++) {
        const r = await main.requestInteraction('form', { i }, { title: 'q' });
        if (!r.submitted) throw new Error('not answered');
      }
      return performance.now() - t;
    };
    await b.listen('bare-request', (e) => void b.emit('bare-response', e.payload));
    const bare = async () => {
      const t = performance.now();
      for (let i = 0; i < N; i++) {
        await new Promise<void>((resolve) => {
          let stop: () => void = () => {};
          void b.listen('bare-response', (e) => {
            if ((e.payload as { i: number }).i === i) {
              stop();
              resolve();
            }
          }).then((s) => {
            stop = s;
            void b.emit('bare-request', { i });
          });
        });
      }
      return performance.now() - t;
    };
    await viaBroker();
    await bare();
    const v: number[] = [];
    const p: number[] = [];
    for (let i = 0; i < 7; i++) {
      v.push(await viaBroker());
      p.push(await bare());
    }
    const vm = median(v);
    const pm = median(p);
    expect(main.interactionHistory.length).toBeGreaterThan(0);
    console.log(`${N} questions: popup round trip ${vm.toFixed(1)} ms (${((vm * 1000) / N).toFixed(1)} us each), bare emit/listen ${pm.toFixed(1)} ms, ratio ${(vm / pm).toFixed(1)}x (median of 7)`);
  });
});
