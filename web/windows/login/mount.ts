// The login page: the window shows itself, then waits for a sign-in heard either from the user
// store (the backend's user state) or from the sign-in event of the window that took the link.
import { h } from 'vue';
import { createPageApp } from '../../pages/runtime/app';
import { currentLabel, emit, invoke, listen } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { closeCurrentWindow, showCurrentWindow, signalAppReady, suppressContextMenu } from '../../pages/runtime/window';
import { createLoginFlow } from './login_flow';
import LoginApp from './LoginApp.vue';

export interface LoginServices {
  reachService(): Promise<void>;
  openLogin(): Promise<void>;
  // Calls `run` once the page's user store is signed in (at once when it already is).
  whenSignedIn(run: () => void): void;
}

export function mountLogin(services: LoginServices): void {
  suppressContextMenu();
  const label = currentLabel();
  const flow = createLoginFlow({
    reachService: services.reachService,
    openLogin: services.openLogin,
    emitCompleted: () => emit('login-completed-signal'),
    closeWindow: closeCurrentWindow,
    setTimeout: (run, ms) => setTimeout(run, ms),
    log: Logger,
  });
  createPageApp({
    render: () =>
      h(LoginApp, {
        flow,
        quit: () => invoke('cmd_quit_app').then(() => undefined),
        startDragging: () => invoke('plugin:window|start_dragging', { label }).then(() => undefined, () => undefined),
      }),
  }).mount('#app');
  signalAppReady();
  void showCurrentWindow();
  void listen('cloud-auth-login-succeeded', () => flow.succeeded()).catch((e) => Logger.warn('Login', '监听登录事件失败:', e));
  services.whenSignedIn(() => flow.succeeded());
}
