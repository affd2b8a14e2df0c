// The workflow store ("flow-workflow-store"): the editing state of the one flow a window has
// open, kept in the window's local storage, loaded from and saved to the user database through
// the flow list store. Changes are saved 1000 ms after the last one; a save writes only what
// differs from what was last loaded or saved, so restoring local storage or loading a row never
// writes it back by itself.
import { defineStore } from 'pinia';
import { nextTick, reactive, ref, toRaw, toRefs, watch } from 'vue';
import { Logger } from '../pages/runtime/logger';
import { debounce } from '../pages/runtime/debounce';
import { joinPath } from '../storage/profiles/files';
import { EDITOR_CATEGORY } from './data/assets';
import { flowConfigDefaults, FLOW_CONFIG_KEYS, type FlowConfig, type FlowSettings, type PreApp } from './data/flow_config';
import { decodeDataUrl, iconTooLarge, ICON_EXTENSIONS, ICON_TOO_LARGE, saveIconFile, toDataUrl, type IconFiles } from './icons';
import type { FlowListStore } from './list_store';
import { checkKbStatus as readKbStatus, initializeKbService as prepareKb, type KbPreparationDeps } from './kb_preparation';
import { pruneReferences } from './pruning';
import { cryptoBytes, flowFolderName, generateShortId, isSafeShortId, readJsonObject, readNodes, withConfigDefaults, type FlowNode, type RandomBytes } from './record';

export const WORKFLOW_STORE_ID = 'flow-workflow-store';
const TAG = 'FlowPersistence';

export const SAVE_ERRORS = {
  noFlow: '工作流 ID 未初始化，无法保存生成结果',
  noDatabase: '数据库尚未初始化，无法保存生成结果',
  noName: '工作流名称不能为空，无法保存生成结果',
} as const;

export const CLOUD_TOASTS = {
  needName: '请先填写工作流名称，再开启云端同步',
  needLogin: '请先登录账号，再开启云端同步',
  synced: '已同步到云端',
  failed: '云端同步失败，请稍后重试',
} as const;

// The account's side of a flow's cloud sync; absent until the account client is there.
export interface CloudSwitch {
  // Whether sign-in tokens are stored (a lost in-memory sign-in is restored first).
  hasStoredTokens(): Promise<boolean>;
  uploadFlow(flowId: string): Promise<void>;
  scheduleUpload(flowId: string, reason: string): void;
}

export interface WorkflowDeps {
  flows(): FlowListStore;
  dbOpen(): boolean;
  userDataPath(): string | null;
  files: IconFiles & { readFile(path: string): Promise<Uint8Array> };
  // A file dialog for one picture (null when cancelled) and a message box.
  pickImage(title: string, extensions: readonly string[]): Promise<string | null>;
  message(text: string, title: string): Promise<void>;
  toast(message: string, kind: 'success' | 'error'): void;
  storage(): Storage | null;
  cloud?: CloudSwitch | null;
  // Raster pictures are made smaller before they are kept (the image utilities, when present).
  compressImage?(bytes: Uint8Array, ext: string): Promise<{ bytes: Uint8Array; ext: string }>;
  saveDelayMs?: () => number;
  dbWait?: { stepMs: number; maxMs: number };
  random?: RandomBytes;
  // The embedding service, and a local knowledge base made over files (its id).
  kb?: KbPreparationDeps & { createBase(name: string, description: string, paths: string[]): Promise<string> };
}

// What local storage keeps, in this order.
export const PERSISTED_FIELDS = [
  'name', 'description', 'category', 'isCloudSync', 'icon', 'nodes', 'currentStep', 'executionPlanList', 'reminderConfigList',
  'preApps', 'preAppExecutionFrequency', 'rules', 'activeFlowId', 'shortId', 'executionOrder', 'runMode', 'maxConcurrency',
  'retryStrategy', 'workflowVars', 'globalModelType', 'globalSelectedModel', 'globalTemperature', 'globalRagEnabled',
  'themeColor', 'globalTimeout', 'kbDeviceType',
] as const;

export interface ResourceEvent {
  type: string;
  timestamp: number;
  [key: string]: unknown;
}

interface Selection {
  resolve(r: unknown): void;
  onSelect?: (r: unknown) => void;
  onDeselect?: (r: unknown) => void;
}

const configPanelDefaults = () => ({ scrollTop: 0, expandedSections: { mixedAI: true, execution: false, rules: false, preApp: false } });

export function createWorkflowStore(deps: WorkflowDeps) {
  const random = deps.random ?? cryptoBytes;
  const delay = deps.saveDelayMs ?? (() => 1000);

  return defineStore(WORKFLOW_STORE_ID, () => {
    const defaults = flowConfigDefaults();
    const state = reactive({
      name: '',
      description: '',
      category: EDITOR_CATEGORY,
      icon: '',
      iconVersion: 0,
      activeFlowId: null as string | null,
      nodes: [] as FlowNode[],
      currentStep: 0,
      ...(defaults as FlowSettings),
      kbServiceStatus: 'ready',
      kbInitProgress: '',
      kbDeviceType: 'GPU',
      // Files a node suggests as a new knowledge base, and that node.
      kbSuggestionPath: [] as string[],
      suggestingNodeId: null as string | null,
      showResourceRepo: false,
      resourceRepoMode: 'manage' as 'manage' | 'select',
      selectedResourceIds: [] as string[],
      allowedTabs: [] as string[],
      resourceSelectionContext: 'general',
      configPanelState: configPanelDefaults(),
      lastResourceImportTimestamp: 0,
      lastResourceEvent: null as ResourceEvent | null,
      lastResetTimestamp: 0,
      isHydrated: false,
    });
    const loading = ref(false);
    let savedSignature = '';
    // The flow folder this store made last (each save would otherwise ask again).
    let madeFolder = '';
    let selection: Selection | null = null;
    let pendingToast: { message: string; icon: string; color: string } | null = null;

    // The settings as they are; `raw` reads past the reactive proxies (a save reads every node).
    const configOf = (from: typeof state = state): FlowConfig => {
      const out = {} as Record<string, unknown>;
      for (const k of FLOW_CONFIG_KEYS) out[k] = (from as Record<string, unknown>)[k];
      return out as FlowConfig;
    };
    // Everything a save writes: a change of any of it is an edit. The watcher reads it through
    // the proxies (to follow every field); a save reads the raw state.
    const signature = (from: typeof state = state) =>
      JSON.stringify([from.activeFlowId, from.name, from.description, from.category, from.icon, configOf(from), from.nodes]);

    // Local storage.
    function restore(): void {
      const storage = deps.storage();
      const text = storage?.getItem(WORKFLOW_STORE_ID);
      if (text) {
        const { value } = readJsonObject(text);
        for (const k of PERSISTED_FIELDS) if (k in value) (state as Record<string, unknown>)[k] = value[k];
      }
      savedSignature = signature();
      void nextTick(() => (state.isHydrated = true));
    }
    function persist(): void {
      const out: Record<string, unknown> = {};
      for (const k of PERSISTED_FIELDS) out[k] = (state as Record<string, unknown>)[k];
      try {
        deps.storage()?.setItem(WORKFLOW_STORE_ID, JSON.stringify(out));
      } catch (e) {
        Logger.warn(TAG, '本地保存工作流状态失败:', e);
      }
    }
    restore();

    async function loadFlowFromDb(flowId: string): Promise<boolean> {
      const flows = deps.flows();
      loading.value = true;
      try {
        await flows.loadFlows();
        const flow = flows.flows.find((f) => f.id === flowId);
        if (!flow) {
          Logger.warn(TAG, `未找到工作流: ${flowId}`);
          return false;
        }
        const raw = flow.flow_config;
        const config = withConfigDefaults(raw);
        if (!isSafeShortId(config.shortId)) {
          if (config.shortId) Logger.warn(TAG, `工作流 ${flowId} 的 shortId 不可用于目录名，已重新生成`);
          else Logger.warn(TAG, `工作流 ${flowId} 缺少 shortId，已生成新的`);
          config.shortId = generateShortId(random);
        }
        const { nodes, ok } = readNodes(flow.canvas_data);
        if (!ok) Logger.warn(TAG, `工作流 ${flowId} 的 canvas_data 无法解析，节点列表为空`);
        state.activeFlowId = flowId;
        state.name = flow.name ?? '';
        state.description = flow.description ?? '';
        state.category = flow.category ?? EDITOR_CATEGORY;
        state.icon = flow.icon ?? '';
        for (const k of FLOW_CONFIG_KEYS) (state as Record<string, unknown>)[k] = config[k];
        state.nodes = nodes;
        savedSignature = signature();
        // References to resources removed since the flow was saved go now (and are saved).
        prune();
        return true;
      } finally {
        loading.value = false;
      }
    }

    async function writeIcon(): Promise<void> {
      const icon = state.icon;
      const folder = flowFolderName(state.activeFlowId, state.shortId);
      if (icon.startsWith('data:')) {
        const decoded = decodeDataUrl(icon);
        if (!decoded) throw new Error('图标数据无效');
        state.icon = await saveIconFile(deps.files, deps.userDataPath(), folder, decoded.bytes, decoded.ext);
        state.iconVersion++;
      } else if (!icon.startsWith('ph:')) {
        const root = deps.userDataPath();
        const path = root ? joinPath(root, 'flows', folder) : '';
        if (path && path !== madeFolder) {
          await deps.files.mkdir(path);
          madeFolder = path;
        }
      }
    }

    async function saveFlowToDb(options: { strict?: boolean; syncToCloud?: boolean } = {}): Promise<void> {
      const strict = options.strict === true;
      const fail = (message: string) => {
        if (strict) throw new Error(message);
      };
      if (!state.activeFlowId) return fail(SAVE_ERRORS.noFlow);
      if (!deps.dbOpen()) return fail(SAVE_ERRORS.noDatabase);
      if (!state.name.trim()) {
        console.log(`[${TAG}] saveFlowToDb blocked: Name is required for persistence.`);
        return fail(SAVE_ERRORS.noName);
      }
      const flows = deps.flows();
      const stored = flows.flows.find((f) => f.id === state.activeFlowId);
      const storedShort = stored?.flow_config.shortId;
      if (isSafeShortId(storedShort) && storedShort !== state.shortId) state.shortId = storedShort;
      if (!isSafeShortId(state.shortId)) state.shortId = generateShortId(random);
      const flowId = state.activeFlowId;
      try {
        await writeIcon();
        // What is written now (the icon step may have changed the icon) is what was saved.
        const raw = toRaw(state);
        const written = signature(raw);
        await flows.upsertFlow({
          id: flowId,
          name: raw.name,
          description: raw.description,
          category: raw.category,
          icon: raw.icon,
          canvas_data: JSON.stringify({ nodes: raw.nodes }),
          flow_config: configOf(raw),
        });
        savedSignature = written;
      } catch (e) {
        Logger.error(TAG, '保存工作流失败:', e);
        if (strict) throw e;
        return;
      }
      if (state.isCloudSync && options.syncToCloud !== false) deps.cloud?.scheduleUpload(flowId, 'workflow-local-save');
    }

    const autoSave = debounce(() => {
      if (state.activeFlowId && state.name.trim()) void saveFlowToDb();
    }, delay);

    // A run is about to read this flow from the database: a save still waiting for its quiet
    // time goes now. Nothing else is written: a window's copy that nobody edited may be older
    // than the database (another window saved since).
    async function flushPendingSave(flowId: string): Promise<boolean> {
      if (!autoSave.pending() || state.activeFlowId !== flowId) return false;
      autoSave.cancel();
      await saveFlowToDb();
      return true;
    }

    watch(() => signature(), (sig) => {
      if (!state.isHydrated || loading.value || sig === savedSignature) return;
      autoSave.call();
    });
    watch(() => PERSISTED_FIELDS.map((k) => (state as Record<string, unknown>)[k]), persist, { deep: true });

    // The cloud switch: turned on only with a name and a sign-in, then the flow goes up at once.
    watch(
      () => state.isCloudSync,
      (on, was) => {
        if (!on || was || !state.isHydrated || loading.value || !state.activeFlowId) return;
        void turnOnCloudSync(state.activeFlowId);
      },
    );
    async function turnOnCloudSync(flowId: string): Promise<void> {
      if (!state.name.trim()) {
        state.isCloudSync = false;
        return deps.toast(CLOUD_TOASTS.needName, 'error');
      }
      if (!deps.cloud || !(await deps.cloud.hasStoredTokens())) {
        state.isCloudSync = false;
        return deps.toast(CLOUD_TOASTS.needLogin, 'error');
      }
      const wait = deps.dbWait ?? { stepMs: 200, maxMs: 10_000 };
      for (let waited = 0; !deps.dbOpen(); waited += wait.stepMs) {
        if (waited >= wait.maxMs) return;
        await new Promise((r) => setTimeout(r, wait.stepMs));
      }
      try {
        autoSave.cancel();
        await saveFlowToDb({ strict: true, syncToCloud: false });
        await deps.flows().loadFlows();
        await deps.cloud.uploadFlow(flowId);
        deps.toast(CLOUD_TOASTS.synced, 'success');
      } catch (e) {
        Logger.warn(TAG, '云端同步失败:', e);
        deps.toast(CLOUD_TOASTS.failed, 'error');
      }
    }

    // Resources gone from the list take their references with them; only a list read from the
    // database counts (an empty list before the first read would wipe every reference).
    function prune(): void {
      const flows = deps.flows();
      if (!flows.assetsLoaded) return;
      const pruned = pruneReferences(state.preApps, state.nodes, flows.assets);
      if (JSON.stringify(pruned.preApps) !== JSON.stringify(state.preApps)) state.preApps = pruned.preApps as PreApp[];
      if (JSON.stringify(pruned.nodes) !== JSON.stringify(state.nodes)) state.nodes = pruned.nodes;
    }
    watch(() => deps.flows().assets, prune);

    function reset(): void {
      autoSave.cancel();
      Object.assign(state, {
        name: '',
        description: '',
        icon: '',
        category: EDITOR_CATEGORY,
        activeFlowId: null,
        nodes: [],
        currentStep: 0,
        ...flowConfigDefaults(),
        lastResetTimestamp: Date.now(),
      });
      savedSignature = signature();
    }

    function setActiveFlowId(id: string | null): void {
      state.activeFlowId = id;
    }

    function setBasicInfo(name: string, description: string, category: string, isCloudSync?: boolean): void {
      state.name = name;
      state.description = description;
      state.category = category;
      if (isCloudSync !== undefined) state.isCloudSync = isCloudSync;
    }

    function setVariable(key: string, value: unknown): void {
      state.workflowVars = { ...state.workflowVars, [key]: value };
    }

    function notifyResourceImport(type = 'batch', details: Record<string, unknown> = {}): void {
      const timestamp = Date.now();
      state.lastResourceImportTimestamp = timestamp;
      state.lastResourceEvent = { ...details, type, timestamp };
    }

    function openResourceSelector(selectedIds: string[] = [], allowedTabs: string[] = [], onSelect?: (r: unknown) => void, onDeselect?: (r: unknown) => void, context = 'general'): Promise<unknown> {
      selection?.resolve(null);
      state.selectedResourceIds = [...selectedIds];
      state.allowedTabs = [...allowedTabs];
      state.resourceSelectionContext = context;
      state.resourceRepoMode = 'select';
      state.showResourceRepo = true;
      return new Promise((resolve) => (selection = { resolve, onSelect, onDeselect }));
    }
    function openResourceManager(): void {
      selection?.resolve(null);
      selection = null;
      state.resourceRepoMode = 'manage';
      state.resourceSelectionContext = 'general';
      state.showResourceRepo = true;
    }
    function closeSelector(result: unknown): void {
      const s = selection;
      selection = null;
      state.showResourceRepo = false;
      state.resourceRepoMode = 'manage';
      s?.resolve(result);
    }
    function selectResource(resource: { id?: string } & Record<string, unknown>, close = true): void {
      if (resource.id && !state.selectedResourceIds.includes(resource.id)) state.selectedResourceIds.push(resource.id);
      selection?.onSelect?.(resource);
      if (close) closeSelector(resource);
    }
    function deselectResource(resource: { id?: string } & Record<string, unknown>): void {
      state.selectedResourceIds = state.selectedResourceIds.filter((id) => id !== resource.id);
      selection?.onDeselect?.(resource);
    }
    function cancelResourceSelection(): void {
      closeSelector(null);
    }

    function setPendingToast(message: string, icon = 'ph:check-circle', color = 'text-green-400'): void {
      pendingToast = { message, icon, color };
    }
    function consumePendingToast() {
      const t = pendingToast;
      pendingToast = null;
      return t;
    }

    // The user's picture as the flow's icon: kept in the flow's folder when a flow is open, else
    // as a data URL until the first save.
    async function triggerIconUpload(): Promise<boolean> {
      const path = await deps.pickImage('选择工作流图标', ICON_EXTENSIONS);
      if (!path) return false;
      let bytes = await deps.files.readFile(path);
      if (iconTooLarge(bytes.length)) {
        await deps.message(ICON_TOO_LARGE, '提示');
        return false;
      }
      let ext = (/\.([A-Za-z0-9]+)$/.exec(path)?.[1] ?? 'png').toLowerCase();
      if (ext !== 'svg' && deps.compressImage) ({ bytes, ext } = await deps.compressImage(bytes, ext));
      if (state.activeFlowId) {
        if (!isSafeShortId(state.shortId)) state.shortId = generateShortId(random);
        state.icon = await saveIconFile(deps.files, deps.userDataPath(), flowFolderName(state.activeFlowId, state.shortId), bytes, ext);
      } else state.icon = toDataUrl(bytes, ext);
      state.iconVersion++;
      return true;
    }

    async function checkKbStatus(attempts = 3, delayMs = 500): Promise<void> {
      if (deps.kb) await readKbStatus(state, deps.kb, attempts, delayMs);
    }
    async function initializeKbService(): Promise<void> {
      if (!deps.kb) throw new Error('知识库服务不可用');
      await prepareKb(state, deps.kb);
    }
    // A local knowledge base over the files; its id is the asset's and the base's.
    async function createKbAsset(name: string, description: string, paths: string[]): Promise<{ assetId: string; kbId: string }> {
      if (!deps.kb) throw new Error('知识库服务不可用');
      const id = await deps.kb.createBase(name, description, paths);
      return { assetId: id, kbId: id };
    }

    return {
      ...toRefs(state),
      checkKbStatus,
      initializeKbService,
      createKbAsset,
      loading,
      loadFlowFromDb,
      saveFlowToDb,
      flushPendingSave,
      savePending: () => autoSave.pending(),
      reset,
      setActiveFlowId,
      setBasicInfo,
      setVariable,
      notifyResourceImport,
      openResourceSelector,
      openResourceManager,
      selectResource,
      deselectResource,
      cancelResourceSelection,
      setPendingToast,
      consumePendingToast,
      triggerIconUpload,
    };
  });
}

export type WorkflowStore = ReturnType<ReturnType<typeof createWorkflowStore>>;
