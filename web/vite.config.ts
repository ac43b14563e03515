import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const root = import.meta.dirname;

// Two entry documents served from the application's own origin at its root.
export default defineConfig({
  root,
  base: '/',
  plugins: [react()],
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        note: resolve(root, 'note.html'),
      },
      output: {
        // One shared module for every page: React, the shell bridge and web/shared.
        manualChunks(id) {
          if (id.includes('/node_modules/') || id.includes('/web/shared/')) return 'shared';
          return undefined;
        },
      },
    },
  },
});
