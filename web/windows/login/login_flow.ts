// The login window's states: idle, waiting for the browser, success (once, however many ways it
// is heard of), then the signal to the main page and the window's close.
import { ref } from 'vue';

export type LoginState = 'idle' | 'waiting' | 'success';

export const LOGIN_TIMINGS = Object.freeze({ closeDelay: 1500 });

export interface LoginFlowDeps {
  openLogin(): Promise<void>;
  emitCompleted(): Promise<void>;
  closeWindow(): Promise<void>;
  setTimeout(run: () => void, ms: number): unknown;
  log: { info(tag: string, ...v: unknown[]): void; warn(tag: string, ...v: unknown[]): void };
}

const TAG = 'Login';

export function createLoginFlow(deps: LoginFlowDeps) {
  const state = ref<LoginState>('idle');
  let handled = false;

  return {
    state,
    async start(): Promise<void> {
      if (state.value === 'success') return;
      state.value = 'waiting';
      try {
        await deps.openLogin();
      } catch (e) {
        deps.log.warn(TAG, '打开登录页失败:', e);
        if (state.value === 'waiting') state.value = 'idle';
      }
    },
    // A sign-in finished later in the browser still counts.
    cancel(): void {
      if (state.value === 'waiting') state.value = 'idle';
    },
    succeeded(): void {
      if (handled) return;
      handled = true;
      state.value = 'success';
      deps.setTimeout(async () => {
        try {
          await deps.emitCompleted();
        } catch (e) {
          deps.log.warn(TAG, 'login-completed-signal 发送失败:', e);
        }
        try {
          await deps.closeWindow();
        } catch (e) {
          deps.log.warn(TAG, '关闭登录窗口失败:', e);
        }
      }, LOGIN_TIMINGS.closeDelay);
    },
  };
}

export type LoginFlow = ReturnType<typeof createLoginFlow>;
