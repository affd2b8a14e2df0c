// A page holding the interaction broker as a window that forwards to the popup does, at the
// test's hand: questions asked in popup mode, their answers kept by request order.
import { forwardingInteractionBroker } from '../../../../web/entries/interaction';
import { pageWindowManager } from '../../../../web/entries/services';
import { invoke } from '../../../../web/pages/runtime/bridge';
import { createPageApp } from '../../../../web/pages/runtime/app';
import type { InteractionResponse } from '../../../../web/workbench/interaction/types';

const app = createPageApp({ render: () => null }, { skipTheme: true });
app.mount(document.getElementById('app')!);
const broker = forwardingInteractionBroker(pageWindowManager())(app.config.globalProperties.$pinia);
const answers: (InteractionResponse | { error: string } | null)[] = [];

const api = {
  invoke,
  enablePopupMode: () => broker.enablePopupMode(),
  ask(type: string, config: Record<string, unknown>, options: Record<string, unknown>): number {
    const i = answers.push(null) - 1;
    broker.requestInteraction(type as never, config, options).then(
      (r) => (answers[i] = r),
      (e: Error) => (answers[i] = { error: e.message }),
    );
    return i;
  },
  answer: (i: number) => answers[i],
  isActive: () => broker.isActive,
};
export type InteractionProbe = typeof api;
(window as unknown as { __ix: InteractionProbe }).__ix = api;
