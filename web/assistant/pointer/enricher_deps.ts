// The enricher over the program's commands: the browser address through the accessibility layer,
// icons, the XDG folders, the program the desktop opens a file type with (its mimeapps.list
// choice), captures, OCR and window trees.
import type { EnricherDeps, KnownFolderLists } from './enricher';
import type { PerformanceMonitor } from './performance';

export type CommandCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// Media types of the file kinds a picked item is recognised as.
const MEDIA_TYPES: Record<string, string> = {
  '.docx': 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', '.doc': 'application/msword', '.pdf': 'application/pdf',
  '.xlsx': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', '.xls': 'application/vnd.ms-excel',
  '.pptx': 'application/vnd.openxmlformats-officedocument.presentationml.presentation', '.ppt': 'application/vnd.ms-powerpoint',
  '.epub': 'application/epub+zip', '.txt': 'text/plain', '.rtf': 'application/rtf', '.csv': 'text/csv', '.md': 'text/markdown', '.json': 'application/json', '.xml': 'application/xml',
  '.html': 'text/html', '.htm': 'text/html', '.zip': 'application/zip', '.rar': 'application/vnd.rar', '.7z': 'application/x-7z-compressed', '.tar': 'application/x-tar', '.gz': 'application/gzip',
  '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.png': 'image/png', '.gif': 'image/gif', '.bmp': 'image/bmp', '.svg': 'image/svg+xml', '.webp': 'image/webp', '.ico': 'image/vnd.microsoft.icon',
  '.mp3': 'audio/mpeg', '.wav': 'audio/x-wav', '.flac': 'audio/flac', '.aac': 'audio/aac', '.ogg': 'audio/ogg', '.mp4': 'video/mp4', '.avi': 'video/x-msvideo', '.mkv': 'video/x-matroska',
  '.mov': 'video/quicktime', '.wmv': 'video/x-ms-wmv', '.flv': 'video/x-flv', '.py': 'text/x-python', '.js': 'text/javascript', '.ts': 'text/x-typescript', '.java': 'text/x-java',
  '.cpp': 'text/x-c++src', '.c': 'text/x-csrc', '.rs': 'text/rust', '.go': 'text/x-go',
};

// The path plug-in's numbers of the six folders.
const FOLDER_IDS = { desktop: 18, downloads: 7, documents: 6, pictures: 8, music: 1, videos: 10, home: 21 } as const;

interface Shot {
  path?: string;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  scale_factor?: number;
}
const shot = (s: unknown) => {
  const r = (s ?? {}) as Shot;
  return r.path ? { success: true as const, path: r.path, metadata: { x: r.x, y: r.y, width: r.width, height: r.height, scale_factor: r.scale_factor } } : { success: false as const, message: '截图失败' };
};

export interface CommandEnricherParts {
  call: CommandCall;
  fs: { exists(p: string): Promise<boolean>; stat(p: string): Promise<unknown> };
  toUrl(path: string): string;
  dataRoot(): string | null;
  log: EnricherDeps['log'];
  perf?: PerformanceMonitor;
}

export function commandEnricherDeps(p: CommandEnricherParts): EnricherDeps {
  const dir = async (id: number) => String((await p.call('plugin:path|resolve_directory', { directory: id })) ?? '');
  return {
    browserUrl: async (windowTitle, processName) => ((await p.call('cmd_get_browser_url', { windowTitle, processName })) as string | null) || null,
    appIcon: async (filePath, outputDir) => ((await p.call('get_app_icon', { filePath, customRoot: null, projectFolderName: null, outputDir })) as string | null) || null,
    toUrl: p.toUrl,
    exists: (path) => p.fs.exists(path),
    isDirectory: async (path) => {
      try {
        return ((await p.fs.stat(path)) as { isDirectory?: boolean } | null)?.isDirectory === true;
      } catch {
        return false;
      }
    },
    home: () => dir(FOLDER_IDS.home),
    knownFolders: async () => {
      const out = {} as KnownFolderLists;
      for (const k of ['desktop', 'downloads', 'documents', 'pictures', 'music', 'videos'] as const) out[k] = await dir(FOLDER_IDS[k]).then((d) => (d ? [d] : []), () => []);
      return out;
    },
    associatedProgram: async (extension) => {
      const mimeType = MEDIA_TYPES[extension];
      if (!mimeType) return null;
      const r = (await p.call('desktop_skill_op', { op: 'default_app', args: { mimeType } })) as { status?: string; file?: string } | null;
      return r?.status === 'found' && r.file ? r.file : null;
    },
    // The picker's record carries the program of the picked window's process already.
    processPath: async () => null,
    captureWindow: async (appName) => shot(await p.call('take_screenshot', { appName, flowId: null, monitorIndex: null })),
    captureRegion: async (r) => shot(await p.call('take_region_screenshot', { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height), flowId: null })),
    ocr: async (imagePath) => String(((await p.call('perform_ocr_structured', { imagePath })) as { full_text?: string } | null)?.full_text ?? '').trim(),
    uiaTree: async (windowTitle) => {
      const t = await p.call('cmd_uia_get_window_tree', { windowTitle });
      return Array.isArray(t) ? t : [];
    },
    dataRoot: p.dataRoot,
    log: p.log,
    perf: p.perf,
  };
}
