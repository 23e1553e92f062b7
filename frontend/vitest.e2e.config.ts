import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// The end-to-end suite lives in tests/e2e and uses this folder's packages.
const modules = resolve(__dirname, 'node_modules');

export default defineConfig({
  root: resolve(__dirname, '..'),
  // Keeps the run's cache beside this folder's packages, not in the repository root.
  cacheDir: resolve(modules, '.vite-e2e'),
  resolve: {
    alias: {
      'playwright-core': resolve(modules, 'playwright-core'),
      '@axe-core/playwright': resolve(modules, '@axe-core/playwright'),
    },
  },
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300000,
    hookTimeout: 180000,
    // A loaded two-core machine may take a while to draw a screen.
    expect: { poll: { timeout: 30000, interval: 100 } },
  },
});
