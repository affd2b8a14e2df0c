// The flow editor page: the user's data space, the flow stores, the hooks of a task window and
// the hand-over of the flow to the workbench.
import { orbitane } from '../api/global';
import { invoke } from '../pages/runtime/bridge';
import { resolveDisplayPath } from '../storage/profiles/display_path';
import { joinPath } from '../storage/profiles/files';
import { createPageApp } from '../pages/runtime/app';
import { currentLabel } from '../pages/runtime/bridge';
import { clearEditingCache, closeCurrentWindow, suppressContextMenu } from '../pages/runtime/window';
import { useSleekToast } from '../pages/widgets/toast';
import FlowEditorApp from '../windows/flow-editor/FlowEditorApp.vue';
import { FLOW_EDITOR_SERVICES, type FlowEditorServices } from '../windows/flow-editor/context';
import { RESOURCE_PANEL_SERVICES, type PanelKnowledge } from '../windows/flow-editor/resources/context';
import { flowStores, pageSettings, pageWindowManager, taskPageHooks, useModelStore, userServices } from './services';
import { flowRunServices } from './flow_page';
import { resourcePanelServices } from './resource_panel';
import type { pageSkillServices } from './flow_services';
import type { PageKnowledge } from './knowledge';
import { openDesigner } from './designers';
import { jsonUtils } from '../ai/json_utils';
import { isPlainObject } from '../flow/record';
import { isLocalRuntimeProvider } from '../ai/providers/record';
import { Logger } from '../pages/runtime/logger';

suppressContextMenu();
clearEditingCache();
const settings = pageSettings();
const { space } = userServices({ settings });
// The embedding service of the knowledge bases, prepared from this window when a node needs it.
let kbService: Promise<import('../ai/knowledge/global_service').KnowledgeBaseService> | null = null;
const kbServiceOf = () =>
  (kbService ??= Promise.all([import('../ai/knowledge/global_service'), import('../storage/profiles/files')]).then(
    ([{ KnowledgeBaseService }, { shellFiles }]) => new KnowledgeBaseService({ invoke: (cmd, args) => invoke(cmd as never, args as never), appDataDir: () => shellFiles.appDataDir(), log: Logger }),
  ));
const stores = flowStores(settings, {
  kb: {
    service: {
      init: async () => (await kbServiceOf()).init(),
      loadModel: async (name) => (await kbServiceOf()).loadModel(name),
      getStatus: async () => (await kbServiceOf()).getStatus(),
      setMirror: async (url) => (await kbServiceOf()).setMirror(url),
    },
    // This window holds no account client: the model comes from its default source.
    components: () => Promise.reject(new Error('账户服务在此窗口不可用')),
    createBase: async (name, description, paths) => (await knowledge()).bases.createKnowledgeBase({ name, description, type: 'local', files: paths }),
  },
});
const { useFlowStore, useWorkflowStore } = stores;
const { persistence, useExecutionStore } = flowRunServices(settings, useFlowStore);
const windows = pageWindowManager();
let skills: ReturnType<typeof pageSkillServices> | null = null;

const plugin = <K extends 'dialog' | 'opener' | 'fs'>(name: K) => {
  const p = orbitane()[name];
  if (!p) throw new Error(`the ${name} plug-in is not installed in this page`);
  return p as NonNullable<ReturnType<typeof orbitane>[K]>;
};

// The knowledge client brings the document readers: made with the first node run or the first
// knowledge-base action of the resource panel, once for both.
let knowledgeMade: Promise<PageKnowledge> | null = null;
const knowledge = () => (knowledgeMade ??= import('./knowledge').then((m) => m.pageKnowledge(settings, stores)));
const panelKnowledge: PanelKnowledge = {
  prepare: async () => (await knowledge()).panel.prepare(),
  create: async (info, onProgress, onDone) => (await knowledge()).panel.create(info, onProgress, onDone),
  update: async (id, info, onProgress, onDone) => (await knowledge()).panel.update(id, info, onProgress, onDone),
  testRemote: async (url, key) => (await knowledge()).panel.testRemote(url, key),
  remoteKey: async (id) => (await knowledge()).panel.remoteKey(id),
  recordTest: async (id, result) => (await knowledge()).panel.recordTest(id, result),
  remove: async (id) => (await knowledge()).panel.remove(id),
};

const services: FlowEditorServices = {
  workflow: () => useWorkflowStore(),
  flows: () => useFlowStore(),
  models: () => useModelStore(),
  userDataPath: () => settings.useSettingsStore().userDataPath,
  uuid: () => crypto.randomUUID(),
  openWorkbench: (flowId) => windows.open('workbench', { id: flowId, autoRun: false, showHistory: false }),
  async handOver(target) {
    windows.suppressMainRestoreOnce(currentLabel(), 8000);
    return windows.waitForWindowVisible(target, 6000);
  },
  closeWindow: () => closeCurrentWindow(),
  toast: (m, kind, ms) => (kind === 'error' ? useSleekToast().error(m, ms) : useSleekToast().success(m, ms)),
  async runNode(node, flowId) {
    // The engine and the skills load with the first node run.
    const { pageFlowEngine, pageSkillServices } = await import('./flow_services');
    const engine = pageFlowEngine({ settings, records: useExecutionStore(), persistence, flows: useFlowStore(), workflow: useWorkflowStore(), skills: (skills ??= pageSkillServices(settings, undefined, { useFlowStore, useWorkflowStore })), knowledge: (await knowledge()).flow });
    return engine.executeSingleNode(node, flowId);
  },
  async streamChat(prompt, onChunk) {
    const { aiService } = await import('./ai_service');
    return aiService.chatCompletionStream({ messages: [{ role: 'user', content: prompt }] }, onChunk);
  },
  confirm: (message, title, ok, cancel) => plugin('dialog').ask(message, { title, kind: 'warning', okLabel: ok, cancelLabel: cancel }),
  message: (text, title) => plugin('dialog').message(text, { title }),
  openPath: (path) => plugin('opener').openPath(path),
  openUrl: (url) => plugin('opener').openUrl(url),
  // A flow's icon is kept relative to the user's folder; other files by their whole path.
  fileUrl: (path) => resolveDisplayPath(path, settings.useSettingsStore().userDataPath),
  resolveShortcut: async (path) => String(await invoke('resolve_file_path', { path })),
  async fileSize(path) {
    const st = (await plugin('fs').stat(path)) as { size?: number } | null;
    return Number(st?.size ?? 0) || 0;
  },
  imageHosts: () => [],
  async indexFiles(name, description, paths) {
    const id = await (await knowledge()).bases.createKnowledgeBase({ name, description, type: 'local', files: paths, hidden: true });
    return { id, name };
  },
  generation: {
    async chat(messages, options) {
      const { aiService } = await import('./ai_service');
      return String((await aiService.chatCompletion({ messages, temperature: options.temperature })).choices?.[0]?.message?.content ?? '');
    },
    // The skills load with the first generation: the prompt lists what the registry holds.
    async skills() {
      const [{ pageSkillServices }, { GROUP_LABELS }] = await Promise.all([import('./flow_services'), import('../skills/registry')]);
      skills ??= pageSkillServices(settings, undefined, { useFlowStore, useWorkflowStore });
      return skills.registry.getAll().map((d) => ({ name: d.name, description: d.description, category: GROUP_LABELS[d.name.split('.')[0] ?? ''], safetyLevel: d.safetyLevel }));
    },
    localProvider() {
      const m = useModelStore();
      return isLocalRuntimeProvider(m.activeProviderId, m.activeProvider);
    },
  },
  skillUpload: {
    async pick() {
      const picked = await invoke('plugin:dialog|open', { options: { title: '选择 Skill 包', multiple: false, filters: [{ name: 'Standard Skill Package', extensions: ['zip', 'md'] }] } });
      return typeof picked === 'string' ? picked : Array.isArray(picked) && typeof picked[0] === 'string' ? picked[0] : null;
    },
    async size(path) {
      const st = (await plugin('fs').stat(path)) as { size?: number } | null;
      return typeof st?.size === 'number' ? st.size : null;
    },
    readBytes: async (path) => new Uint8Array(await plugin('fs').readFile(path)),
    readText: (path) => plugin('fs').readTextFile(path),
    async chat(messages) {
      const { aiService } = await import('./ai_service');
      return String((await aiService.chatCompletion({ messages })).choices?.[0]?.message?.content ?? '');
    },
    toast: (m, kind) => (kind === 'error' ? useSleekToast().error(m) : useSleekToast().success(m)),
    // Package files live in the user's skills folder, one folder per asset.
    async writeFile(assetId, name, bytes) {
      const root = settings.useSettingsStore().userDataPath;
      if (!root) throw new Error('用户数据目录尚未就绪');
      const dir = joinPath(root, 'skills', 'imported', assetId);
      await plugin('fs').mkdir(dir, { recursive: true });
      const path = joinPath(dir, name);
      await plugin('fs').writeFile(path, bytes);
      return path;
    },
  },
};

const app = createPageApp(FlowEditorApp, {}, {
  hooks: taskPageHooks('flow-editor.html', space),
});
app.provide(FLOW_EDITOR_SERVICES, services);
// The designers answer with their document's text; anything but an object counts as cancelled.
const designed = (text: string | null) => {
  const v = text === null ? null : jsonUtils.parse<unknown>(text, null);
  return isPlainObject(v) ? v : null;
};
app.provide(
  RESOURCE_PANEL_SERVICES,
  resourcePanelServices(settings, stores, {
    knowledge: panelKnowledge,
    interactionDesigner: { design: async (init) => designed(await openDesigner(windows, 'hmi-designer', init ? JSON.stringify(init, null, 2) : '')) },
    scriptDesigner: { review: async (s) => designed(await openDesigner(windows, 'script-designer', JSON.stringify({ name: s.name, description: s.description, code: s.code }))) },
  }),
);
app.mount('#app');
