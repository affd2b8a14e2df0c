// Opening a mini-app in a window of its own: a plain HTML page gets the SDK written into a
// temporary copy beside it; a package is unpacked and either runs its own page (asset references
// turned into the program's file addresses) or names a built-in template, which is written out with
// the package's manifest. Each opening is a new window; what could not be prepared opens nothing.
import { SDK_APP_FILE, SDK_COMPONENTS_FILE } from './sdk_texts';
import { isEpubReader } from './templates';

const TAG = 'AppletWindow';
export const APPLET_TITLE = 'Orbitane Applet';

export interface AppletFiles {
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  remove(path: string): Promise<void>;
  mkdir(path: string): Promise<void>;
}

export interface AppletWindowSpec {
  url: string;
  title: string;
  width: number;
  height: number;
  center: boolean;
  decorations: boolean;
  transparent: boolean;
  resizable: boolean;
  visible: boolean;
}

export interface AppletHost {
  files: AppletFiles;
  // `unpack_kite_app`: the page or configuration file of the unpacked package.
  unpack(path: string, customRoot: string | null): Promise<string>;
  tempDir(): Promise<string>;
  // The settings' user data path, else the data root; null when neither is known.
  dataRoot(): string | null;
  // Whether a user is signed in; null when that cannot be told.
  signedIn(): boolean | null;
  toastError(text: string, ms: number): void;
  createWindow(label: string, spec: AppletWindowSpec): Promise<void>;
  // Runs `then` once the window labelled `label` is destroyed.
  onDestroyed(label: string, then: () => void): void;
  assetUrl(path: string): string;
  sdk: { app: string; components: string };
  template(name: string): Promise<string | null>;
  now(): number;
  log: { info(tag: string, ...a: unknown[]): void; warn(tag: string, ...a: unknown[]): void; error(tag: string, ...a: unknown[]): void };
}

export interface PreparedApplet {
  target: string;
  manifestPath: string;
  config: Record<string, unknown> | null;
  // A copy of a plain page, deleted when its window goes.
  temporary: boolean;
}

const isPackage = (path: string) => /\.(kite|obapp)$/i.test(path);
const folderOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '') || '/';
const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const join = (folder: string, name: string) => folder.replace(/[\\/]+$/, '') + '/' + name;
export const inlineScript = (text: string) => '<script>' + text.replace(/<\/(script)/gi, '<\\/$1') + '</script>';

// `insert` right before "</head>", else at the very top.
export function beforeHeadEnd(html: string, insert: string): string {
  const at = html.search(/<\/head>/i);
  return at < 0 ? insert + html : html.slice(0, at) + insert + html.slice(at);
}

// The page with the SDK scripts it lacks written in; the page itself when it has both.
export function withSdk(html: string, sdk: { app: string; components: string }): string {
  let insert = '';
  if (!html.includes(SDK_APP_FILE) && !html.includes('OrbitaneVisualEditor')) insert += inlineScript(sdk.app) + '\n';
  if (!html.includes(SDK_COMPONENTS_FILE)) insert += inlineScript(sdk.components) + '\n';
  return insert ? beforeHeadEnd(html, insert) : html;
}

// Every reference to the page's own "assets/" folder ("assets/x.png", "./assets/x.png") where an
// address starts (after a quote, "(", "=", a blank or at the start), turned into the program's file
// address of that file; references inside other addresses ("https://cdn/…/assets/x") stay.
export function rewriteAssets(html: string, folder: string, assetUrl: (path: string) => string): { html: string; changed: boolean } {
  let changed = false;
  const out = html.replace(/(^|["'(=\s])(\.\/)?assets\/([^"'\s)<>]+)/g, (_m, lead: string, _dot, name: string) => {
    changed = true;
    return lead + assetUrl(join(folder, 'assets/' + name));
  });
  return { html: out, changed };
}

// A file name made of an app name: no separators or characters a file system refuses.
export const safeFileName = (name: string) => name.replace(/[\\/:*?"<>|]/g, '_');

export class AppletOpener {
  constructor(private readonly host: AppletHost) {}

  async prepare(path: string): Promise<PreparedApplet | null> {
    const h = this.host;
    if (!isPackage(path)) {
      try {
        const html = await h.files.readTextFile(path);
        const page = withSdk(html, h.sdk);
        if (page === html) return { target: path, manifestPath: path, config: null, temporary: false };
        const copy = join(folderOf(path), '.ob_tmp_' + h.now() + '_' + baseName(path));
        await h.files.writeTextFile(copy, page);
        return { target: copy, manifestPath: path, config: null, temporary: true };
      } catch (e) {
        h.log.warn(TAG, '普通 HTML 注入 SDK 失败，降级使用原文件:', e);
        return { target: path, manifestPath: path, config: null, temporary: false };
      }
    }
    if (h.signedIn() === false) {
      h.toastError('请先登录 Orbitane，才能打开和使用该应用。', 5000);
      return null;
    }
    let unpacked: string;
    try {
      unpacked = await h.unpack(path, h.dataRoot());
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      h.log.error(TAG, '解包失败:', text);
      h.toastError(text, 8000);
      return null;
    }
    if (/index\.html$/i.test(unpacked)) {
      const folder = folderOf(unpacked);
      try {
        const html = await h.files.readTextFile(unpacked);
        const r = rewriteAssets(html, folder, h.assetUrl);
        if (r.changed) await h.files.writeTextFile(unpacked, r.html);
      } catch (e) {
        h.log.warn(TAG, '重写 asset 路径失败，图片等资源可能无法显示:', e);
      }
      let config: Record<string, unknown> | null = null;
      try {
        const parsed: unknown = JSON.parse(await h.files.readTextFile(join(folder, 'manifest.json')));
        config = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
      } catch {
        // no manifest: no configuration
      }
      return { target: unpacked, manifestPath: unpacked, config, temporary: false };
    }
    try {
      return await this.templateApp(unpacked);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      h.log.error(TAG, text);
      h.toastError(text, 8000);
      return null;
    }
  }

  // A package whose file is a configuration naming a built-in template.
  private async templateApp(configPath: string): Promise<PreparedApplet> {
    const h = this.host;
    let config: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(await h.files.readTextFile(configPath));
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not an object');
      config = parsed as Record<string, unknown>;
    } catch {
      throw new Error('无效的应用配置文件，JSON 解析失败');
    }
    const template = String(config.template ?? '');
    const page = isEpubReader(template) ? await h.template(template) : null;
    if (page == null) throw new Error('无法运行应用：未知模板 ' + template);
    const manifest = config.manifest && typeof config.manifest === 'object' ? config.manifest : {};
    // Every "<" escaped, so no text of the manifest can end or restart the script element.
    const script = '<script>window.__OB_APP_MANIFEST__ = ' + JSON.stringify(manifest).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029') + ';</script>\n';
    const html = withSdk(beforeHeadEnd(page, script), h.sdk);
    // A folder of its own, which is all the window may read.
    const folder = join(await h.tempDir(), 'orbitane_applet_' + h.now());
    await h.files.mkdir(folder);
    const name = safeFileName(typeof config.appName === 'string' && config.appName ? config.appName : 'applet') + '_' + h.now() + '.html';
    const target = join(folder, name);
    await h.files.writeTextFile(target, html);
    return { target, manifestPath: configPath, config, temporary: false };
  }

  async openAppletWindow(path: string, defaultTitle = APPLET_TITLE): Promise<string | null> {
    const h = this.host;
    const prepared = await this.prepare(path);
    if (!prepared) return null;
    const label = 'applet-' + h.now();
    const appName = prepared.config && typeof prepared.config.appName === 'string' ? prepared.config.appName : '';
    const spec: AppletWindowSpec = {
      url: h.assetUrl(prepared.target) + '?kite_path=' + encodeURIComponent(path),
      title: appName ? 'Orbitane - ' + appName : defaultTitle || APPLET_TITLE,
      width: 1024,
      height: 768,
      center: true,
      decorations: true,
      transparent: false,
      resizable: true,
      visible: true,
    };
    try {
      await h.createWindow(label, spec);
    } catch (e) {
      h.log.error(TAG, '创建窗口失败:', e);
      if (prepared.temporary) await h.files.remove(prepared.target).catch(() => {});
      return null;
    }
    if (prepared.temporary) {
      h.onDestroyed(label, () => {
        void h.files.remove(prepared.target).catch((e) => h.log.warn(TAG, '删除临时文件失败:', e));
      });
    }
    h.log.info(TAG, '已打开小程序窗口 ' + label + ': ' + path);
    return label;
  }
}
