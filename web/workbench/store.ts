// The workbench window's view state ("workspace-workbench"): which flow and run it shows, the
// selected node (none: the flow overview), the centre's modes and the right rail.
import { defineStore } from 'pinia';
import { reactive, toRefs } from 'vue';

export type WorkbenchMode = 'share' | 'executionPlan' | 'reminder';
export type StageTab = 'preview' | 'config' | 'raw';

export const useWorkbenchStore = defineStore('workspace-workbench', () => {
  const state = reactive({
    activeExecutionId: null as string | null,
    activeFlowId: null as string | null,
    selectedNodeId: null as string | null,
    isShareMode: false,
    isExecutionPlanMode: false,
    isReminderMode: false,
    isRightPanelExpanded: false,
    currentTab: 'preview' as StageTab,
    rightPanelTab: 'logs' as 'logs' | 'config',
    windowWidth: 1280,
    windowHeight: 800,
    autoRunPending: false,
    showHistoryPending: false,
  });

  function clearModes(): void {
    state.isShareMode = false;
    state.isExecutionPlanMode = false;
    state.isReminderMode = false;
  }

  function initWorkbench(flowId: string, executionId: string | null = null): void {
    state.activeFlowId = flowId;
    state.activeExecutionId = executionId;
    state.selectedNodeId = null;
    clearModes();
    state.currentTab = 'preview';
  }

  function selectNode(nodeId: string | number | null): void {
    state.selectedNodeId = nodeId === null ? null : String(nodeId);
    clearModes();
  }

  function toggleRightPanel(): void {
    state.isRightPanelExpanded = !state.isRightPanelExpanded;
  }

  function activateMode(mode: WorkbenchMode): void {
    state.selectedNodeId = null;
    clearModes();
    if (mode === 'share') state.isShareMode = true;
    else if (mode === 'executionPlan') state.isExecutionPlanMode = true;
    else state.isReminderMode = true;
  }

  return { ...toRefs(state), initWorkbench, selectNode, toggleRightPanel, activateMode };
});

export type WorkbenchStore = ReturnType<typeof useWorkbenchStore>;
