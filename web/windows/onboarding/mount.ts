// The onboarding page: the wizard over the backend's installers, the ready handshake with the
// main page (repeated, so that a main page that subscribed late still hears it), and the end.
import { h } from 'vue';
import { orbitane } from '../../api/global';
import { createPageApp } from '../../pages/runtime/app';
import { currentLabel, emit, invoke } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { closeCurrentWindow, showCurrentWindow, signalAppReady, suppressContextMenu } from '../../pages/runtime/window';
import { PluginService } from '../../shell/plugin_service';
import { useComponentInstaller, type InstallerDeps } from './component_installer';
import OnboardingWizard from './OnboardingWizard.vue';

export const ONBOARDING_READY_REPEATS = [0, 500, 1500, 3000];

export interface OnboardingServices {
  fetchCatalogue(): Promise<unknown[]>;
  initKnowledgeClient(): Promise<void>;
  openSignIn(): Promise<void>;
  openPrivacy(): Promise<void>;
}

// Calls a command with a progress callback in place of its channel.
function call(cmd: string, args: Record<string, unknown> = {}, onProgress?: (message: string) => void): Promise<unknown> {
  const core = orbitane().core;
  if (!onProgress) return core.invoke(cmd, args);
  const channel = new core.Channel<string>((m) => onProgress(String(m)));
  return core.invoke(cmd, { ...args, onProgress: channel }).finally(() => channel.close());
}

export function mountOnboarding(services: OnboardingServices): void {
  suppressContextMenu();
  const deps: InstallerDeps = {
    call,
    fetchCatalogue: services.fetchCatalogue,
    initKnowledgeClient: services.initKnowledgeClient,
    installPlugin: PluginService.installPlugin,
    setActiveVersion: PluginService.setActiveVersion,
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    log: Logger,
  };
  const installer = useComponentInstaller(deps);
  const label = currentLabel();
  let finishing = false;
  createPageApp({
    render: () =>
      h(OnboardingWizard, {
        installer,
        version: () => invoke('plugin:app|version'),
        finish: async () => {
          if (finishing) return;
          finishing = true;
          try {
            await emit('onboarding-completed');
          } catch (e) {
            Logger.warn('Onboarding', 'onboarding-completed 发送失败:', e);
          }
          await closeCurrentWindow();
        },
        quit: () => invoke('cmd_quit_app').then(() => undefined),
        openSignIn: () => services.openSignIn().catch((e) => Logger.warn('Onboarding', '打开官网失败:', e)),
        openPrivacy: () => services.openPrivacy().catch((e) => Logger.warn('Onboarding', '打开隐私条款失败:', e)),
        startDragging: () => invoke('plugin:window|start_dragging', { label }).then(() => undefined, () => undefined),
      }),
  }).mount('#app');
  signalAppReady();
  void showCurrentWindow().then(() => {
    for (const ms of ONBOARDING_READY_REPEATS) {
      setTimeout(() => void emit('onboarding-window-ready').catch(() => undefined), ms);
    }
  });
}
