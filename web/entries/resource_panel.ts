// The flow editor's resource panel over the page's flow stores, the shell's files and dialogs.
import { orbitane } from '../api/global';
import { ResourceRepository, type ResourceFs } from '../flow/resources/repository';
import type { DropEvent, ResourcePanelServices } from '../windows/flow-editor/resources/context';
import { invoke, listen } from '../pages/runtime/bridge';
import { useSleekToast } from '../pages/widgets/toast';
import type { Settings } from '../storage/settings/settings';
import { shellFs, type flowStores } from './services';

// Files, folders and drops are named by the desktop shell in this window event.
export const DRAG_DROP_EVENT = 'orbitane://drag-drop';

const resourceFs: ResourceFs = {
  stat: async (p) => (await shellFs().stat(p)) as Awaited<ReturnType<ResourceFs['stat']>>,
  readDir: async (p) => (await shellFs().readDir(p)) as Awaited<ReturnType<ResourceFs['readDir']>>,
  readFile: (p) => shellFs().readFile(p),
  readTextFile: (p) => shellFs().readTextFile(p),
  writeFile: (p, d) => shellFs().writeFile(p, d),
  mkdir: (p) => shellFs().mkdir(p, { recursive: true }),
  removeTree: (p) => shellFs().remove(p, { recursive: true }),
};

// The resource panel of this page over its flow stores, the shell's files and dialogs.
export function resourcePanelServices(settings: Settings, stores: ReturnType<typeof flowStores>, parts: Partial<Pick<ResourcePanelServices, 'knowledge' | 'scriptDesigner' | 'interactionDesigner'>> = {}): ResourcePanelServices {
  const { useFlowStore, useWorkflowStore } = stores;
  const toast = useSleekToast();
  const dialog = () => orbitane().dialog;
  const userDataPath = () => settings.useSettingsStore().userDataPath;
  const repository = new ResourceRepository({
    store: () => useFlowStore(),
    flow: () => {
      const wf = useWorkflowStore();
      return {
        activeFlowId: wf.activeFlowId,
        name: wf.name,
        isSaved: () => useFlowStore().flows.some((f) => f.id === wf.activeFlowId),
        save: () => wf.saveFlowToDb({ strict: true }),
        notifyResourceImport: (type, details) => wf.notifyResourceImport(type, details),
      };
    },
    fs: resourceFs,
    resolvePath: async (path) => String(await invoke('resolve_file_path', { path })),
    ask: async (message, title, okLabel, cancelLabel) => !!(await dialog()?.ask(message, { title, okLabel, cancelLabel, kind: 'warning' })),
    message: async (text, title) => void (await dialog()?.message(text, { title })),
    toast: (m, kind) => (kind === 'error' ? toast.error(m) : toast.success(m)),
    userDataPath,
    knowledge: parts.knowledge ? { deleteBase: (r) => parts.knowledge!.remove(r.id) } : null,
  });
  return {
    workflow: () => useWorkflowStore(),
    flows: () => useFlowStore(),
    repository,
    // The skill reader brings the zip and YAML code: loaded with the first import.
    importSkill: async (flowId, path) => (await import('../flow/resources/skill_import')).importSkillFile({ store: () => useFlowStore(), repository, fs: resourceFs, userDataPath }, flowId, path),
    async pickFiles({ title, multiple, extensions }) {
      const picked = await invoke('plugin:dialog|open', { options: { title, multiple, filters: extensions ? [{ name: title, extensions }] : undefined } });
      return picked === null || picked === undefined ? [] : Array.isArray(picked) ? picked : [picked];
    },
    userDataPath,
    toast: (m, kind, ms) => (kind === 'error' ? toast.error(m, ms) : toast.success(m, ms)),
    confirm: async (message, title) => !!(await dialog()?.ask(message, { title, kind: 'warning' })),
    onDragDrop: (handler) => listen<DropEvent>(DRAG_DROP_EVENT, (e) => handler(e.payload as DropEvent)),
    ...parts,
  };
}
