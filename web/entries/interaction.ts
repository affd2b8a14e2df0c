// The interaction broker of a window that forwards questions to the popup window in popup mode:
// the popup made through the window manager and awaited until it listens, and its end noticed.
import { invoke, listen, emit } from '../pages/runtime/bridge';
import { Logger } from '../pages/runtime/logger';
import { realClock, shellWindowHost, type WindowManager } from '../shell/windows';
import { createInteractionBroker } from '../workbench/interaction/broker';
import { sandboxedRules } from '../workbench/interaction/custom_rules';
import type { InteractionServices } from '../workbench/interaction/services';
import { HMI_POPUP_LABEL } from '../workbench/interaction/types';

// What the panels of a window use: the active model (after the window's user data has loaded,
// when it has to wait for it), the file dialog, and custom form rules in the flows' sandbox.
export function pageInteractionServices(beforeChat: () => Promise<unknown> = async () => {}): InteractionServices {
  return {
    chatStream: async (messages, temperature, onChunk) => {
      await beforeChat();
      // The model adapters load with the first chat panel that streams.
      const { aiService } = await import('./ai_service');
      await aiService.chatCompletionStream({ messages, temperature }, onChunk);
    },
    pickFiles: (options) => invoke('plugin:dialog|open', { options }) as Promise<string | string[] | null>,
    evaluateRule: sandboxedRules({ clock: realClock, Worker: globalThis.Worker }),
  };
}

const READY_LIMIT_MS = 10_000;

export function forwardingInteractionBroker(wm: WindowManager) {
  const host = shellWindowHost();
  let ready = false;
  let waiters: (() => void)[] = [];
  void listen<{ label?: string }>('orbitane:prewarm-ready', (e) => {
    if (e.payload?.label !== HMI_POPUP_LABEL) return;
    ready = true;
    for (const w of waiters.splice(0)) w();
  }).catch((e) => Logger.warn('InteractionBroker', 'listening for the popup failed:', e));
  void host
    .onDestroyed((label) => {
      if (label === HMI_POPUP_LABEL) ready = false;
    })
    .catch(() => {});

  return createInteractionBroker({
    emit,
    listen: (event, handler) => listen(event, handler),
    async ensurePopup() {
      // A popup made before this page started has long been listening.
      if (ready || (await host.exists(HMI_POPUP_LABEL))) return;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const listening = new Promise<void>((resolve, reject) => {
        waiters.push(resolve);
        timer = setTimeout(() => reject(new Error('the interaction popup did not start')), READY_LIMIT_MS);
      });
      try {
        await wm.precreate('hmi-popup');
        await listening;
      } finally {
        clearTimeout(timer);
        waiters = [];
      }
    },
    onPopupGone: (handler) => host.onDestroyed((label) => label === HMI_POPUP_LABEL && handler()),
  });
}
