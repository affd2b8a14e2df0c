// The context enricher: a picked element grows the page address, the icon, the real file or
// folder behind a desktop or file-manager item, a screenshot, its OCR text and the window's element
// tree. Cheap facts come back at once; the visual ones are reported as they arrive, and only for the
// pick that is still the active one.
import {
  bareProcess,
  extensionOf,
  isAbsolutePath,
  isBrowserProcess,
  isRegionPick,
  isShellProcess,
  joinPath,
  lastPart,
  parentOf,
  regionOf,
  text,
  windowKey,
  type PickedElement,
  type Region,
} from './element';
import type { PerformanceMonitor } from './performance';

export const FILE_LIKE_EXTENSIONS = '.docx .doc .pdf .xlsx .xls .pptx .ppt .epub .txt .rtf .csv .md .json .xml .html .htm .zip .rar .7z .tar .gz .jpg .jpeg .png .gif .bmp .svg .webp .ico .mp3 .wav .flac .aac .ogg .mp4 .avi .mkv .mov .wmv .flv .exe .msi .bat .ps1 .cmd .py .js .ts .java .cpp .c .rs .go'.split(' ');
const OCR_LIMIT = 3000;
const TRIM_MARK = '\n...[已截断]';

export type FolderKind = 'desktop' | 'downloads' | 'documents' | 'pictures' | 'music' | 'videos';
export type KnownFolderLists = Record<FolderKind, string[]>;
// Names a user sees for the six folders, and the name shown for each.
const KNOWN_NAMES: Record<string, FolderKind> = { 桌面: 'desktop', desktop: 'desktop', 下载: 'downloads', downloads: 'downloads', 文档: 'documents', documents: 'documents', 图片: 'pictures', pictures: 'pictures', 音乐: 'music', music: 'music', 视频: 'videos', videos: 'videos' };
const SHOWN: Record<FolderKind, string> = { desktop: '桌面', downloads: '下载', documents: '文档', pictures: '图片', music: '音乐', videos: '视频' };
const HOME_NAMES: Record<FolderKind, string> = { desktop: 'Desktop', downloads: 'Downloads', documents: 'Documents', pictures: 'Pictures', music: 'Music', videos: 'Videos' };

export type Capture = { success: true; path: string; metadata?: unknown } | { success: false; message?: string };

export interface EnricherDeps {
  browserUrl(windowTitle: string, processName: string): Promise<string | null>;
  // The icon file the program writes for `source` in `outputDir`.
  appIcon(source: string, outputDir: string | null): Promise<string | null>;
  // A local file as an address the page can show.
  toUrl(path: string): string;
  exists(path: string): Promise<boolean>;
  isDirectory(path: string): Promise<boolean>;
  home(): Promise<string>;
  // The desktop's own folders of each kind, best first (read once).
  knownFolders(): Promise<KnownFolderLists>;
  // The program that opens files with this extension, or null.
  associatedProgram(extension: string): Promise<string | null>;
  // The program of the first running process of that name, or null.
  processPath(name: string): Promise<string | null>;
  captureWindow(key: string): Promise<Capture>;
  captureRegion(region: Region): Promise<Capture>;
  ocr(imagePath: string): Promise<string>;
  uiaTree(windowKey: string): Promise<unknown[]>;
  dataRoot(): string | null;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void };
  perf?: PerformanceMonitor;
}

export interface EarlyCapture {
  result: Capture;
  targetWindowName: string;
}

const TAG = 'ContextEnricher';

export function cutOcr(t: string): string {
  return t.length > OCR_LIMIT ? t.slice(0, OCR_LIMIT) + TRIM_MARK : t;
}

// One line per control type, in order of first appearance, with at most 15 names each.
export function summariseTree(nodes: readonly unknown[]): string {
  const groups = new Map<string, string[]>();
  for (const n of nodes) {
    const o = (n ?? {}) as { control_type?: unknown; controlType?: unknown; name?: unknown };
    const type = text(o.control_type ?? o.controlType).trim() || 'Unknown';
    const names = groups.get(type) ?? [];
    groups.set(type, names);
    const name = text(o.name).trim();
    if (name && names.length < 15) names.push(name);
  }
  return [...groups].map(([t, names]) => '  [' + t + ']: ' + names.join(', ')).join('\n');
}

// Every element of a tree answer, flattened.
function flatten(nodes: readonly unknown[]): unknown[] {
  const out: unknown[] = [];
  const walk = (list: readonly unknown[]) => {
    for (const n of list) {
      out.push(n);
      const kids = (n as { children?: unknown })?.children;
      if (Array.isArray(kids)) walk(kids);
    }
  };
  walk(nodes);
  return out;
}

export class ContextEnricher {
  private activeId: string | null = null;
  private folders: Promise<KnownFolderLists> | null = null;

  constructor(private readonly deps: EnricherDeps) {}

  setActiveContextId(id: string | null): void {
    this.activeId = id;
  }

  private knownFolders(): Promise<KnownFolderLists> {
    this.folders ??= this.deps.knownFolders().catch((e) => {
      this.deps.log.warn(TAG, '读取系统文件夹失败:', e);
      return { desktop: [], downloads: [], documents: [], pictures: [], music: [], videos: [] };
    });
    return this.folders;
  }

  private async firstExisting(paths: readonly string[], dirOnly = false): Promise<string | null> {
    for (const p of [...new Set(paths)]) {
      try {
        if (dirOnly ? await this.deps.isDirectory(p) : await this.deps.exists(p)) return p;
      } catch {
        /* the next candidate */
      }
    }
    return null;
  }

  private async knownFolderPaths(kind: FolderKind): Promise<string[]> {
    const lists = await this.knownFolders();
    const home = await this.deps.home().catch(() => '');
    return [...(lists[kind] ?? []), ...(home ? [joinPath(home, HOME_NAMES[kind])] : [])];
  }

  async captureWindowScreenshotEarly(e: PickedElement): Promise<EarlyCapture | null> {
    try {
      const region = isRegionPick(e) ? regionOf(e) : null;
      if (region) return { result: await this.deps.captureRegion(region), targetWindowName: '' };
      if (isShellProcess(e.process_name)) return null;
      const key = windowKey(e, (m) => this.deps.log.info(TAG, m));
      if (!key) return null;
      const result = await this.deps.captureWindow(key);
      return result.success ? { result, targetWindowName: key } : null;
    } catch (err) {
      this.deps.log.warn(TAG, '提前截图失败:', err);
      return null;
    }
  }

  // The enriched record once its cheap part is known; `progress` gets copies while this pick is
  // the active one, the last with `_visual_enrichment_done` true.
  async enrichContextData(element: PickedElement, progress?: (r: PickedElement) => void, early?: Promise<EarlyCapture | null> | null): Promise<PickedElement> {
    const { deps } = this;
    const r: PickedElement = { ...element };
    const id = r._contextId ?? null;
    const report = () => {
      if (progress && id !== null && id === this.activeId) progress({ ...r });
    };
    const shell = isShellProcess(r.process_name);
    const name = text(r.name).trim();
    const title = text(r.window_title).trim();

    let url: Promise<string | null> = Promise.resolve(null);
    if (isBrowserProcess(r.process_name) && !r.browser_url) {
      url = deps.browserUrl(title || name, text(r.process_name)).catch((e) => {
        deps.log.warn(TAG, '获取浏览器地址失败:', e);
        return null;
      });
    }

    let iconSource = text(r.shortcut_path) || (!shell ? text(r.process_path) : '');
    if (!iconSource && r.process_name && !shell) {
      const found = await deps.processPath(bareProcess(r.process_name)).catch(() => null);
      if (found && isAbsolutePath(found)) iconSource = found;
    }

    // A known folder named by the item or by its window.
    if (!r.resolved_file_path && !r.shortcut_path && !r.is_directory) {
      for (const label of [name, title]) {
        const kind = KNOWN_NAMES[label.toLowerCase()];
        if (!kind) continue;
        const hit = await this.firstExisting(await this.knownFolderPaths(kind), true);
        if (hit) {
          r.resolved_file_path = hit;
          r.is_directory = true;
          r.name = SHOWN[kind];
          iconSource = hit;
          break;
        }
      }
    }

    const fileLike = (n: string) => FILE_LIKE_EXTENSIONS.some((x) => n.toLowerCase().endsWith(x));
    if (shell && name && !iconSource) {
      let folder = '';
      const resolved = text(r.resolved_file_path);
      if (resolved && parentOf(resolved)) folder = parentOf(resolved);
      else if (title && isAbsolutePath(title)) folder = title;
      else if (title && !resolved) {
        const kind = KNOWN_NAMES[title.toLowerCase()];
        if (kind) folder = (await this.firstExisting(await this.knownFolderPaths(kind), true)) ?? '';
      }
      if (fileLike(name)) {
        const home = await deps.home().catch(() => '');
        const candidates = [
          ...(folder ? [joinPath(folder, name)] : []),
          ...(await this.knownFolderPaths('desktop')).map((d) => joinPath(d, name)),
          ...(await this.knownFolderPaths('documents')).map((d) => joinPath(d, name)),
          ...(await this.knownFolderPaths('downloads')).map((d) => joinPath(d, name)),
        ];
        const hit = resolved || (await this.firstExisting(candidates));
        if (hit) r.resolved_file_path = hit;
        const program = await deps.associatedProgram(extensionOf(name)).catch(() => null);
        iconSource = program || text(r.resolved_file_path) || joinPath(home || '/', '__virtual__/' + name);
      } else if (folder) {
        r.resolved_file_path = folder;
        r.is_directory = true;
        r.name = title || lastPart(folder) || '当前文件夹';
        iconSource = text(r.process_path);
      }
    }

    if (shell && !iconSource && name && !fileLike(name) && !name.toLowerCase().endsWith('.lnk') && !r.resolved_file_path) {
      const home = await deps.home().catch(() => '');
      const kind = KNOWN_NAMES[name.toLowerCase()];
      const titleKind = KNOWN_NAMES[title.toLowerCase()];
      const candidates = [
        ...(kind ? await this.knownFolderPaths(kind) : []),
        ...(title && isAbsolutePath(title) ? [joinPath(title, name)] : []),
        ...(titleKind ? (await this.knownFolderPaths(titleKind)).map((d) => joinPath(d, name)) : []),
        ...(home ? ['Desktop', 'Documents', 'Downloads'].map((d) => joinPath(joinPath(home, d), name)) : []),
      ];
      const hit = await this.firstExisting(candidates, true);
      if (hit) {
        r.resolved_file_path = hit;
        r.is_directory = true;
        iconSource = hit;
      }
    }

    const all = deps.perf?.start('enricher_parallel_total');
    const iconTimer = deps.perf?.start('enricher_icon');
    const root = deps.dataRoot();
    const icon = iconSource
      ? deps
          .appIcon(iconSource, root ? joinPath(joinPath(root, 'loft'), 'temp') : null)
          .then((p) => {
            iconTimer?.end();
            if (p) {
              r.icon = deps.toUrl(p);
              report();
            }
          })
          .catch((e) => deps.log.warn(TAG, '获取图标失败:', e))
      : Promise.resolve();
    const shot = early ?? Promise.resolve(null);
    await Promise.allSettled([icon, shot, url.then((u) => u && (r.browser_url = u))]);
    all?.end();

    const region = isRegionPick(r) ? regionOf(r) : null;
    const visual = (!shell && !r.shortcut_path) || region !== null;
    const key = windowKey(r);
    if (visual && (region || key)) {
      r._visual_enrichment_done = false;
      void this.visual(r, region, key, shot, url, report);
    }
    return { ...r };
  }

  private async visual(r: PickedElement, region: Region | null, key: string, shot: Promise<EarlyCapture | null>, url: Promise<string | null>, report: () => void): Promise<void> {
    const { deps } = this;
    try {
      const earlier = await shot.catch(() => null);
      let capture: Capture | null = earlier?.result.success ? earlier.result : null;
      if (!capture) capture = await (region ? deps.captureRegion(region) : deps.captureWindow(key)).catch((e) => ({ success: false as const, message: String(e) }));
      if (capture.success) {
        r.screenshot_path = capture.path;
        r.screenshot_metadata = capture.metadata;
        report();
      }
      const address = await url;
      if (address) {
        r.browser_url = address;
        report();
      }
      const browser = isBrowserProcess(r.process_name);
      const ocr = async () => {
        if (!r.screenshot_path) return;
        if (browser && text(r.text_content).length >= 500 && !region) return;
        const t = await deps.ocr(r.screenshot_path).catch((e) => (deps.log.warn(TAG, 'OCR 失败:', e), ''));
        if (t) {
          r.ocr_text = cutOcr(t);
          report();
        }
      };
      const tree = async () => {
        if (!key) return;
        const raw = await deps.uiaTree(key).catch((e) => (deps.log.warn(TAG, '获取 UI 树失败:', e), null));
        if (!raw) return;
        const flat = flatten(raw);
        r.uia_tree_raw = raw;
        r.uia_tree_count = flat.length;
        r.uia_tree_summary = summariseTree(flat);
        if (browser && !r.browser_url) {
          const edits = flat.filter((n) => text((n as { control_type?: unknown }).control_type) === 'Edit') as { automation_id?: unknown; value?: unknown }[];
          const web = (v: unknown) => /^https?:\/\//i.test(text(v));
          const hit = edits.find((n) => n.automation_id === 'location') ?? edits.find((n) => web(n.value));
          if (hit && web(hit.value)) r.browser_url = text(hit.value);
          else if (!hit) r.browser_url = (await deps.browserUrl(text(r.window_title) || text(r.name), text(r.process_name)).catch(() => null)) ?? undefined;
        }
        report();
      };
      await Promise.allSettled([ocr(), tree()]);
    } finally {
      r._visual_enrichment_done = true;
      report();
    }
  }
}
