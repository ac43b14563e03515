import { defineConfig } from 'vitest/config';

// Calendar and day-key tests read local dates; pin the zone so they mean the same everywhere.
process.env.TZ = 'Asia/Shanghai';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    exclude: ['node_modules/**', 'dist/**'],
    setupFiles: ['./test-setup.ts'],
    restoreMocks: true,
    // Only a guard against a hung test: on two busy cores a first render of a page, or a board of
    // thousands of nodes, takes tens of seconds, and no test may depend on finishing sooner.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // Setting up a DOM costs a file several times what most tests take: components (.tsx) get
    // jsdom, other files run in node unless they ask for jsdom with a
    // `// @vitest-environment jsdom` first line.
    projects: [
      { extends: true, test: { name: 'dom', include: ['**/*.test.tsx'], environment: 'jsdom' } },
      { extends: true, test: { name: 'node', include: ['**/*.test.ts'], environment: 'node' } },
    ],
  },
});
