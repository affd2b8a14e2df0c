// Builds the interface into one folder: the pages (Vite, one HTML entry per page) and the global
// API scripts, each a self-contained classic script under /__api/ that the shell puts first into
// every page. Usage: node scripts/build.mjs [--out DIR]; the folder defaults to web/dist.
import { spawnSync } from 'node:child_process';
import { copyFile, mkdir, rename, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { build } from 'vite';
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

// The PDF writer's Chinese font: a freely licensed TrueType from the system's font packages, cut
// down to the scripts Chinese documents use. Without the subsetter the whole file is packed; without
// the font the PDF writer falls back to its standard fonts.
async function packCjkFont(target) {
  const source = '/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf';
  if (!existsSync(source)) {
    console.warn(`web: ${source} is missing (scripts/setup installs it); PDFs will have no Chinese font`);
    return;
  }
  await mkdir(resolve(target, '..'), { recursive: true });
  const ranges = 'U+0020-007E,U+00A0-00FF,U+2000-206F,U+2100-22FF,U+2460-24FF,U+2500-26FF,U+3000-30FF,U+4E00-9FFF,U+FE30-FE4F,U+FF00-FFEF';
  for (const python of ['/usr/bin/python3', 'python3']) {
    const r = spawnSync(python, ['-m', 'fontTools.subset', source, `--unicodes=${ranges}`, `--output-file=${target}`], { stdio: 'ignore' });
    if (r.status === 0 && existsSync(target)) return;
  }
  console.warn('web: the font subsetter (python3-fonttools) is missing; packing the whole font');
  await copyFile(source, target);
}
