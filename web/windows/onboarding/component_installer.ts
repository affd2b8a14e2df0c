// The four local components the program needs: their checks, and one "install what is missing"
// with each installer's progress mapped onto the component's bar and the overall one. On this
// desktop the model runtime is a `llama-server` (installed or on the PATH; inference runs on the
// CPU), Python the system's python3 with venv and pip, OCR the tesseract helper. A component this
// build names no download source for is left out with that reason: it holds nobody up, and the
// feature that needs it says so when it is used.
import { computed, reactive } from 'vue';

export type ComponentId = 'llama-engine' | 'ocr-engine' | 'rag-engine' | 'python-engine';
export type ComponentStatus = 'idle' | 'checking' | 'downloading' | 'extracting' | 'ready' | 'error' | 'unavailable';
export type OverallStatus = 'idle' | 'installing' | 'ready' | 'error';

export interface ComponentDef {
  id: ComponentId;
  name: string;
  catalogueKey: string;
  shown: boolean;
}

export const COMPONENTS: readonly ComponentDef[] = [
  { id: 'llama-engine', name: 'LLM 本地运行环境', catalogueKey: 'llama-server', shown: true },
  { id: 'ocr-engine', name: 'OCR 识别引擎', catalogueKey: 'rapidocr', shown: true },
  { id: 'rag-engine', name: 'RAG 知识引擎', catalogueKey: 'bge-m3', shown: true },
  { id: 'python-engine', name: 'Python 脚本环境', catalogueKey: 'python', shown: false },
];

export interface CatalogueEntry {
  componentId: string;
  downloadUrls: string[];
  version: string;
  checksum: string;
}

export const MIN_ENGINE_BYTES = 1_048_576;
export const OCR_PLUGIN_ID = 'rapid-ocr-json';
export const RAG_MODEL = 'BAAI/bge-m3';
export const INSTALLER_TIMINGS = Object.freeze({ simulatedStep: 200 });

// What the installer calls on: the backend's commands (a progress callback in place of the
// channel), the catalogue, the knowledge client.
export interface InstallerDeps {
  call(cmd: string, args?: Record<string, unknown>, onProgress?: (message: string) => void): Promise<unknown>;
  fetchCatalogue(): Promise<unknown[]>;
  initKnowledgeClient(): Promise<void>;
  installPlugin(id: string, version: string, url: string, checksum: string): Promise<unknown>;
  setActiveVersion(id: string, version: string): Promise<unknown>;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  log: { info(tag: string, ...v: unknown[]): void; warn(tag: string, ...v: unknown[]): void; error(tag: string, ...v: unknown[]): void };
}

const TAG = 'ComponentInstaller';

// The catalogue indexed by component id; entries without a usable shape are dropped.
export function indexCatalogue(list: unknown[]): Map<string, CatalogueEntry> {
  const out = new Map<string, CatalogueEntry>();
  for (const raw of list) {
    if (!raw || typeof raw !== 'object') continue;
    const e = raw as Record<string, unknown>;
    if (typeof e.componentId !== 'string') continue;
    let urls: unknown = e.downloadUrls;
    if (typeof urls === 'string') {
      try {
        urls = JSON.parse(urls);
      } catch {
        urls = [];
      }
    }
    const downloadUrls = Array.isArray(urls) ? urls.filter((u): u is string => typeof u === 'string' && u.trim() !== '') : [];
    out.set(e.componentId, {
      componentId: e.componentId,
      downloadUrls,
      version: typeof e.version === 'string' && e.version ? e.version : 'v1',
      checksum: typeof e.checksum === 'string' ? e.checksum : '',
    });
  }
  return out;
}

// An install the user or the backend stopped: the component goes back to idle.
class Cancelled extends Error {}

// Nothing to install from: the component is left out with the reason.
class NoSource extends Error {}

// The backend's own sources name Windows builds: without a catalogue entry this build names no
// download source for the model runtime or Python.
export const NO_SOURCE_HINTS: Partial<Record<ComponentId, string>> = {
  'llama-engine': '可将 llama-server 放入 PATH 后重试',
  'python-engine': '请安装 python3、python3-venv 与 python3-pip 后重试',
};

export function noSourceText(c: ComponentDef): string {
  const hint = NO_SOURCE_HINTS[c.id];
  return `此版本未提供「${c.name}」的下载源` + (hint ? `，${hint}` : '');
}

const nameOf = (id: ComponentId) => COMPONENTS.find((c) => c.id === id)!;

export const NO_CHECKSUM = '未配置下载校验值，请在后台管理中设置';

// A catalogue entry that names downloads must say what they hash to.
function verified(entry: CatalogueEntry | undefined): void {
  if (entry && entry.downloadUrls.length && !entry.checksum) throw new Error(NO_CHECKSUM);
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function useComponentInstaller(deps: InstallerDeps) {
  const items = reactive(
    Object.fromEntries(COMPONENTS.map((c) => [c.id, { status: 'idle' as ComponentStatus, progress: 0, error: '' }])) as Record<
      ComponentId,
      { status: ComponentStatus; progress: number; error: string }
    >,
  );
  const state = reactive({
    overallStatus: 'idle' as OverallStatus,
    currentInstalling: '',
    errorMessage: '',
    checking: false,
  });

  const overallProgress = computed(() => {
    const sum = COMPONENTS.reduce((s, c) => s + (items[c.id].status === 'ready' ? 100 : items[c.id].progress || 0), 0);
    return Math.round(sum / COMPONENTS.length);
  });
  const busy = computed(() => state.checking || state.overallStatus === 'installing');
  const allReady = () => COMPONENTS.every((c) => items[c.id].status === 'ready');
  // Every component is either there or has nothing to be installed from.
  const settled = () => COMPONENTS.every((c) => items[c.id].status === 'ready' || items[c.id].status === 'unavailable');
  const unavailable = computed(() => COMPONENTS.filter((c) => items[c.id].status === 'unavailable'));

  const set = (id: ComponentId, status: ComponentStatus, progress?: number) => {
    items[id].status = status;
    if (progress !== undefined) items[id].progress = progress;
  };

  async function checkOne(id: ComponentId): Promise<boolean> {
    switch (id) {
      case 'llama-engine': {
        const s = (await deps.call('get_engine_status')) as { installed?: boolean; exe_file_size?: number | null } | null;
        return !!s?.installed && (s.exe_file_size == null || s.exe_file_size >= MIN_ENGINE_BYTES);
      }
      case 'ocr-engine':
        return (await deps.call('verify_ocr_installation')) === true;
      case 'rag-engine': {
        await deps.initKnowledgeClient();
        const s = (await deps.call('plugin_kb_get_status', { projectId: 'global' })) as { store_initialized?: boolean; model_loaded?: boolean; model_files?: boolean } | null;
        // The embedding model's files are what the component installs; they load on first use.
        return (!!s?.store_initialized && !!s?.model_loaded) || !!s?.model_files;
      }
      case 'python-engine':
        return (await deps.call('verify_python_installation')) === true;
    }
  }

  async function checkAllStatus(): Promise<void> {
    state.checking = true;
    try {
      for (const c of COMPONENTS) set(c.id, 'checking');
      // The checks are independent: each row settles as its own answer comes.
      await Promise.all(
        COMPONENTS.map(async (c) => {
          let ready = false;
          try {
            ready = await checkOne(c.id);
          } catch (e) {
            deps.log.warn(TAG, `${c.name} 检查失败:`, e);
          }
          items[c.id].error = '';
          set(c.id, ready ? 'ready' : 'idle', ready ? 100 : 0);
        }),
      );
      if (allReady()) state.overallStatus = 'ready';
    } catch (e) {
      state.errorMessage = '环境检查失败: ' + messageOf(e);
    } finally {
      state.checking = false;
    }
  }

  // A bar that creeps towards 90 while an installer gives no progress of its own.
  function simulate(id: ComponentId): () => void {
    const h = deps.setInterval(() => {
      const p = items[id].progress;
      items[id].progress = Math.round(p + (90 - p) * 0.15);
    }, INSTALLER_TIMINGS.simulatedStep);
    return () => deps.clearInterval(h);
  }

  function stopped(result: unknown, id: ComponentId, text: string): void {
    if (result === 'Stopped') {
      set(id, 'idle', 0);
      throw new Cancelled(text);
    }
  }

  async function installLlama(entry: CatalogueEntry | undefined): Promise<void> {
    const id = 'llama-engine';
    if (!entry?.downloadUrls.length) throw new NoSource(noSourceText(nameOf(id)));
    verified(entry);
    // No DirectML on this desktop: the runtime is the whole install.
    set(id, 'downloading', 30);
    const args: Record<string, unknown> = { urls: entry.downloadUrls, sha256: entry.checksum };
    const result = await deps.call('install_engine', args, (m) => {
      if (m === 'starting') set(id, 'downloading');
      else if (m.startsWith('downloading:')) set(id, 'downloading', Math.round(30 + 0.65 * Number(m.slice(12))));
      else if (m.startsWith('retrying:')) items[id].progress = 30;
      else if (m === 'extracting') set(id, 'extracting', 95);
      else if (m === 'completed') set(id, 'ready', 100);
    });
    stopped(result, id, '安装被取消');
    set(id, 'ready', 100);
  }

  async function installOcr(entry: CatalogueEntry | undefined): Promise<void> {
    const id = 'ocr-engine';
    set(id, 'downloading', 0);
    const stop = simulate(id);
    try {
      const url = entry?.downloadUrls[0];
      if (!url) throw new NoSource('未配置 OCR 下载地址，请在后台管理中设置');
      verified(entry);
      const version = entry.version || 'v1';
      await deps.installPlugin(OCR_PLUGIN_ID, version, url, entry.checksum);
      await deps.setActiveVersion(OCR_PLUGIN_ID, version);
    } finally {
      stop();
    }
    set(id, 'ready', 100);
  }

  async function installRag(entry: CatalogueEntry | undefined): Promise<void> {
    const id = 'rag-engine';
    set(id, 'downloading', 0);
    let stop: (() => void) | null = simulate(id);
    try {
      await deps.initKnowledgeClient();
      const urls = entry?.downloadUrls ?? [];
      if (!urls.length) throw new NoSource('未配置知识库模型下载源，请在后台管理中设置');
      verified(entry);
      let last: unknown = null;
      for (const url of urls) {
        try {
          if (url.toLowerCase().endsWith('.zip')) {
            stop?.();
            stop = null;
            items[id].progress = 0;
            // The package is checked against the catalogue's digest before anything is unpacked.
            const result = await deps.call('plugin_kb_install_rag_engine', { url, sha256: entry?.checksum }, (m) => {
              if (m.startsWith('downloading:')) set(id, 'downloading', Math.round(Number(m.slice(12))));
              else if (m === 'extracting') set(id, 'extracting');
            });
            if (result === 'Stopped') throw new Error('下载被终止');
          } else {
            await deps.call('plugin_kb_set_mirror', { url });
          }
          await deps.call('plugin_kb_init_model', { projectId: 'global', modelName: RAG_MODEL });
          set(id, 'ready', 100);
          return;
        } catch (e) {
          last = e;
          deps.log.warn(TAG, `下载源失败: ${url}`, e);
        }
      }
      throw last ?? new Error('所有下载源均失败');
    } finally {
      stop?.();
    }
  }

  async function installPython(entry: CatalogueEntry | undefined): Promise<void> {
    const id = 'python-engine';
    if (!entry?.downloadUrls.length) throw new NoSource(noSourceText(nameOf(id)));
    verified(entry);
    set(id, 'downloading', 0);
    const args: Record<string, unknown> = { urls: entry.downloadUrls, sha256: entry.checksum };
    const result = await deps.call('install_python_engine', args, (m) => {
      if (m === 'starting') set(id, 'downloading');
      else if (m.startsWith('downloading:')) set(id, 'downloading', Math.round(Number(m.slice(12))));
      else if (m.startsWith('retrying:')) items[id].progress = 0;
      else if (m === 'extracting') items[id].progress = 95;
      else if (m === 'completed') set(id, 'ready', 100);
    });
    stopped(result, id, '安装被取消');
    set(id, 'ready', 100);
  }

  const INSTALLERS: Record<ComponentId, (e: CatalogueEntry | undefined) => Promise<void>> = {
    'llama-engine': installLlama,
    'ocr-engine': installOcr,
    'rag-engine': installRag,
    'python-engine': installPython,
  };

  async function installAll(): Promise<OverallStatus> {
    if (state.overallStatus === 'installing' || allReady()) return state.overallStatus === 'installing' ? 'installing' : 'ready';
    state.overallStatus = 'installing';
    state.errorMessage = '';
    for (const c of COMPONENTS) {
      if (items[c.id].status === 'ready') continue;
      items[c.id].progress = 0;
      items[c.id].error = '';
      items[c.id].status = 'idle';
    }
    let catalogue = new Map<string, CatalogueEntry>();
    try {
      catalogue = indexCatalogue(await deps.fetchCatalogue());
    } catch (e) {
      deps.log.warn(TAG, '组件列表获取失败，使用内置默认配置:', e);
    }
    let failed = false;
    for (const c of COMPONENTS) {
      if (items[c.id].status === 'ready') continue;
      state.currentInstalling = c.name;
      try {
        await INSTALLERS[c.id](catalogue.get(c.catalogueKey));
      } catch (e) {
        if (e instanceof NoSource) {
          set(c.id, 'unavailable', 0);
          items[c.id].error = e.message;
          deps.log.warn(TAG, `${c.name}: ${e.message}`);
          continue;
        }
        failed = true;
        if (!(e instanceof Cancelled)) set(c.id, 'error');
        items[c.id].error = messageOf(e);
        state.errorMessage = `${c.name} 安装失败: ${messageOf(e)}`;
        deps.log.error(TAG, state.errorMessage);
      }
    }
    state.currentInstalling = '';
    state.overallStatus = failed || !settled() ? 'error' : 'ready';
    return state.overallStatus;
  }

  return { items, state, overallProgress, busy, unavailable, checkAllStatus, installAll };
}

export type ComponentInstaller = ReturnType<typeof useComponentInstaller>;
