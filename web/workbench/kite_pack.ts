// Packing a generated page as a desktop mini-app: its manifest is found and read as data (never
// run), its pictures are made offline, the SDK scripts are written into it, and the backend writes
// the package. The page is model output, so the knowledge project it names is only packed when the
// user agrees, and no key of its chat configuration travels in the package.
import JSON5 from 'json5';
import { beforeHeadEnd, inlineScript } from '../shell/applet/open';
import { SDK_APP_FILE, SDK_COMPONENTS_FILE, sdkTexts } from '../shell/applet/sdk_texts';
import { randomBase36, type BundledPage } from '../flow/export/html_assets';

const TAG = '[VisualizerFile]';
type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);

// The literal starting at `text[start]` ("{"), through its matching "}", strings and comments
// skipped; null when it does not close.
export function objectLiteralAt(text: string, start: number): string | null {
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++;
    } else if (c === '/' && text[i + 1] === '/') {
      while (i < text.length && text[i] !== '\n') i++;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      if (end < 0) return null;
      i = end + 1;
    } else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return text.slice(start, i + 1);
  }
  return null;
}

function parseObject(text: string): Obj {
  const v: unknown = JSON5.parse(text);
  if (!isObj(v)) throw new Error('not an object');
  return v;
}

const assignmentRe = (name: string) => new RegExp(`(<script\\b[^>]*>[^]*?window\\.${name}\\s*=\\s*)(\\{[^]*?\\})(\\s*;\\s*</script>)`, 'i');
const scriptAssignment = (html: string, name: string) => assignmentRe(name).exec(html)?.[2] ?? null;

// The manifest the page carries, tried in order: the script assignment, the block the generator
// marks with 👇/👆, the legacy "'f_test':" block. Each is read as a data literal.
export function findManifest(html: string, log: { warn(...a: unknown[]): void }): { manifest: Obj | null; error: string | null } {
  let error: string | null = null;
  const attempt = (text: string | null, failure: string): Obj | null => {
    if (text == null) return null;
    try {
      return parseObject(text);
    } catch (e) {
      error = e instanceof Error ? e.message : String(e);
      log.warn(TAG + ' ' + failure, e);
      return null;
    }
  };
  const a = attempt(scriptAssignment(html, '__OB_APP_MANIFEST__'), '解析 __OB_APP_MANIFEST__ 失败');
  if (a) return { manifest: a, error };

  const lines = html.split('\n');
  const down = lines.findIndex((l) => l.includes('👇'));
  const up = down < 0 ? -1 : lines.findIndex((l, i) => i > down && l.includes('👆'));
  if (up > down) {
    const block = lines.slice(down + 1, up).join('\n').trim();
    let text: string | null;
    if (block.includes('database')) {
      const m = /\bdatabase\s*[:=]\s*\{/.exec(block);
      text = m ? objectLiteralAt(block, m.index + m[0].length - 1) : null;
    } else {
      text = '{' + block + '}';
    }
    const b = attempt(text ?? '', '解析 AI 注入数据失败');
    if (b) return { manifest: b, error };
  }

  const legacy = html.indexOf("'f_test':");
  if (legacy >= 0) {
    const open = html.indexOf('{', legacy);
    const close = open < 0 ? null : /\n {16}\};[ \t\r]*(?:\n|$)/.exec(html.slice(open));
    const text = open >= 0 && close ? html.slice(open, open + close.index + 1 + 16 + 1) : '';
    const c = attempt(text, '解析旧版 f_test 数据失败');
    if (c) return { manifest: c, error };
  }
  return { manifest: null, error };
}

// Every key naming a key, at any depth, left out.
function withoutKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(withoutKeys);
  if (!isObj(v)) return v;
  const out: Obj = {};
  for (const [k, x] of Object.entries(v)) if (!/^api[_-]?key$/i.test(k)) out[k] = withoutKeys(x);
  return out;
}

// The page with the keys of its chat configuration left out, so that none travels in a package.
export function withoutChatKeys(html: string): string {
  return html.replace(assignmentRe('__OB_CHAT_CONFIG__'), (whole, head: string, literal: string, tail: string) => {
    try {
      const clean = JSON.stringify(withoutKeys(parseObject(literal))).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
      return head + clean + tail;
    } catch {
      return whole;
    }
  });
}

// The page's manifest with its chat configuration merged over it (keys left out); the static-page
// manifest when the page has none.
export function pageManifest(html: string, appName: string, log: { info(...a: unknown[]): void; warn(...a: unknown[]): void }): Obj {
  const found = findManifest(html, log);
  let manifest = found.manifest;
  const chat = scriptAssignment(html, '__OB_CHAT_CONFIG__');
  if (chat != null) {
    try {
      const config = withoutKeys(parseObject(chat)) as Obj;
      manifest = { ...(manifest ?? {}), ...config };
      log.info(TAG + ' 成功解析 __OB_CHAT_CONFIG__:', config);
    } catch (e) {
      log.warn(TAG + ' 解析 __OB_CHAT_CONFIG__ 失败', e);
    }
  }
  if (manifest) return manifest;
  log.info(TAG + ' 未找到有效配置 (最近的解析错误: ' + (found.error ?? '无') + '), 降级为静态网页打包模式');
  return { appName, version: '1.0.0', description: '静态网页应用', isStaticPage: true };
}

export function manifestProject(manifest: Obj): string | null {
  for (const k of ['kbProjectId', 'project_id', 'id']) {
    const v = manifest[k];
    if ((typeof v === 'string' && v) || typeof v === 'number') return String(v);
  }
  return null;
}

// The page with both SDK scripts inline: in place of its first reference to each, else before
// "</head>" (or at the very start).
export function inlineSdkScripts(html: string, sdk: { app: string; components: string }): string {
  let out = html;
  for (const [file, text] of [
    [SDK_APP_FILE, sdk.app],
    [SDK_COMPONENTS_FILE, sdk.components],
  ] as const) {
    const re = new RegExp(`<script\\b[^>]*\\bsrc\\s*=\\s*["']?[^"'\\s>]*${file.replace(/[.-]/g, '\\$&')}["']?[^>]*>\\s*</script>`, 'i');
    const script = inlineScript(text);
    out = re.test(out) ? out.replace(re, () => script) : beforeHeadEnd(out, script + '\n');
  }
  return out;
}

export const appNameOf = (fileName: string) => fileName.replace(/\.html?$/i, '') || 'applet';

export interface PackHost {
  readTextFile(path: string): Promise<string>;
  exists(path: string): Promise<boolean>;
  // Copies the folder's files into `to`, sub-folders included.
  copyTree(from: string, to: string): Promise<void>;
  // Creates the folder `name` in the application's local data folder and answers its path.
  makeFolder(name: string): Promise<string>;
  removeTree(path: string): Promise<void>;
  bundle(html: string): Promise<BundledPage>;
  sdk: { app: string; components: string };
  customRoot(): string | null;
  createApp(args: {
    configJson: string;
    htmlContent: string;
    appName: string;
    projectId: string | null;
    customRoot: string | null;
    assetsDir: string | null;
  }): Promise<unknown>;
  progress(percent: number, text: string): void;
  pause(ms: number): Promise<void>;
  log: { info(...a: unknown[]): void; warn(...a: unknown[]): void; error(...a: unknown[]): void };
}

const folderOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '') || '/';

// Packs the page at `path` as `name`; `withProject` says whether the user agreed to pack the
// knowledge project its manifest names. The temporary picture folder goes in every case.
export async function packAsKiteApp(path: string, name: string, withProject: boolean, h: PackHost): Promise<string> {
  const appName = appNameOf(name.trim());
  let assetsDir: string | null = null;
  try {
    h.progress(5, '正在初始化打包环境...');
    await h.pause(600);
    const html = await h.readTextFile(path);

    h.progress(20, '正在解析应用元数据...');
    await h.pause(800);
    const manifest = pageManifest(html, name.trim(), h.log);
    const config = { ob_version: '1.0', template: 'epub-reader', appName: name.trim(), manifest };
    let customRoot: string | null = null;
    try {
      customRoot = h.customRoot();
    } catch (e) {
      h.log.warn(TAG + ' 获取 dataRootPath 失败，将使用默认路径:', e);
    }
    const projectId = withProject ? manifestProject(manifest) : null;

    h.progress(45, '正在收集离线资源资产...');
    await h.pause(1000);
    h.log.info(TAG + ' 开始收集和压缩外部图片资产...');
    const bundled = await h.bundle(withoutChatKeys(html));
    assetsDir = bundled.assetsDir;
    try {
      const local = folderOf(path) + '/assets';
      if (await h.exists(local)) {
        h.log.info(TAG + ' 发现同级 assets 目录: ' + local + '，合并打包...');
        assetsDir ??= await h.makeFolder('temp_assets_' + randomBase36());
        await h.copyTree(local, assetsDir);
        h.log.info(TAG + ' 成功合并本地 assets 资产。');
      }
    } catch (e) {
      h.log.warn(TAG + ' 检测或合并本地 assets 目录失败:', e);
    }

    h.progress(75, '正在编译生成 Kite 微应用...');
    await h.pause(1200);
    const htmlContent = inlineSdkScripts(bundled.htmlContent, h.sdk);
    h.log.info(TAG + ' 调用 create_desktop_kite_app，projectId: ' + projectId + ', customRoot: ' + customRoot);
    const result = await h.createApp({ configJson: JSON.stringify(config, null, 2), htmlContent, appName, projectId, customRoot, assetsDir });
    h.log.info(TAG + ' 打包成功:', result);

    h.progress(90, '正在清理临时环境...');
    await h.pause(500);
  } catch (e) {
    h.log.error(TAG + ' 打包为Kite应用失败:', e);
    throw e;
  } finally {
    if (assetsDir) {
      try {
        await h.removeTree(assetsDir);
        h.log.info(TAG + ' 已清理临时资源目录: ' + assetsDir);
      } catch (e) {
        h.log.warn(TAG + ' 清理临时资源目录失败:', e);
      }
    }
  }
  h.progress(100, '打包完成！');
  await h.pause(400);
  return name.trim();
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// The program's roads for packing: the fs plug-in, the bundler's own host, the backend packer.
export function programPackHost(
  invoke: Invoke,
  bundle: (html: string) => Promise<BundledPage>,
  opts: { userDataPath: () => string | null; progress: PackHost['progress']; makeFolder: (name: string) => Promise<string> },
): PackHost {
  const copyTree = async (from: string, to: string): Promise<void> => {
    await invoke('plugin:fs|mkdir', { path: to, options: { recursive: true } });
    const entries = (await invoke('plugin:fs|read_dir', { path: from })) as { name: string; isDirectory: boolean; isFile: boolean }[];
    for (const e of entries) {
      if (e.name === '.' || e.name === '..' || /[\\/]/.test(e.name)) continue;
      if (e.isDirectory) await copyTree(from + '/' + e.name, to + '/' + e.name);
      else if (e.isFile) await invoke('plugin:fs|copy_file', { fromPath: from + '/' + e.name, toPath: to + '/' + e.name });
    }
  };
  return {
    readTextFile: async (path) => String(await invoke('plugin:fs|read_text_file', { path })),
    exists: async (path) => Boolean(await invoke('plugin:fs|exists', { path })),
    copyTree,
    makeFolder: opts.makeFolder,
    removeTree: async (path) => void (await invoke('plugin:fs|remove', { path, options: { recursive: true } })),
    bundle,
    sdk: sdkTexts,
    customRoot: opts.userDataPath,
    createApp: (args) => invoke('create_desktop_kite_app', args),
    progress: opts.progress,
    pause: (ms) => new Promise((ok) => setTimeout(ok, ms)),
    log: { info: (...a) => console.log(...a), warn: (...a) => console.warn(...a), error: (...a) => console.error(...a) },
  };
}
