import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { host: '127.0.0.1', port: 5173 },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The entry page names exactly one script and one style sheet; everything the
    // editor needs is loaded on demand from the same /assets/ folder.
    modulePreload: false,
    cssCodeSplit: true,
    chunkSizeWarningLimit: 8000,
    target: 'es2022',
  },
  worker: {
    format: 'es',
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    pool: 'threads',
    maxWorkers: 2,
    css: false,
    restoreMocks: true,
    // The machine is shared with compiler jobs: allow slow component tests.
    testTimeout: 20000,
  },
});
