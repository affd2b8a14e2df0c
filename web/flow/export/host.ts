// What the exporters reach the page and the program through; a test hands in its own.
import { orbitane } from '../../api/global';
import { invoke } from '../../pages/runtime/bridge';
import { Logger } from '../../pages/runtime/logger';
import { useSleekToast } from '../../pages/widgets/toast';
import { downloadPublicMedia, tempDownload } from '../../pages/remote_media';

export interface SaveDialogOptions {
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

export interface ExportLog {
  info(line: string): void;
  warn(line: string): void;
  error(line: string): void;
}

export interface ExportHost {
  writeFile(path: string, data: Uint8Array): Promise<void>;
  // The chosen path or null when cancelled; throws when the page has no dialog.
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  // The page's own download of a file, for pages outside the program.
  download(name: string, data: Uint8Array, mime: string): void;
  // Images and the fonts served by the interface.
  fetch(url: string, init?: { signal?: AbortSignal }): Promise<Response>;
  // How long an image may take to load (imageTimings.timeoutMs when not given).
  imageTimeoutMs?: number;
  // Tells the user how an export went.
  notify(message: string, kind: 'success' | 'info' | 'error'): void;
  log: ExportLog;
  // The fonts installed on this system, when the page may list them.
  localFonts?(): Promise<LocalFont[]>;
  // Draws a chart option off-screen into a PNG; null when this page cannot draw.
  renderChart?(option: object, width: number, height: number): Promise<Uint8Array | null>;
}

export interface LocalFont {
  family: string;
  fullName: string;
  postscriptName: string;
  blob(): Promise<Blob>;
}

const TAG = 'Export';

function pageDownload(name: string, data: Uint8Array, mime: string): void {
  const url = URL.createObjectURL(new Blob([data as BlobPart], { type: mime }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}

// One picture through the backend's download into the temporary folder, read back and removed,
// as a Response.
async function publicDownload(url: string, signal?: AbortSignal): Promise<Response> {
  const fs = orbitane().fs;
  if (!fs) throw new Error('the file-system plug-in is not installed in this page');
  const { id, path } = await tempDownload('export-image', (id) => id + '.img');
  signal?.throwIfAborted();
  try {
    await downloadPublicMedia(id, url, path);
    signal?.throwIfAborted();
    const bytes = await fs.readFile(path);
    return new Response(bytes as BlobPart, { status: 200 });
  } finally {
    await fs.remove(path).catch(() => {});
  }
}

// The page's toast: failures as errors, the rest as successes.
const toastNotify: ExportHost['notify'] = (message, kind) => {
  const toast = useSleekToast();
  if (kind === 'error') toast.error(message);
  else toast.success(message);
};

// The host of a page of the program (or of a page opened outside it).
export function pageExportHost(notify: ExportHost['notify'] = toastNotify): ExportHost {
  const g = globalThis as { queryLocalFonts?: () => Promise<LocalFont[]> };
  return {
    writeFile(path, data) {
      const fs = orbitane().fs;
      if (!fs) throw new Error('the file-system plug-in is not installed in this page');
      return fs.writeFile(path, data);
    },
    saveDialog: (options) => invoke('plugin:dialog|save', { options }),
    download: pageDownload,
    // A picture a document names is fetched by the backend, and only from a public address (never
    // this machine or its network, whatever the name resolves to); the interface's own files
    // (fonts) come through the page.
    fetch: (url, init) => (/^https?:\/\//i.test(url) ? publicDownload(url, init?.signal) : fetch(url, init)),
    notify,
    log: { info: (l) => Logger.info(TAG, l), warn: (l) => Logger.warn(TAG, l), error: (l) => Logger.error(TAG, l) },
    localFonts: typeof g.queryLocalFonts === 'function' ? () => g.queryLocalFonts!() : undefined,
    renderChart: typeof document === 'undefined' ? undefined : (option, w, h) => import('./chart_render').then((m) => m.renderChartPng(option, w, h)),
  };
}
