// What the icon component costs a page: the empty Vue + Pinia page against the same page showing
// one icon, both built with the interface's icon set; JS + CSS loaded at start, raw and Brotli
// (q11), then the icon's own module and the list of the whole set (loaded only for a name that
// the sources do not use).   node bench/web/icon_bundle.mjs
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { fileBytes, pageBytes } from './page_bytes.mjs';

const web = resolve(import.meta.dirname, '../../web');
const { build } = await import(pathToFileURL(resolve(web, 'node_modules/vite/dist/node/index.js')).href);
const { iconSet } = await import(pathToFileURL(resolve(web, 'build/icon_set.mjs')).href);
const { bootHtml } = await import(pathToFileURL(resolve(web, 'build/boot_html.mjs')).href);

const out = mkdtempSync(join(tmpdir(), 'orbitane-icon-bundle-'));
const root = resolve(import.meta.dirname, 'ref');
try {
  await build({
    root,
    configFile: false,
    logLevel: 'warn',
    plugins: [...bootHtml(), iconSet(web)],
    resolve: { alias: { vue: resolve(web, 'node_modules/vue'), pinia: resolve(web, 'node_modules/pinia') } },
    build: {
      outDir: out,
      emptyOutDir: true,
      manifest: true,
      target: 'es2022',
      modulePreload: { polyfill: false },
      rollupOptions: { input: { empty: resolve(root, 'empty.html'), icon: resolve(root, 'icon.html') } },
    },
  });
  const manifest = JSON.parse(readFileSync(join(out, '.vite/manifest.json'), 'utf8'));
  const size = (file) => fileBytes(out, file);
  const atStart = (entry) => pageBytes(manifest, out, entry);
  const without = atStart('empty.html');
  const withIcon = atStart('icon.html');
  const star = size('assets/icons/PhStar.js');
  const names = Object.values(manifest).find((e) => e.file.includes('icon-names'));
  const list = names ? size(names.file) : { raw: 0, br: 0 };
  const kb = (n) => (n / 1024).toFixed(1);
  console.log(`page without Icon:  ${kb(without.raw)} KB raw, ${kb(without.br)} KB Brotli`);
  console.log(`page with Icon:     ${kb(withIcon.raw)} KB raw, ${kb(withIcon.br)} KB Brotli  (+${kb(withIcon.br - without.br)} KB Brotli)`);
  console.log(`the star's module:  ${kb(star.raw)} KB raw, ${kb(star.br)} KB Brotli, loaded when first shown`);
  console.log(`whole-set name list: ${kb(list.raw)} KB raw, ${kb(list.br)} KB Brotli, loaded only for a name the sources do not use`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
