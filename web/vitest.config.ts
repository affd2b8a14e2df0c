// Unit tests of the interface (tests/web/unit), run by CTest with the label "web".
import { resolve } from 'node:path';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';
import { iconSet } from './build/icon_set.mjs';
import { miniAppSdk } from './build/mini_app_sdk.mjs';

const root = import.meta.dirname;

export default defineConfig({
  root,
  plugins: [vue(), iconSet(root), miniAppSdk(root)],
  // Tests outside the project folder find the project's packages (in page-like environments too).
  resolve: { dedupe: ['pinia', 'sql.js', 'jszip'] },
  // The tests live beside the other subsystems' tests, outside the project folder.
  server: { fs: { allow: [resolve(root, '..')] } },
  test: {
    dir: resolve(root, '../tests/web/unit'),
    include: ['**/*.test.ts'],
    environment: 'node',
    pool: 'threads',
    maxWorkers: 2,
  },
});
