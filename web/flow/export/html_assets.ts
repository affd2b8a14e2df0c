// Makes a generated page work offline: its external pictures are fetched into a temporary folder
// (referenced as "./assets/…") and its web-font icons become inline SVG. Addresses come from model
// output, so only public addresses are fetched, only pictures are kept, and every remote SVG loses
// what could run.
import { isPublicUrl } from '../public_address';

const TAG = '[HtmlAssetBundler]';

export interface FetchedImage {
  data: Uint8Array;
  // The answer's declared type, when known.
  type?: string;
}

export interface BundlerHost {
  // A picture from `url`; throws on a failed or refused fetch.
  fetchImage(url: string): Promise<FetchedImage>;
  // The SVG text of one icon of the icon service; throws on failure.
  fetchIcon(prefix: string, name: string): Promise<string>;
  // Creates the folder `name` in the application's local data folder and answers its path.
  makeFolder(name: string): Promise<string>;
  writeFile(path: string, data: Uint8Array): Promise<void>;
  // The picture shrunk for the package (the input when that is not smaller).
  compress(data: Uint8Array): Promise<Uint8Array>;
  // Whether an address may be fetched (public addresses only when not given).
  admit?(url: string): boolean;
  log: { info(...a: unknown[]): void; warn(...a: unknown[]): void };
}

export interface BundledPage {
  htmlContent: string;
  assetsDir: string | null;
}

export const randomBase36 = (n = 8) => {
  let s = '';
  while (s.length < n) s += Math.random().toString(36).slice(2);
  return s.slice(0, n);
};

const startsWith = (b: Uint8Array, sig: number[], at = 0) => sig.every((x, i) => b[at + i] === x);

// The kind of picture the bytes are ('svg' or a raster format), or null when they are none.
export function sniffImage(b: Uint8Array): 'svg' | 'raster' | null {
  if (startsWith(b, [0x89, 0x50, 0x4e, 0x47]) || startsWith(b, [0xff, 0xd8, 0xff]) || startsWith(b, [0x47, 0x49, 0x46, 0x38])) return 'raster';
  if (startsWith(b, [0x52, 0x49, 0x46, 0x46]) && startsWith(b, [0x57, 0x45, 0x42, 0x50], 8)) return 'raster'; // WebP
  if (startsWith(b, [0x42, 0x4d]) || startsWith(b, [0x00, 0x00, 0x01, 0x00])) return 'raster'; // BMP, ICO
  if (startsWith(b, [0x66, 0x74, 0x79, 0x70], 4) && /^(avif|avis)$/.test(String.fromCharCode(...b.slice(8, 12)))) return 'raster';
  const head = new TextDecoder().decode(b.slice(0, 1024)).replace(/^\uFEFF/, '').trimStart();
  if (/^(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*)*(<!DOCTYPE svg[^>]*>\s*)?<svg[\s>]/i.test(head)) return 'svg';
  return null;
}

// The SVG element of `text` with no script, event handler, foreign content or script address, or
// null when the text is no SVG.
export function sanitizeSvgElement(text: string, doc: Document): Element | null {
  const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = parsed.documentElement;
  if (!root || root.localName !== 'svg' || parsed.getElementsByTagName('parsererror').length) return null;
  for (const el of Array.from(root.querySelectorAll('*'))) {
    const name = el.localName.toLowerCase();
    if (name === 'script' || name === 'foreignobject' || name === 'iframe' || name === 'embed' || name === 'object') {
      el.remove();
    }
  }
  for (const el of [root, ...Array.from(root.querySelectorAll('*'))]) {
    for (const attr of Array.from(el.attributes)) {
      const n = attr.name.toLowerCase();
      const isHref = n === 'href' || n.endsWith(':href');
      if (n.startsWith('on') || (isHref && /^\s*(javascript|data\s*:\s*text\/html)/i.test(attr.value.replace(/[\u0000-\u001f]/g, '')))) {
        el.removeAttribute(attr.name);
      }
    }
  }
  return doc.importNode(root, true) as Element;
}

export function sanitizeSvg(text: string): string | null {
  const doc = document.implementation.createHTMLDocument('');
  return sanitizeSvgElement(text, doc)?.outerHTML ?? null;
}

function iconParts(value: string): [string, string] | null {
  const cut = value.includes(':') ? value.indexOf(':') : value.includes('-') ? value.indexOf('-') : -1;
  if (cut <= 0 || cut === value.length - 1) return null;
  return [value.slice(0, cut), value.slice(cut + 1)];
}

async function inlineIcons(doc: Document, host: BundlerHost): Promise<void> {
  const icons = Array.from(doc.querySelectorAll('.iconify, [data-icon]'));
  await Promise.all(
    icons.map(async (el) => {
      const value = el.getAttribute('data-icon');
      const parts = value ? iconParts(value) : null;
      if (!value || !parts) return;
      try {
        const svg = sanitizeSvgElement(await host.fetchIcon(parts[0], parts[1]), doc);
        if (!svg) throw new Error('not an SVG');
        for (const attr of Array.from(el.attributes)) {
          if (attr.name === 'data-icon' || attr.name === 'class' || attr.name.toLowerCase().startsWith('on')) continue;
          svg.setAttribute(attr.name, attr.value);
        }
        const classes = Array.from(el.classList).filter((c) => c !== 'iconify');
        if (classes.length) svg.setAttribute('class', classes.join(' '));
        el.replaceWith(svg);
      } catch (e) {
        host.log.warn(TAG + ' 获取 Iconify 图标失败 (' + value + '):', e);
      }
    }),
  );
  for (const s of Array.from(doc.querySelectorAll('script[src*="iconify"]'))) s.remove();
}

export async function bundleHtmlAssets(html: string, host: BundlerHost): Promise<BundledPage> {
  try {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const images = Array.from(doc.querySelectorAll('img')).filter((img) => /^https?:\/\//i.test(img.getAttribute('src') ?? ''));
    if (!images.length) {
      host.log.info(TAG + ' 未发现需要离线化的外部图片。');
      return { htmlContent: html, assetsDir: null };
    }
    const admit = host.admit ?? isPublicUrl;
    const dir = await host.makeFolder('temp_assets_' + randomBase36());
    await Promise.all(
      images.map(async (img, index) => {
        const url = img.getAttribute('src') ?? '';
        try {
          if (!admit(url)) throw new Error('not a public address');
          const got = await host.fetchImage(url);
          const kind = sniffImage(got.data);
          if (!kind) throw new Error('not a picture');
          const declaredSvg = (got.type ?? '').toLowerCase().includes('svg') || /\.svg$/i.test(new URL(url).pathname);
          let name: string;
          let data: Uint8Array;
          if (kind === 'svg' || declaredSvg) {
            if (kind !== 'svg') throw new Error('not an SVG');
            const clean = sanitizeSvg(new TextDecoder().decode(got.data));
            if (clean == null) throw new Error('not an SVG');
            name = 'img_' + index + '_' + randomBase36() + '.svg';
            data = new TextEncoder().encode(clean);
          } else {
            name = 'img_' + index + '_' + randomBase36() + '.png';
            data = await host.compress(got.data);
          }
          await host.writeFile(dir.replace(/[\\/]+$/, '') + '/' + name, data);
          img.setAttribute('src', './assets/' + name);
          img.removeAttribute(':src');
        } catch (e) {
          host.log.warn(TAG + ' 下载图片失败，将保留原链接 (' + url + '):', e);
        }
      }),
    );
    await inlineIcons(doc, host);
    return { htmlContent: '<!DOCTYPE html>\n' + doc.documentElement.outerHTML, assetsDir: dir };
  } catch (e) {
    host.log.warn(TAG + ' 离线打包资产失败:', e);
    return { htmlContent: html, assetsDir: null };
  }
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
const LOCAL_DATA_DIRECTORY = 15; // the path plug-in's number of the application's local data folder
const TEMP_DIRECTORY = 12;
export const ICON_SERVICE = 'https://api.iconify.design';
let fetches = 0;

// The program's own roads: pictures through the backend's download (public addresses only, media
// answers only) into the temporary folder, icons through its text proxy, files through the fs
// plug-in.
export function programBundlerHost(invoke: Invoke, compress: (data: Uint8Array) => Promise<Uint8Array>, iconService = ICON_SERVICE): BundlerHost {
  return {
    async fetchImage(url) {
      const temp = String(await invoke('plugin:path|resolve_directory', { directory: TEMP_DIRECTORY })).replace(/[\\/]+$/, '');
      const id = 'bundle-' + Date.now() + '-' + ++fetches;
      const path = temp + '/orbitane-bundle-' + id;
      try {
        await invoke('fs_download_file', { id, url, targetPath: path, mediaOnly: true, publicOnly: true });
        const data = await invoke('plugin:fs|read_file', { path });
        return { data: data instanceof Uint8Array ? data : data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data as number[]) };
      } finally {
        await invoke('plugin:fs|remove', { path }).catch(() => {});
      }
    },
    async fetchIcon(prefix, name) {
      const url = iconService.replace(/\/+$/, '') + '/' + encodeURIComponent(prefix) + '/' + encodeURIComponent(name) + '.svg';
      return String(await invoke('proxy_http_get', { url, headers: {}, publicOnly: true }));
    },
    async makeFolder(name) {
      const root = String(await invoke('plugin:path|resolve_directory', { directory: LOCAL_DATA_DIRECTORY })).replace(/[\\/]+$/, '');
      const path = root + '/' + name;
      await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
      return path;
    },
    writeFile: async (path, data) => void (await invoke('plugin:fs|write_file', { path, data })),
    compress,
    log: { info: (...a) => console.log(...a), warn: (...a) => console.warn(...a) },
  };
}
