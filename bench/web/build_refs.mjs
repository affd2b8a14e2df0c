// Builds the reference pages of the page benchmarks into DIR: a static page with the same splash
// as the interface's pages, an empty Vue + Pinia page, and a bare page building rows.
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const web = resolve(import.meta.dirname, '../../web');
const { build } = await import(pathToFileURL(resolve(web, 'node_modules/vite/dist/node/index.js')).href);
const { bootHtml } = await import(pathToFileURL(resolve(web, 'build/boot_html.mjs')).href);

export async function buildRefs(out) {
  const root = resolve(import.meta.dirname, 'ref');
  await build({
    root,
    configFile: false,
    logLevel: 'warn',
    plugins: bootHtml(),
    resolve: { alias: { vue: resolve(web, 'node_modules/vue'), pinia: resolve(web, 'node_modules/pinia') } },
    build: {
      outDir: out,
      emptyOutDir: true,
      target: 'es2022',
      modulePreload: { polyfill: false },
      rollupOptions: { input: { empty: resolve(root, 'empty.html'), static: resolve(root, 'static.html'), rows: resolve(root, 'rows.html') } },
    },
  });
}
