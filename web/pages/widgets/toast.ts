// The page's brief toast: one for the whole page, shared by every caller; a new one replaces the
// one on screen and is shown for its own full duration.
import { reactive, readonly } from 'vue';

export type ToastType = 'success' | 'error';

const state = reactive({ visible: false, message: '', type: 'success' as ToastType });
let timer: ReturnType<typeof setTimeout> | null = null;

function hide() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  state.visible = false;
}

function show(type: ToastType, message: string, duration = 2000) {
  if (timer !== null) clearTimeout(timer);
  state.message = message;
  state.type = type;
  state.visible = true;
  timer = setTimeout(hide, duration);
}

export function useSleekToast() {
  return {
    state: readonly(state),
    success: (message: string, duration?: number) => show('success', message, duration),
    error: (message: string, duration?: number) => show('error', message, duration),
    hide,
  };
}
