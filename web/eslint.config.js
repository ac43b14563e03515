// Lint: the hooks rules and the floor order of the web folders (imports only run down).
import path from 'node:path';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';

// Floors, lowest first. A folder imports only from lower floors (and from itself).
const FLOORS = {
  shared: 0,
  shell: 1,
  library: 2,
  cloud: 2,
  generation: 3,
  chat: 3,
  windows: 4,
  canvas: 4,
  intake: 4,
  app: 5,
};
const webRoot = path.dirname(new URL(import.meta.url).pathname);

const floorRule = {
  meta: {
    type: 'problem',
    messages: {
      up: '{{from}}/ (floor {{fromFloor}}) must not import {{to}}/ (floor {{toFloor}}): imports only run down.',
      side: '{{from}}/ and {{to}}/ share a floor: pass what is needed as a prop or through a registry.',
      unknown: '{{folder}}/ has no floor: add it to FLOORS in eslint.config.js.',
    },
    schema: [],
  },
  create(context) {
    const file = context.filename;
    const parts = path.relative(webRoot, file).split(path.sep);
    // Files at the root (configs, set-up) stand outside the floors.
    if (parts.length < 2) return {};
    const from = parts[0];
    const isTest = /\.test\.tsx?$/.test(file);
    function check(node, source) {
      if (typeof source !== 'string' || !source.startsWith('.')) return;
      const to = path.relative(webRoot, path.resolve(path.dirname(file), source)).split(path.sep)[0];
      if (to === from) return;
      // Tests may render the whole main window through the app's test harness.
      if (isTest && to === 'app') return;
      for (const folder of [from, to]) {
        if (!(folder in FLOORS)) {
          context.report({ node, messageId: 'unknown', data: { folder } });
          return;
        }
      }
      const data = { from, to, fromFloor: FLOORS[from], toFloor: FLOORS[to] };
      if (FLOORS[to] > FLOORS[from]) context.report({ node, messageId: 'up', data });
      else if (FLOORS[to] === FLOORS[from]) context.report({ node, messageId: 'side', data });
    }
    return {
      ImportDeclaration: (node) => check(node.source, node.source.value),
      ExportNamedDeclaration: (node) => node.source && check(node.source, node.source.value),
      ExportAllDeclaration: (node) => check(node.source, node.source.value),
      ImportExpression: (node) => node.source.type === 'Literal' && check(node.source, node.source.value),
    };
  },
};

export default [
  { ignores: ['dist/**', 'node_modules/**', 'public/**'] },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { parser: tseslint.parser, ecmaVersion: 'latest', sourceType: 'module' },
    plugins: {
      'react-hooks': reactHooks,
      quillory: { rules: { floors: floorRule } },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'quillory/floors': 'error',
    },
  },
  {
    // Pages run commands through shared/bridge, typed by the generated shared/commands.gen.ts.
    files: ['**/*.{ts,tsx}'],
    ignores: ['shared/bridge.ts', 'shared/shell/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              regex: '(^|/)shell(/index)?$',
              importNames: ['invoke'],
              message: 'Run commands with invoke from shared/bridge (typed by shared/commands.gen.ts).',
            },
          ],
        },
      ],
    },
  },
];
