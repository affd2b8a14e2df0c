// What the pointer keeps about each picked target: its type, the skills that fit it, the content
// gathered about it, and whether screenshot, OCR and element tree are to be expected.
import type { SkillDefinition } from '../../skills/types';
import { bareProcess, extensionOf, isBrowserProcess, text, type PickedElement } from './element';

export type TargetType = 'text_file' | 'doc_file' | 'image_file' | 'video_file' | 'archive_file' | 'executable' | 'directory' | 'app_window' | 'browser_page' | 'unknown';

const set = (s: string) => new Set(s.split(' '));
const TEXT = set('.txt .md .csv .json .xml .html .htm .log .ini .yaml .yml .toml .cfg .conf .py .js .ts .jsx .tsx .java .cpp .c .h .rs .go .rb .php .sh .bat .ps1 .cmd .css .scss .less .sql .env .gitignore');
const DOC = set('.docx .doc .xlsx .xls .pptx .ppt .pdf .epub .odt .ods .odp .rtf');
const IMAGE = set('.png .jpg .jpeg .bmp .webp .gif .svg .ico .tiff .tif');
const MEDIA = set('.mp4 .avi .mkv .mov .wmv .flv .webm .mp3 .wav .flac .aac .ogg .wma .m4a');
const ARCHIVE = set('.zip .rar .7z .tar .gz .bz2 .xz .tar.gz');
// Programs here are also desktop launchers, AppImages and packages.
const PROGRAM = set('.exe .msi .bat .cmd .lnk .appx .msix .desktop .appimage .deb');

function byExtension(ext: string): TargetType | null {
  if (!ext) return null;
  if (TEXT.has(ext)) return 'text_file';
  if (DOC.has(ext)) return 'doc_file';
  if (IMAGE.has(ext)) return 'image_file';
  if (MEDIA.has(ext)) return 'video_file';
  if (ARCHIVE.has(ext)) return 'archive_file';
  if (PROGRAM.has(ext)) return 'executable';
  return null;
}

export function determineTargetType(e: PickedElement): TargetType {
  if (e.ocr_capture_requested) return isBrowserProcess(e.process_name) || /safari|iexplore|arc\.exe/i.test(text(e.process_name)) ? 'browser_page' : 'app_window';
  if (e.is_directory) return 'directory';
  const path = text(e.resolved_file_path);
  if (path) return byExtension(extensionOf(path)) ?? 'text_file';
  const byName = byExtension(extensionOf(text(e.name)));
  if (byName) return byName;
  if (e.shortcut_path) return 'executable';
  if (isBrowserProcess(e.process_name)) return 'browser_page';
  if (e.control_type || e.process_name || e.screenshot_path) return 'app_window';
  return 'unknown';
}

export const TARGET_TYPE_SKILLS: Record<TargetType, string[]> = {
  text_file: ['fs.read', 'fs.write', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info', 'app.open', 'fs.search'],
  doc_file: ['fs.read', 'fs.write', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info', 'app.open', 'data.excel_process'],
  image_file: ['ocr.extract', 'app.open', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info'],
  video_file: ['app.open', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info'],
  archive_file: ['fs.decompress', 'fs.copy', 'fs.move', 'fs.delete', 'fs.info', 'app.open'],
  executable: ['app.open', 'app.uninstall', 'sys.kill_app', 'fs.info', 'fs.copy', 'fs.delete'],
  directory: ['fs.list_dir', 'fs.search', 'fs.compress', 'fs.disk_usage', 'fs.mkdir', 'app.open', 'fs.copy', 'fs.move', 'fs.delete'],
  app_window: ['screen.capture', 'ocr.extract', 'sys.window_focus_precise', 'sys.uia_get_tree', 'sys.uia_invoke', 'sys.kill_app', 'input.type', 'input.shortcut', 'input.mouse_click_at'],
  browser_page: ['web.fetch_content', 'web.search', 'screen.capture', 'ocr.extract', 'sys.window_focus_precise', 'input.type', 'input.shortcut'],
  unknown: [],
};

// One line per skill for the model: name, description and the parameters it needs.
export function skillLine(s: SkillDefinition): string {
  const props = s.parameters?.properties ?? {};
  const needed = s.parameters?.required?.length ? s.parameters.required : Object.keys(props);
  const list = needed.map((k) => k + ': ' + ((props[k] as { type?: string } | undefined)?.type || 'any'));
  return '- ' + s.name + ': ' + s.description + ' [' + (list.length ? list.join(', ') : '无参数') + ']';
}

export type CapabilityState = 'available' | 'pending' | 'unavailable';
export interface Capabilities {
  screenshot: CapabilityState;
  ocr: CapabilityState;
  uia: CapabilityState;
  unavailableReasons: Partial<Record<'screenshot' | 'ocr' | 'uia', string>>;
}

export interface KiteSession {
  id: string;
  targetType: TargetType;
  metadata: {
    name: string;
    controlType?: string;
    processName: string;
    resolvedPath: string;
    isDirectory: boolean;
    windowTitle: string;
    browserUrl?: string;
    fileExtension: string;
    ocrCaptureRequested: boolean;
    ocrCaptureRegion?: unknown;
    ocrCaptureSource?: string;
  };
  content: {
    text: string;
    screenshotPath?: string;
    screenshotMetadata?: unknown;
    ocrText?: string;
    uiaTreeSummary?: string;
    uiaTree?: unknown[];
    isTruncated: boolean;
    capabilities: Capabilities;
  };
  skills: { available: SkillDefinition[]; summary: string; display: { id: string; name: string; description: string }[] };
  createdAt: number;
  lastAccessedAt: number;
}

const WINDOWISH = new Set<TargetType>(['app_window', 'browser_page']);
export function capabilitiesOf(e: PickedElement, type: TargetType): Capabilities {
  const windowish = e.ocr_capture_requested === true || WINDOWISH.has(type);
  const state = (has: boolean, expected: boolean): CapabilityState => (has ? 'available' : expected ? 'pending' : 'unavailable');
  const c: Capabilities = {
    screenshot: state(!!e.screenshot_path, windowish),
    ocr: state(!!e.ocr_text, windowish || type === 'image_file'),
    uia: state(!!e.uia_tree_summary, windowish),
    unavailableReasons: {},
  };
  if (c.screenshot === 'unavailable') c.unavailableReasons.screenshot = '当前目标不是窗口类对象，默认不需要窗口截图。';
  if (c.ocr === 'unavailable') c.unavailableReasons.ocr = '当前目标不是图片或窗口类对象，默认不需要 OCR。';
  if (c.uia === 'unavailable') c.unavailableReasons.uia = '当前目标不是窗口类对象，默认不需要 UIA 元素树。';
  return c;
}

// When enrichment has ended, what is still pending will not come.
export function settleCapabilities(c: Capabilities, error?: string): void {
  for (const k of ['screenshot', 'ocr', 'uia'] as const) {
    if (c[k] !== 'pending') continue;
    c[k] = 'unavailable';
    c.unavailableReasons[k] = error || '上下文增强已结束，但该能力没有返回可用结果。';
  }
}

export interface SkillSource {
  get(name: string): SkillDefinition | undefined;
}

const MAX_SESSIONS = 3;

export class KiteContextStore {
  private readonly sessions = new Map<string, KiteSession>();

  constructor(
    private readonly skills: SkillSource,
    private readonly now: () => number = Date.now,
  ) {}

  determineTargetType = determineTargetType;

  private skillsFor(type: TargetType): KiteSession['skills'] {
    const available = TARGET_TYPE_SKILLS[type].map((n) => this.skills.get(n)).filter((s): s is SkillDefinition => !!s);
    return { available, summary: available.map(skillLine).join('\n'), display: available.map((s) => ({ id: s.name, name: s.name, description: s.description })) };
  }

  createSession(e: PickedElement): KiteSession {
    const id = text(e._contextId) || text(e.name) || 'kite_' + this.now();
    const type = determineTargetType(e);
    const path = text(e.resolved_file_path) || text(e.shortcut_path);
    const old = this.sessions.get(id);
    if (old) {
      this.sessions.delete(id);
      this.sessions.set(id, old);
      old.lastAccessedAt = this.now();
      if (old.targetType !== type || old.metadata.resolvedPath !== path || old.metadata.isDirectory !== (e.is_directory === true)) {
        old.targetType = type;
        old.metadata = this.metadataOf(e);
        old.skills = this.skillsFor(type);
      }
      if (!old.content.screenshotPath && e.screenshot_path) old.content.screenshotPath = e.screenshot_path;
      if (!old.content.ocrText && e.ocr_text) old.content.ocrText = e.ocr_text;
      if (!old.content.uiaTreeSummary && e.uia_tree_summary) old.content.uiaTreeSummary = e.uia_tree_summary;
      return old;
    }
    const s: KiteSession = {
      id,
      targetType: type,
      metadata: this.metadataOf(e),
      content: { text: '', screenshotPath: e.screenshot_path, screenshotMetadata: e.screenshot_metadata, ocrText: e.ocr_text, uiaTreeSummary: e.uia_tree_summary, uiaTree: e.uia_tree_raw, isTruncated: false, capabilities: capabilitiesOf(e, type) },
      skills: this.skillsFor(type),
      createdAt: this.now(),
      lastAccessedAt: this.now(),
    };
    this.sessions.set(id, s);
    while (this.sessions.size > MAX_SESSIONS) this.sessions.delete(this.sessions.keys().next().value as string);
    return s;
  }

  private metadataOf(e: PickedElement): KiteSession['metadata'] {
    const path = text(e.resolved_file_path) || text(e.shortcut_path);
    return {
      name: text(e.name) || '未命名',
      controlType: e.control_type,
      processName: text(e.process_name).toLowerCase(),
      resolvedPath: path,
      isDirectory: e.is_directory === true,
      windowTitle: text(e.window_title) || text(e.name) || bareProcess(e.process_name),
      browserUrl: e.browser_url,
      fileExtension: extensionOf(path || text(e.name)),
      ocrCaptureRequested: e.ocr_capture_requested === true,
      ocrCaptureRegion: e.ocr_capture_region,
      ocrCaptureSource: e.ocr_capture_source,
    };
  }

  getSession(id: string): KiteSession | null {
    return this.sessions.get(id) ?? null;
  }
  clearSession(id: string): void {
    this.sessions.delete(id);
  }
  clearAllSessions(): void {
    this.sessions.clear();
  }
  updateSessionContent(id: string, partial: Partial<KiteSession['content']>): void {
    const s = this.sessions.get(id);
    if (s) Object.assign(s.content, partial);
  }
  getSessionTextContent(id: string): string {
    const s = this.sessions.get(id);
    return s ? s.content.text || s.content.ocrText || '' : '';
  }
  hasSessionSkills(id: string): boolean {
    return (this.sessions.get(id)?.skills.available.length ?? 0) > 0;
  }
  // Skills become known after the registry was filled late.
  refreshSkills(id: string): void {
    const s = this.sessions.get(id);
    if (s) s.skills = this.skillsFor(s.targetType);
  }
}
