// Builds the probe page's script, with the interface's icon set, into a folder of its own.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import vue from '@vitejs/plugin-vue';
import { build } from 'vite';
import { iconSet } from '../../../../web/build/icon_set.mjs';
import { miniAppSdk } from '../../../../web/build/mini_app_sdk.mjs';

const web = resolve(import.meta.dirname, '../../../../web');

/**
 * @param {string} [entry] the page script in this folder
 * @returns {Promise<string>} the folder: assets/probe.js and assets/probe.css
 */
export async function buildProbe(entry = 'probe.ts') {
  const out = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'orbitane-probe-'));
  await build({
    root: import.meta.dirname,
    configFile: false,
    // Where the test's context serves the folder: what the script names by address (a worker) is found there.
    base: '/__probe/',
    logLevel: 'warn',
    plugins: [vue(), iconSet(web), miniAppSdk(web)],
    resolve: { alias: { vue: resolve(web, 'node_modules/vue'), pinia: resolve(web, 'node_modules/pinia') } },
    build: {
      outDir: out,
      emptyOutDir: true,
      target: 'es2022',
      modulePreload: { polyfill: false },
      cssCodeSplit: false,
      rollupOptions: { input: resolve(import.meta.dirname, entry), output: { entryFileNames: 'assets/probe.js', assetFileNames: 'assets/probe[extname]' } },
    },
  });
  return out;
}
