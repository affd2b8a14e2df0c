// What the model store reaches outside this page, and its waits. The page's entry gives the parts
// it assembles (the gateway, the settings saves and data root, the cloud push, the account's
// token, the account service's requests); the others are the program's own. Tests give their own.
import { orbitane } from '../../api/global';
import { currentLabel, invoke, listen } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import type { UnlistenFn } from '../../pages/runtime/bridge';
import { useSleekToast } from '../../pages/widgets/toast';
import type { GatewayAnswer } from '../../storage/settings/gateway';

export type NativeCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface StoreNotification {
  title: string;
  content: string;
  level: 'success' | 'error' | 'info';
  category: string;
}

export interface ModelStoreDeps {
  call: NativeCall;
  // A command with a progress channel: each message handed to `onProgress`.
  callWithProgress(cmd: string, args: Record<string, unknown>, onProgress: (message: string) => void): Promise<unknown>;
  // The page's in-app notification, and the desktop's (when the user permits them).
  notify(n: StoreNotification): void;
  systemNotify(title: string, body: string): Promise<void>;
  // Opens the global knowledge store before its embedding model is set up.
  initKnowledge(): Promise<void>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
  label(): string;
  postGateway(path: string, body: string): Promise<GatewayAnswer>;
  toast: { success(text: string): void; error(text: string): void };
  // The user's settings: saved now, saved after the quiet time, and pushed to the account service
  // (a push tries at most twice).
  saveNow(): Promise<boolean>;
  saveLater(): void;
  pushCloud(): Promise<boolean>;
  pushCloudLater(): void;
  // The signed-in account's access token; null when signed out.
  accessToken(): Promise<string | null>;
  // Requests to the account service (its host is the cloud client's setting).
  cloudGet(path: string): Promise<unknown>;
  cloudPost(path: string, body: unknown): Promise<unknown>;
  // The account service's relay base URL for official models.
  relayBase(): string;
  // A fresh user record after an official chat counted usage.
  refreshUser(): Promise<void>;
  dataRoot(): string | null;
  // Storage every window of the application shares (one origin).
  shared(): Storage | null;
  now(): number;
}

const noCloud = async (): Promise<never> => {
  throw new Error('账户服务不可用');
};

// The parts a page without an assembly of its own has: the program's commands, events and toasts,
// no gateway, no saves, no account.
export const defaultModelStoreDeps = (): ModelStoreDeps => ({
  call: (cmd, args) => invoke(cmd as never, args as never) as Promise<unknown>,
  listen: (event, handler) => listen(event, (e) => handler((e as { payload?: unknown }).payload)),
  callWithProgress: (cmd, args, onProgress) => {
    const core = orbitane().core;
    const channel = new core.Channel<string>((m) => onProgress(String(m)));
    return core.invoke(cmd, { ...args, onProgress: channel }).finally(() => channel.close());
  },
  notify: (n) => Logger.info('ModelStore', `${n.title}: ${n.content}`),
  systemNotify: async (title, body) => {
    try {
      let granted = (await invoke('plugin:notification|is_permission_granted' as never, {} as never)) === true;
      if (!granted) granted = (await invoke('plugin:notification|request_permission' as never, {} as never)) === 'granted';
      if (granted) await invoke('plugin:notification|notify' as never, { options: { title, body } } as never);
    } catch (e) {
      Logger.warn('ModelStore', '系统通知失败:', e);
    }
  },
  initKnowledge: async () => {},
  label: () => currentLabel(),
  postGateway: async () => {
    throw new Error('本地网关不可用');
  },
  toast: { success: (t) => useSleekToast().success(t), error: (t) => useSleekToast().error(t) },
  saveNow: async () => false,
  saveLater: () => {},
  pushCloud: async () => true,
  pushCloudLater: () => {},
  accessToken: async () => null,
  cloudGet: noCloud,
  cloudPost: noCloud,
  relayBase: () => 'https://api.orbitane.invalid/api/ai-proxy',
  refreshUser: async () => {},
  dataRoot: () => null,
  shared: () => (typeof localStorage === 'undefined' ? null : localStorage),
  now: () => Date.now(),
});

export interface ModelStoreTimings {
  probeAttempts: number;
  probeGapMs: number;
  settleMs: number;
  statusClearMs: number;
  engineProbes: number;
  engineProbeGapMs: number;
  engineStatusRecheckMs: number;
  idleStopMs: number;
  syncMinGapMs: number;
  officialMaxAgeMs: number;
  // An engine program smaller than this counts as not installed (a broken download).
  minEngineExeBytes: number;
  // How long a finished download's mark stays (model already there, downloaded).
  downloadMarkClearMs: number;
  downloadDoneClearMs: number;
}

// Waits and counts of the store; tests give shorter ones.
export const MODEL_STORE_TIMINGS: Readonly<ModelStoreTimings> = Object.freeze({
  probeAttempts: 3,
  probeGapMs: 800,
  settleMs: 300,
  statusClearMs: 3000,
  engineProbes: 30,
  engineProbeGapMs: 1000,
  engineStatusRecheckMs: 3000,
  idleStopMs: 600_000,
  syncMinGapMs: 5000,
  officialMaxAgeMs: 1_800_000,
  minEngineExeBytes: 1_048_576,
  downloadMarkClearMs: 1000,
  downloadDoneClearMs: 1500,
});
