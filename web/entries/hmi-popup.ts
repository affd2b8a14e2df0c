// The interaction popup: its own broker (never in popup mode), the panels' services over the
// program, and the user's data for the chat panel's model.
import { bootPage } from '../pages/runtime/boot';
import { currentLabel, emit, invoke, listen } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { Logger } from '../pages/runtime/logger';
import { createInteractionBroker } from '../workbench/interaction/broker';
import HmiPopupApp from '../windows/hmi-popup/HmiPopupApp.vue';
import { userChildDeps } from './child_deps';
import { pageInteractionServices } from './interaction';
import { pageSettings, userServices } from './services';

const label = currentLabel();
const broker = createInteractionBroker({
  emit,
  listen: (event, handler) => listen(event, handler),
  // The popup asks only itself.
  ensurePopup: async () => {},
  onPopupGone: async () => () => {},
});

// The user's data (providers for the chat panel's model), read when a chat first needs it.
let data: Promise<unknown> | null = null;
const userData = () =>
  (data ??= initChildDeps(userChildDeps(userServices({ settings: pageSettings() }).space)).catch((e) => {
    Logger.warn('HmiPopupApp', 'user data failed:', e);
  }));

const win = (step: 'show' | 'set_focus' | 'hide') => invoke(`plugin:window|${step}`, { label }).then(() => undefined);

let listening: () => void = () => {};
const ready = new Promise<void>((r) => (listening = r));

bootPage('hmi-popup', {
  root: HmiPopupApp,
  ready,
  rootProps: {
    onListening: () => listening(),
    broker,
    deps: {
      listen: (event: string, handler: (e: { payload: unknown }) => void) => listen(event, handler),
      emit,
      show: async () => {
        await win('show');
        await win('set_focus');
      },
      hide: () => win('hide'),
    },
    services: pageInteractionServices(userData),
    startDragging: () => void invoke('plugin:window|start_dragging', { label }).catch(() => {}),
  },
});

