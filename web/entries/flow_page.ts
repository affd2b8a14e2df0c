// What a page that runs flows has from its start: the run record and the node outputs kept as
// files. The engine, the skills and the document readers are megabytes of script; they stay in
// flow_services, which a page loads when a run or an export first needs it.
import { createExecutionStore } from '../flow/execution_store';
import { NodePersistence } from '../flow/node_persistence';
import { invoke } from '../pages/runtime/bridge';
import { useDBStore } from '../storage/db/connection';
import type { Settings } from '../storage/settings/settings';
import { sdkTexts } from '../shell/applet/sdk_texts';
import { flowFiles, type flowStores } from './services';

// What a run of this page keeps: node outputs as files of the run folder and the run record.
export function flowRunServices(settings: Settings, useFlowStore: ReturnType<typeof flowStores>['useFlowStore']) {
  const persistence = new NodePersistence({
    userDataPath: () => settings.useSettingsStore().userDataPath,
    files: flowFiles,
    download: async (url, targetPath, id) => void (await invoke('fs_download_file', { id, url, targetPath, mediaOnly: true })),
    flow: (id) => useFlowStore().flows.find((f) => f.id === id),
    fetchNodeRecords: (flowId, nodeId) => useFlowStore().fetchNodeRecords(flowId, nodeId),
    saveAsset: (a) => useFlowStore().saveAsset(a),
    sdkScripts: async () => sdkTexts,
  });
  const useExecutionStore = createExecutionStore({ db: () => useDBStore().db });
  return { persistence, useExecutionStore };
}
