// The engines of the main window's quick runs, loaded when the first quick run starts: each run
// gets its own engine and an isolated run record; the questions of every run go to the
// interaction popup.
import type { WindowManager } from '../shell/windows';
import { Logger } from '../pages/runtime/logger';
import { useDBStore } from '../storage/db/connection';
import type { Settings } from '../storage/settings/settings';
import { IsolatedSession } from '../windows/main/isolated_session';
import { forwardingInteractionBroker } from './interaction';
import { flowRunServices } from './flow_page';
import { pageFlowEngine, pageSkillServices } from './flow_services';
import type { flowStores } from './services';

export interface QuickRunParts {
  wm: WindowManager;
  settings: Settings;
  stores: ReturnType<typeof flowStores>;
  dangerousAllowed(flowId: string): boolean;
}

// The main page's skills, made once: by the start-up or by the first quick run.
let pageParts: Omit<QuickRunParts, 'dangerousAllowed'> | null = null;
let skills: ReturnType<typeof pageSkillServices> | null = null;
let shared: { broker: ReturnType<typeof forwardingInteractionBroker>; persistence: ReturnType<typeof flowRunServices>['persistence'] } | null = null;

export function setQuickRunParts(parts: Omit<QuickRunParts, 'dangerousAllowed'>): void {
  pageParts = parts;
}

function pageSkills(): ReturnType<typeof pageSkillServices> {
  if (!pageParts) throw new Error('the main page has not handed in its services');
  return (skills ??= pageSkillServices(pageParts.settings, undefined, pageParts.stores));
}

export function ensureSkills(source?: string): void {
  pageSkills().ensureSkillsInitialized(source);
}

export function quickRunEngine(parts: QuickRunParts, _flowId: string) {
  pageParts ??= parts;
  shared ??= {
    broker: forwardingInteractionBroker(parts.wm),
    persistence: flowRunServices(parts.settings, parts.stores.useFlowStore).persistence,
  };
  const { broker, persistence } = shared;
  const skills = pageSkills();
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
