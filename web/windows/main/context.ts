// What the main window's views reach, handed in by the page's entry.
import type { AiService } from '../../ai/service/ai_service';
import type { ModelStore } from '../../ai/store/model_store';
import type { FlowEntry } from '../../flow/record';
import type { ListedFlow, SyncState } from './flow_list';
import type { HomeContent } from './home';
import type { NotificationCentre } from './notifications';
import type { PanelState } from './panel';
import type { QuickRuns } from './quick_run';
import type { SettingsPanelServices } from './settings/context';

export interface MainUser {
  nickname: string;
  avatar?: string | null;
}

// The cloud side of the list: each flow's sync state and the cloud-only ghosts, and the pull of
// one flow to this device. `available` is false in a build without cloud sync.
export interface MainCloud {
  available: boolean;
  states: Readonly<Record<string, SyncState | undefined>>;
  ghosts: readonly ListedFlow[];
  pull(flowId: string): Promise<void>;
}

// What the model manager and the API test panel reach: the page's model store, its AI service
// (loaded on first use), the backend's commands, the account service's base components, and
// where more open models are found.
export interface MainModels {
  store(): ModelStore;
  ai(): Promise<AiService>;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  baseComponents(): Promise<unknown>;
  modelScopeUrl(): string;
}

export interface MainServices {
  models: MainModels;
  signedIn(): boolean;
  user(): MainUser | null;
  flows(): { flows: FlowEntry[]; inUseCategories: string[]; lastUpdateTimestamp: number; loadFlows(): Promise<void> };
  userDataPath(): string | null;
  runs: QuickRuns;
  cloud: MainCloud;
  panel: PanelState;
  notifications: NotificationCentre;
  settings: SettingsPanelServices;
  // Whether an AI provider is active (the menu marks the runtime settings otherwise).
  providerActive(): boolean;
  newFlow(): Promise<void>;
  openWorkbench(flowId: string, options?: { showHistory?: boolean }): Promise<void>;
  openAssistant(): Promise<void>;
  openVoiceChat(): Promise<void>;
  // A re-pick keeps the popup's conversation.
  pointerPick(repick?: boolean): Promise<void>;
  signIn(): Promise<void>;
  signOut(): Promise<void>;
  openUrl(url: string): Promise<void>;
  // The account site ("https://host") for the account pages, when known.
  accountSite(): Promise<string | null>;
  marketUrl(appId?: string): string;
  communityUrl(): string;
  helpUrl(): string;
  homeConfig(): Promise<HomeContent | null>;
  // The close button: closed or to the tray, as the setting says.
  closeWindow(): Promise<void>;
  minimise(): Promise<void>;
  // The local permission for dangerous skills when nobody watches the run.
  unattended: { allowed(flowId: string): boolean; set(flowId: string, allowed: boolean): void };
  toast(text: string, kind?: 'success' | 'error', ms?: number): void;
}
