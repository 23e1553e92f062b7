import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// One HTML page, one script bundle and one style sheet under assets/, with
// fixed names so the executable can embed the folder as it is.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // The page's own console lines are expected; keep the run readable.
    onConsoleLog: (line) => !line.startsWith('[tavrel]'),
  },
});
