// The engines of the main window's quick runs, loaded when the first quick run starts: each run
// gets its own engine and an isolated run record; the questions of every run go to the
// interaction popup.
import type { WindowManager } from '../shell/windows';
import { Logger } from '../pages/runtime/logger';
import { useDBStore } from '../storage/db/connection';
import type { Settings } from '../storage/settings/settings';
import { IsolatedSession } from '../windows/main/isolated_session';
import { forwardingInteractionBroker } from './interaction';
import { flowRunServices, pageFlowEngine, pageSkillServices } from './flow_services';
import type { flowStores } from './services';

export interface QuickRunParts {
  wm: WindowManager;
  settings: Settings;
  stores: ReturnType<typeof flowStores>;
  dangerousAllowed(flowId: string): boolean;
}

let shared: { broker: ReturnType<typeof forwardingInteractionBroker>; skills: ReturnType<typeof pageSkillServices>; persistence: ReturnType<typeof flowRunServices>['persistence'] } | null = null;

export function quickRunEngine(parts: QuickRunParts, _flowId: string) {
  shared ??= {
    broker: forwardingInteractionBroker(parts.wm),
    skills: pageSkillServices(parts.settings, undefined, parts.stores),
    persistence: flowRunServices(parts.settings, parts.stores.useFlowStore).persistence,
  };
  const { broker, skills, persistence } = shared;
  const records = new IsolatedSession({ db: () => useDBStore().db, uuid: () => globalThis.crypto.randomUUID(), now: () => Date.now(), warn: (m, e) => Logger.warn('IsolatedSession', m, e) });
  const engine = pageFlowEngine({
    settings: parts.settings,
    records,
    persistence,
    flows: parts.stores.useFlowStore(),
    skills,
    broker: broker(),
    dangerousAllowed: parts.dangerousAllowed,
  });
  return {
    engine,
    popup: { enable: () => broker().enablePopupMode(), disable: () => broker().disablePopupMode() },
  };
}
