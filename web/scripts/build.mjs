// Builds the interface into one folder: the pages (Vite, one HTML entry per page) and the global
// API scripts, each a self-contained classic script under /__api/ that the shell puts first into
// every page. Usage: node scripts/build.mjs [--out DIR]; the folder defaults to web/dist.
import { mkdir, rename, rm } from 'node:fs/promises';
import { resolve } from 'node:path';
import { build } from 'vite';
import { packCjkFont } from '../build/cjk_font.mjs';
import { API_SCRIPTS } from '../build/pages.mjs';
import { writePolicies } from '../build/policy.mjs';

const root = resolve(import.meta.dirname, '..');
const i = process.argv.indexOf('--out');
const out = resolve(i > 0 ? process.argv[i + 1] : resolve(root, 'dist'));
process.env.ORBITANE_WEB_OUT = out;
await build({ root, configFile: resolve(root, 'vite.config.ts'), logLevel: 'warn' });

// Vite's manifest is for the benchmarks, not for the pages: keep it beside the folder.
await rename(resolve(out, '.vite/manifest.json'), `${out}.manifest.json`);
await rm(resolve(out, '.vite'), { recursive: true, force: true });

await mkdir(resolve(out, '__api'), { recursive: true });
for (const name of API_SCRIPTS) {
  const entry = name === 'core' ? 'api/core.ts' : `api/plugins/${name}.ts`;
  await build({
    root,
    configFile: false,
    logLevel: 'warn',
    publicDir: false,
    build: {
      outDir: resolve(out, '__api'),
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      reportCompressedSize: false,
      lib: { entry: resolve(root, entry), formats: ['iife'], name: `__orbitane_${name.replace('-', '_')}`, fileName: () => `${name}.js` },
    },
  });
}
await packCjkFont(resolve(out, 'fonts', 'cjk-sans.ttf'));
await writePolicies(out, API_SCRIPTS.map((name) => `__api/${name}.js`));
console.log(`web: built into ${out}`);

