// The main window's side panel: which view it shows and whether it is open. The window is 760 px
// wide with the panel and 340 px without (549 px high either way).
import { reactive } from 'vue';

export const SIDE_VIEWS = [
  'default',
  'model-management',
  'settings',
  'notification',
  'import-flow',
  'execution-plan',
  'reminder-config',
  'share',
  'workbench-test',
  'ai-api-test',
  'resource-repo',
  'node-config',
  'workflow-config',
] as const;
export type SideView = (typeof SIDE_VIEWS)[number];

export const WINDOW_HEIGHT = 549;
export const COLUMN_WIDTH = 340;
export const OPEN_WIDTH = 760;

export const isSideView = (v: string): v is SideView => (SIDE_VIEWS as readonly string[]).includes(v);

export function createPanelState(resize: (width: number, height: number) => void) {
  const state = reactive({ view: 'default' as SideView, open: true, tab: '' });
  const fit = () => resize(state.open ? OPEN_WIDTH : COLUMN_WIDTH, WINDOW_HEIGHT);
  return {
    state,
    // Any view but home opens the panel; `tab` picks a tab inside the view (the store tab).
    setView(view: SideView, tab = '') {
      state.view = view;
      state.tab = tab;
      if (view !== 'default' && !state.open) {
        state.open = true;
        fit();
      }
    },
    home() {
      state.view = 'default';
      state.tab = '';
    },
    open() {
      if (state.open) return;
      state.open = true;
      fit();
    },
    close() {
      if (!state.open) return;
      state.open = false;
      fit();
    },
    toggle() {
      state.open = !state.open;
      fit();
    },
    fit,
  };
}

export type PanelState = ReturnType<typeof createPanelState>;
