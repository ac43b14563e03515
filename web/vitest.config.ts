import { defineConfig } from 'vitest/config';

// Calendar and day-key tests read local dates; pin the zone so they mean the same everywhere.
process.env.TZ = 'Asia/Shanghai';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    environment: 'jsdom',
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules/**', 'dist/**'],
    setupFiles: ['./test-setup.ts'],
    restoreMocks: true,
    // Under a fully loaded machine the first render of a page can take seconds to import.
    testTimeout: 15000,
  },
});
