// The services of a page, made once by its entry over the program's shell and handed to what uses
// them: the window manager, the settings, the user's data space with its settings sync and the
// model store.
import { createAIService, defaultAiServiceDeps, defaultModelStoreDeps, defineModelStore, modelProviderHost } from '../ai';
import { getModelType } from '../ai/service/ai_service';
import { createUserSettingsSync, type AccountSettingsApi, type UserSettingsSync } from '../cloud/user_settings_sync';
import { createUserSpace, type UserSpace, type UserSpaceDeps } from '../cloud/user_space';
import { orbitane } from '../api/global';
import { AssetLoader as FlowAssetLoader, documentText, latestFlowKbId, type FlowKnowledge, type StoredAsset } from '../flow/assets';
import { createExecutionStore } from '../flow/execution_store';
import { AiHandler, KnowledgeBaseService, nodeFiles, type AiNodeInput, type IntentEngine } from '../flow/ai_node';
import { FlowOrchestrator, standardHandlers, type AssetLoader, type FlowNotice, type FlowSource, type HandlerRunners, type InteractionBroker, type NodePersister, type RunRecords } from '../flow/engine';
import { createFlowListStore } from '../flow/list_store';
import { parseMeta } from '../flow/record';
import { importSkillFile, ResourceRepository, type ResourceFs } from '../flow/resources';
import type { DropEvent, ResourcePanelServices } from '../windows/flow-editor/resources/context';
import { getFlowAssets, getNodeAssets } from '../storage/db/repositories';
import { NodePersistence } from '../flow/node_persistence';
import { createWorkflowStore, type CloudSwitch } from '../flow/workflow_store';
import { currentLabel, emit, invoke, listen } from '../pages/runtime/bridge';
import { initChildDeps } from '../pages/runtime/child_deps';
import { announcePrewarmReady, queryParams, showCurrentWindow, signalAppReady, type PageHooks } from '../pages/runtime/window';
import { userChildDeps } from './child_deps';
import { useSleekToast } from '../pages/widgets/toast';
import { useDBStore } from '../storage/db/connection';
import { Logger } from '../pages/runtime/logger';
import { realClock, shellPageEvents, shellWindowHost, WindowManager } from '../shell/windows';
import { createSkillServices, type SkillServices } from '../skills';
import type { ChatModel } from '../skills/interop';
import type { AiSkillDeps } from '../skills/families/ai';
import { pageExportHost } from '../flow/export';
import { plannerModel } from '../skills/planner';
import type { FlowResources } from '../skills/families/parse';
import { createGateway, type Gateway } from '../storage/settings/gateway';
import { memoryNotificationHost } from '../storage/settings/hosts';
import { createSettings, type Settings } from '../storage/settings/settings';
import { shellSecrets } from '../storage/credentials';
import { shellFiles } from '../storage/profiles/files';
import { sdkTexts } from '../shell/applet/sdk_texts';
import { miniAppTemplate } from '../shell/applet/templates';
import { AppletOpener } from '../shell/applet/open';
import { convertFileSrc } from '../storage/profiles/display_path';
import type { MiniAppSdk } from '../flow/ai_node/types';

// The manager of the windows as this page sees them.
export function pageWindowManager(): WindowManager {
  return new WindowManager({
    label: currentLabel(),
    host: shellWindowHost(),
    events: shellPageEvents(),
    clock: realClock,
    storage: globalThis.localStorage,
    log: Logger,
  });
}

// The model store of this page. Its gateway, saves and data root are those of the page's settings
// and its cloud pushes those of the settings sync, once the page has made them (`pageSettings`,
// `userServices`); before, there is no gateway and nothing is saved or pushed. The page's AI
// service reads the providers from it.
const linked: { settings?: Settings; sync?: UserSettingsSync } = {};
const unlinked = defaultModelStoreDeps();
export const useModelStore = defineModelStore({
  postGateway: (path, body) => (linked.settings ? linked.settings.gateway.post(path, body) : unlinked.postGateway(path, body)),
  saveNow: () => (linked.settings ? linked.settings.user.saveUserSettings() : unlinked.saveNow()),
  saveLater: () => (linked.settings ? linked.settings.user.debouncedSaveUserSettings() : unlinked.saveLater()),
  dataRoot: () => (linked.settings ? linked.settings.useSettingsStore().dataRootPath : unlinked.dataRoot()),
  pushCloud: () => (linked.sync ? linked.sync.push({ maxRetries: 2 }) : unlinked.pushCloud()),
  pushCloudLater: () => (linked.sync ? linked.sync.debouncedPush() : unlinked.pushCloudLater()),
});
// The AI service of this page, over its model store.
export const aiService = createAIService({ ...defaultAiServiceDeps(), store: () => useModelStore() });

// The settings of this page over the program's files, credential store and local storage, and
// its gateway (`gateway`: a test's own). The providers they load and save are the model store's
// (the store is the page's, so it is looked up when used); the notification list is held in
// memory. The model store saves and pushes to the gateway through them.
export function pageSettings(parts: { gateway?: Gateway } = {}): Settings {
  const gateway = parts.gateway ?? createGateway();
  const settings = createSettings({
    files: shellFiles,
    secrets: shellSecrets,
    storage: () => (typeof localStorage === 'undefined' ? null : localStorage),
    gateway,
    models: modelProviderHost(() => useModelStore()),
    notifications: memoryNotificationHost(),
  });
  linked.settings = settings;
  return settings;
}

export interface UserServices {
  sync: UserSettingsSync;
  space: UserSpace;
}

// The account client and the flow list hand in their parts as they land.
export function userServices(parts: Omit<UserSpaceDeps, 'sync' | 'settings'> & { settings: Settings; accountSettings?: AccountSettingsApi | null }): UserServices {
  const { accountSettings, settings, ...rest } = parts;
  const sync = createUserSettingsSync({ account: accountSettings ?? null, settings: settings.user });
  linked.sync = sync;
  const space = createUserSpace({ providers: { sync: () => useModelStore().syncProviders() }, ...rest, settings: settings.user, sync });
  space.registerUserScopedReset('model-store', () => useModelStore().resetForUserSwitch());
  return { sync, space };
}

// The hooks of a task window's page (workbench, flow editor): the user's data space and the
// model store start with it, and it shows itself after two frames.
export function taskPageHooks(file: string, space: UserSpace): PageHooks {
  return {
    label: currentLabel(),
    query: queryParams(),
    async init() {
      await initChildDeps(userChildDeps(space)).catch((e) => console.error(`[${file}] 初始化失败:`, e));
      await useModelStore().start().catch((e: unknown) => console.warn(`[${file}] 模型加载失败:`, e));
    },
    async showWindow() {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await showCurrentWindow().catch((e) => console.error(`[${file}] 自显示失败:`, e));
    },
    markReady: signalAppReady,
    announcePrewarm: announcePrewarmReady,
    listen: (event: string, handler: (e: { payload: unknown }) => void) => listen(event as never, handler as never),
  };
}

// The model that writes browser scripts: the page's AI service.
const serviceModel: ChatModel = { chat: (messages) => aiService.chat(messages) };

// The skills of this page: its registry, gateway, approvals through the system dialog, and the
// interop services over the program's commands.
// Captures made for a flow become its resources through `stores` when given.
export function pageSkillServices(settings: Settings, model: ChatModel = serviceModel, stores?: ReturnType<typeof flowStores>): SkillServices {
  const flowAssets = stores && {
    flows: () => stores.useFlowStore().flows,
    saveAsset: (a: Parameters<ReturnType<typeof stores.useFlowStore>['saveAsset']>[0]) => stores.useFlowStore().saveAsset(a),
    resourcesImported: () => stores.useWorkflowStore().notifyResourceImport(),
  };
  const resources: FlowResources | undefined = stores && {
    activeFlowId: () => stores.useWorkflowStore().activeFlowId,
    currentNodeId: () => {
      const w = stores.useWorkflowStore();
      const id = w.currentStep > 0 ? w.nodes[w.currentStep - 1]?.id : undefined;
      return id == null ? null : String(id);
    },
    assets: (flowId) => stores.useFlowStore().assets.filter((a) => a.flow_id === flowId),
    saveAsset: (a) => stores.useFlowStore().saveAsset(a),
    imported: () => stores.useWorkflowStore().notifyResourceImport('import'),
    stat: async (p) => (await shellFs().stat(p)) as { isDirectory?: boolean; size?: number } | null,
    readDir: async (p) => (await shellFs().readDir(p)) as { name: string; isDirectory?: boolean }[],
    uuid: () => globalThis.crypto.randomUUID(),
    now: () => new Date(),
  };
  return createSkillServices({ invoke, listen, log: Logger, clock: realClock, model, Worker: globalThis.Worker, planner: plannerModel(aiService), files: documentFiles, flowAssets, content: skillContent(settings), documents: { exportHost: pageExportHost(), template: miniAppTemplate, sdk: miniAppSdk }, resources });
}

// What the AI skills reach: the AI service, the global knowledge base and, only when the user
// turned it on, the public text-to-image service.
function skillContent(settings: Settings): AiSkillDeps {
  return {
    ai: { chat: (messages, model) => aiService.chat(messages, model || undefined), generateImage: (prompt, o) => aiService.generateImage(prompt, { model: o?.model || undefined }) },
    knowledge: globalKnowledge(),
    publicImage: () => {
      const s = settings.useSettingsStore();
      return s.publicImageFallback && s.publicImageBaseUrl ? { baseUrl: s.publicImageBaseUrl, model: s.publicImageModel } : null;
    },
  };
}

const globalKnowledge = () => new KnowledgeBaseService({ invoke: (cmd, args) => invoke(cmd as never, args as never), appDataDir: () => shellFiles.appDataDir(), log: Logger });

// The temporary folder's number in the path plug-in.
const TEMP_DIR = 12;

// What the document readers of the skills read and write through.
export const documentFiles = {
  readFile: (p: string) => shellFs().readFile(p),
  writeFile: (p: string, d: Uint8Array) => shellFs().writeFile(p, d),
  remove: (p: string) => shellFs().remove(p),
  tempDir: () => invoke('plugin:path|resolve_directory', { directory: TEMP_DIR }),
};

function shellFs() {
  const p = orbitane().fs;
  if (!p) throw new Error('the file-system plug-in is not installed in this page');
  return p;
}

// The files the flow stores and a run's outputs are kept in.
const flowFiles = {
  exists: (p: string) => shellFs().exists(p),
  mkdir: (p: string) => shellFs().mkdir(p, { recursive: true }),
  remove: (p: string) => shellFs().remove(p),
  readFile: (p: string) => shellFs().readFile(p),
  writeFile: (p: string, d: Uint8Array) => shellFs().writeFile(p, d),
  readTextFile: (p: string) => shellFs().readTextFile(p),
  writeTextFile: (p: string, t: string) => shellFs().writeTextFile(p, t),
  copyFile: (a: string, b: string) => shellFs().copyFile(a, b),
};

// Opens mini-apps in windows of their own over the shell's files, the package commands and the
// settings' data folder; `signedIn` says whether a user is signed in (null: unknown).
export function pageAppletOpener(settings: Settings, signedIn: () => boolean | null): AppletOpener {
  const toast = useSleekToast();
  return new AppletOpener({
    files: {
      readTextFile: (p) => shellFs().readTextFile(p),
      writeTextFile: (p, t) => shellFs().writeTextFile(p, t),
      exists: (p) => shellFs().exists(p),
      remove: (p) => shellFs().remove(p),
      mkdir: (p) => shellFs().mkdir(p, { recursive: true }),
    },
    unpack: async (path, customRoot) => String(await invoke('unpack_kite_app', { path, customRoot })),
    tempDir: async () => String(await invoke('plugin:path|resolve_directory', { directory: 12 })),
    dataRoot: () => settings.useSettingsStore().userDataPath ?? null,
    signedIn,
    toastError: (text, ms) => toast.error(text, ms),
    createWindow: async (label, spec) => void (await invoke('plugin:webview|create_webview_window', { options: { label, ...spec } })),
    onDestroyed: (label, then) => {
      const stop = shellWindowHost().onDestroyed((gone) => {
        if (gone !== label) return;
        then();
        void stop.then((f) => f());
      });
    },
    assetUrl: convertFileSrc,
    sdk: sdkTexts,
    template: miniAppTemplate,
    now: () => Date.now(),
    log: Logger,
  });
}

// The mini-app SDK's scripts, written into the pages a flow generates.
const miniAppSdk: MiniAppSdk = { appSdk: () => sdkTexts.app, components: () => sdkTexts.components };

// The AI node handler of this page over its model store, AI service, the global knowledge base and
// the shell's files, with the skills' planner and executor when the page has them.
export function pageAiHandler(settings: Settings, intent: IntentEngine | null = null): AiHandler {
  return new AiHandler({
    store: () => useModelStore(),
    ai: aiService,
    knowledge: globalKnowledge(),
    files: nodeFiles(shellFs),
    gatewayBase: settings.gateway.address,
    log: Logger,
    intent,
    sdk: miniAppSdk,
  });
}

// The AI node handler as the flow engine runs it: the node's input, its streamed text, its stop
// and its log.
export function aiRunner(handler: AiHandler): HandlerRunners['ai'] {
  return (_node, input, run) => handler.execute(input as AiNodeInput, run.onStream, { signal: run.signal, log: run.log });
}

// The flow list and the workflow store of this page over the shell's database, events, files
// and dialogs. The account's cloud switch is handed in when it lands.
export function flowStores(settings: Settings, parts: { cloud?: CloudSwitch | null } = {}) {
  const userDataPath = () => settings.useSettingsStore().userDataPath;
  const useFlowStore = createFlowListStore({
    db: () => useDBStore().db,
    label: currentLabel,
    emit,
    listen: (event, handler) => listen(event, handler),
    invoke,
    userDataPath,
  });
  const toast = useSleekToast();
  const useWorkflowStore = createWorkflowStore({
    flows: () => useFlowStore(),
    dbOpen: () => useDBStore().db !== null,
    userDataPath,
    files: flowFiles,
    async pickImage(title, extensions) {
      const picked = await orbitane().dialog?.open({ title, multiple: false, filters: [{ name: 'Image', extensions: [...extensions] }] });
      return Array.isArray(picked) ? (picked[0] ?? null) : (picked ?? null);
    },
    message: async (text, title) => void (await orbitane().dialog?.message(text, { title })),
    toast: (m, kind) => (kind === 'error' ? toast.error(m) : toast.success(m)),
    storage: () => (typeof localStorage === 'undefined' ? null : localStorage),
    cloud: parts.cloud ?? null,
  });
  return { useFlowStore, useWorkflowStore };
}

// What a run of this page keeps: node outputs as files of the run folder and the run record.
export function flowRunServices(settings: Settings, useFlowStore: ReturnType<typeof flowStores>['useFlowStore']) {
  const persistence = new NodePersistence({
    userDataPath: () => settings.useSettingsStore().userDataPath,
    files: flowFiles,
    download: async (url, targetPath, id) => void (await invoke('fs_download_file', { id, url, targetPath, mediaOnly: true })),
    flow: (id) => useFlowStore().flows.find((f) => f.id === id),
    fetchFlowAssets: (id) => useFlowStore().fetchFlowAssets(id),
    saveAsset: (a) => useFlowStore().saveAsset(a),
    sdkScripts: async () => sdkTexts,
  });
  const useExecutionStore = createExecutionStore({ db: () => useDBStore().db });
  return { persistence, useExecutionStore };
}

// Programs of imported flows the user agreed to start, kept for the next runs.
const LAUNCH_APPROVALS_KEY = 'flow-launch-approvals';
function storedApprovals() {
  const read = (): string[] => {
    try {
      const v = JSON.parse(globalThis.localStorage?.getItem(LAUNCH_APPROVALS_KEY) ?? '[]');
      return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
    } catch {
      return [];
    }
  };
  return {
    has: (key: string) => read().includes(key),
    add: (key: string) => globalThis.localStorage?.setItem(LAUNCH_APPROVALS_KEY, JSON.stringify([...new Set([...read(), key])])),
  };
}

export interface FlowEngineParts {
  settings: Settings;
  records: RunRecords;
  flows: FlowSource;
  workflow?: { flushPendingSave(flowId: string): Promise<boolean> };
  skills: SkillServices;
  // The AI node handler's work; by default this page's AI node handler.
  ai?: HandlerRunners['ai'];
  broker?: InteractionBroker;
  persistence?: NodePersister;
  assetLoader?: AssetLoader;
  // The knowledge client's side of the asset loader, when it is there.
  knowledge?: FlowKnowledge | null;
  notify?(notice: FlowNotice): Promise<void> | void;
}

const assetRow = (r: Record<string, unknown>): StoredAsset => ({ ...(r as unknown as StoredAsset), metadata: parseMeta(r.metadata) });

// The asset loader of this page over the user database, the document readers and the shell's files.
export function pageAssetLoader(records: RunRecords, knowledge: FlowKnowledge | null = null): FlowAssetLoader {
  const db = () => {
    const d = useDBStore().db;
    if (!d) throw new Error('数据库尚未初始化');
    return d;
  };
  return new FlowAssetLoader({
    fetchFlowAssets: async (flowId) => (await getFlowAssets(db(), flowId)).map((r) => assetRow(r as unknown as Record<string, unknown>)),
    fetchNodeAssets: async (nodeId) => (await getNodeAssets(db(), nodeId)).map((r) => assetRow(r as unknown as Record<string, unknown>)),
    latestFlowKbId: (flowId) => latestFlowKbId(db(), flowId),
    parse: (path) => documentText(path, { invoke, files: documentFiles, readText: (p) => shellFs().readTextFile(p), warn: (l) => Logger.warn('AssetLoader', l) }),
    readJson: async (path) => JSON.parse(await shellFs().readTextFile(path)),
    saveKnowledgeBatch: async (projectId, chunks) => void (await invoke('plugin_kb_save_knowledge_batch', { projectId, chunks: chunks as unknown as Record<string, unknown>[], nodes: [], edges: [] })),
    isMediaModel: (model) => ['image', 'video'].includes(getModelType(model, useModelStore())),
    knowledge,
    log(level, message, nodeId) {
      Logger[level]('AssetLoader', message);
      records.appendLog(level, message, nodeId ?? null);
    },
  });
}

// One run's engine over this page's stores, the skills' node handlers and the program's commands.
export function pageFlowEngine(parts: FlowEngineParts): FlowOrchestrator {
  const { skills } = parts;
  const script = (input: Record<string, unknown>, text?: string) => skills.handlers.script.execute(input, text);
  return new FlowOrchestrator({
    records: parts.records,
    flows: parts.flows,
    workflow: parts.workflow,
    db: () => useDBStore().db,
    handlers: standardHandlers({
      ai: parts.ai ?? aiRunner(pageAiHandler(parts.settings, skills.intent)),
      script,
      browser: (input) => skills.handlers.browser.execute(input as Parameters<typeof skills.handlers.browser.execute>[0]),
      localApp: (input) => skills.handlers.app.execute(input as Parameters<typeof skills.handlers.app.execute>[0]),
      skill: skills.skillNode,
    }),
    broker: parts.broker,
    persistence: parts.persistence,
    assetLoader: parts.assetLoader ?? pageAssetLoader(parts.records, parts.knowledge ?? null),
    notify: parts.notify,
    userDataPath: () => parts.settings.useSettingsStore().userDataPath,
    waitModelReady: () => useModelStore().waitForProviderReady(),
    launcher: {
      open: async (path, args) => String(await invoke('open_local_application', { path, args })),
      confirm: (path, args, name) => skills.interop.dialog.showModal('启动程序确认', `导入的工作流要启动「${name}」:\n${[path, ...args].join(' ')}\n是否允许？`, 'warning'),
      approvals: storedApprovals(),
    },
    readText: (path) => {
      const fs = orbitane().fs;
      if (!fs) return Promise.reject(new Error('the file-system plug-in is not installed in this page'));
      return fs.readTextFile(path);
    },
    runScript: (text, input) => script({ ...input, actionType: 'script' }, text),
    activeProvider: async () => useModelStore().activeProvider,
  });
}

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
  });
  return {
    workflow: () => useWorkflowStore(),
    flows: () => useFlowStore(),
    repository,
    importSkill: (flowId, path) => importSkillFile({ store: () => useFlowStore(), repository, fs: resourceFs, userDataPath }, flowId, path),
    async pickFiles({ title, multiple, extensions }) {
      const picked = await dialog()?.open({ title, multiple, filters: extensions ? [{ name: title, extensions }] : undefined });
      return picked === null || picked === undefined ? [] : Array.isArray(picked) ? picked : [picked];
    },
    userDataPath,
    toast: (m, kind, ms) => (kind === 'error' ? toast.error(m, ms) : toast.success(m, ms)),
    confirm: async (message, title) => !!(await dialog()?.ask(message, { title, kind: 'warning' })),
    onDragDrop: (handler) => listen<DropEvent>(DRAG_DROP_EVENT, (e) => handler(e.payload as DropEvent)),
    ...parts,
  };
}
