import { resolve } from 'node:path';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vite';
import { bootHtml } from './build/boot_html.mjs';
import { iconSet } from './build/icon_set.mjs';
import { miniAppSdk } from './build/mini_app_sdk.mjs';
import { PAGE_FILES } from './build/pages.mjs';

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: '/',
  publicDir: 'public',
  plugins: [vue(), ...bootHtml(), iconSet(root), miniAppSdk(root)],
  build: {
    outDir: process.env.ORBITANE_WEB_OUT ?? resolve(root, 'dist'),
    emptyOutDir: true,
    manifest: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: Object.fromEntries(PAGE_FILES.map((f) => [f.replace(/\.html$/, ''), resolve(root, f)])),
    },
  },
});
