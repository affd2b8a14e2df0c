// End-to-end tests of the interface (tests/web/e2e): the program in browser mode, driven in
// Chromium. ORBITANE_EXE names the program; CTest sets it.
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

const root = import.meta.dirname;

export default defineConfig({
  root,
  server: { fs: { allow: [resolve(root, '..')] } },
  test: {
    dir: resolve(root, '../tests/web/e2e'),
    include: ['**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    maxWorkers: 2,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
