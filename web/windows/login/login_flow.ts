// The login window's states: idle, waiting for the browser, success (once, however many ways it
// is heard of), then the signal to the main page and the window's close. A sign-in that cannot
// start (the account service cannot be reached, the browser does not open) ends in an error the
// user reads, with a retry, rather than in a wait for a link that will never come.
import { ref } from 'vue';

export type LoginState = 'idle' | 'waiting' | 'success' | 'error';

export const LOGIN_TIMINGS = Object.freeze({ closeDelay: 1500 });

export interface LoginFlowDeps {
  // Rejects when the account service's sign-in page cannot be reached (the reason).
  reachService?(): Promise<void>;
  openLogin(): Promise<void>;
  emitCompleted(): Promise<void>;
  closeWindow(): Promise<void>;
  setTimeout(run: () => void, ms: number): unknown;
  log: { info(tag: string, ...v: unknown[]): void; warn(tag: string, ...v: unknown[]): void };
}

const TAG = 'Login';

export function createLoginFlow(deps: LoginFlowDeps) {
  const state = ref<LoginState>('idle');
  const error = ref('');
  let handled = false;

  const failed = (text: string, e: unknown) => {
    deps.log.warn(TAG, text, e);
    if (state.value !== 'waiting') return;
    error.value = text + (e instanceof Error ? e.message : String(e));
    state.value = 'error';
  };

  return {
    state,
    error,
    async start(): Promise<void> {
      if (state.value === 'success' || state.value === 'waiting') return;
      state.value = 'waiting';
      error.value = '';
      try {
        await deps.reachService?.();
      } catch (e) {
        return failed('无法连接到账号服务: ', e);
      }
      try {
        await deps.openLogin();
      } catch (e) {
        failed('打开登录页失败: ', e);
      }
    },
    // A sign-in finished later in the browser still counts.
    cancel(): void {
      if (state.value === 'waiting' || state.value === 'error') state.value = 'idle';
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
