// The services a page that runs flows adds to its own: the skills, the AI node handler and the flow
// engine with its asset loader. Pages import this module when a run or an export first needs it
// (import('./flow_services')): it brings the skills, the document readers and writers.
import { getModelType } from '../ai/service/ai_service';
import { orbitane } from '../api/global';
import { AssetLoader as FlowAssetLoader, documentText, latestFlowKbId, type FlowKnowledge, type StoredAsset } from '../flow/assets';
import { AiHandler, nodeFiles, type AiNodeInput, type IntentEngine } from '../flow/ai_node';
import { FlowOrchestrator, standardHandlers, type AssetLoader, type FlowNotice, type FlowSource, type HandlerRunners, type InteractionBroker, type NodePersister, type RunRecords } from '../flow/engine';
import { parseMeta } from '../flow/record';
import { getFlowAssets, getNodeAssets } from '../storage/db/repositories';
import { invoke, listen } from '../pages/runtime/bridge';
import { useDBStore } from '../storage/db/connection';
import { Logger } from '../pages/runtime/logger';
import { realClock } from '../shell/windows';
import { createSkillServices, type SkillServices } from '../skills';
import type { ChatModel } from '../skills/interop';
import type { AiSkillDeps } from '../skills/families/ai_knowledge';
import { pageExportHost } from '../flow/export';
import { plannerModel } from '../skills/planner';
import type { FlowResources } from '../skills/families/parse_resource_agent';
import type { Settings } from '../storage/settings/settings';
import { sdkTexts } from '../shell/applet/sdk_texts';
import { miniAppTemplate } from '../shell/applet/templates';
import type { MiniAppSdk } from '../flow/ai_node/types';
import { aiService } from './ai_service';
import { globalKnowledge } from './knowledge';
import { pageApprovalDialog } from '../pages/widgets/approval_dialog';
import { shellFs, useModelStore, type flowStores } from './services';
import { storedNames } from './unattended';
import { pageFlowNotifier } from './flow_notices';

// The model that writes browser scripts: the page's AI service.
const serviceModel: ChatModel = { chat: (messages) => aiService.chat(messages) };

// The skills of this page: its registry, gateway, approvals through the page's own dialog, and the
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
  const skills = createSkillServices({ invoke, listen, log: Logger, clock: realClock, model, Worker: globalThis.Worker, planner: plannerModel(aiService), files: documentFiles, flowAssets, content: skillContent(settings), documents: { exportHost: pageExportHost(), template: miniAppTemplate, sdk: miniAppSdk }, resources, approvalDialog: pageApprovalDialog() });
  // Each window has a registry of its own: a skill node run here must find its skill without the
  // main window's start having filled one.
  skills.ensureSkillsInitialized('page');
  return skills;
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


// The temporary folder's number in the path plug-in.
const TEMP_DIR = 12;

// What the document readers of the skills read and write through.
export const documentFiles = {
  readFile: (p: string) => shellFs().readFile(p),
  writeFile: (p: string, d: Uint8Array) => shellFs().writeFile(p, d),
  remove: (p: string) => shellFs().remove(p),
  tempDir: () => invoke('plugin:path|resolve_directory', { directory: TEMP_DIR }),
};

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


// Programs of imported flows the user agreed to start, kept for the next runs.
function storedApprovals() {
  const names = storedNames('flow-launch-approvals');
  return { has: names.has, add: (key: string) => names.set(key, true) };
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
  // The flow's local permission for dangerous skills when the run is unattended.
  dangerousAllowed?(flowId: string): boolean;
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
    notify: parts.notify ?? ((notice) => pageFlowNotifier(parts.settings).notify(notice)),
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
    dangerousAllowed: parts.dangerousAllowed,
  });
}

