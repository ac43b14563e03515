import path from 'node:path';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

// The floor rule of eslint.config.js, on made-up files: imports only run down.
const web = path.dirname(new URL(import.meta.url).pathname);
const eslint = new ESLint({ cwd: web });

// The first lint loads the configuration and its parser and plugins: seconds on a quiet machine,
// far longer on a busy one. It is paid once here, outside the cases' own time limits.
beforeAll(async () => {
  await eslint.lintText('export {};\n', { filePath: path.join(web, 'shared/warm.ts') });
}, 300_000);

async function problems(file: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(`import { x } from '${source}';\nexport const y = x;\n`, {
    filePath: path.join(web, file),
  });
  return result.messages.filter((m) => m.ruleId === 'quillory/floors').map((m) => m.message);
}

describe('web floors', () => {
  it.each([
    ['library/a.ts', '../shell/b', null],
    ['canvas/deep/a.tsx', '../../library/b', null],
    ['app/a.tsx', '../canvas/b', null],
    ['shell/a.ts', './frame/b', null],
    ['shell/frame/a.ts', '../../library/b', 'must not import library/'],
    ['shared/a.ts', '../shell/b', 'must not import shell/'],
    ['canvas/a.ts', '../windows/b', 'share a floor'],
    ['library/a.ts', '../app/testing/mainWindow', 'must not import app/'],
    ['generation/a.ts', '../canvas/b', 'must not import canvas/'],
    ['library/a.test.tsx', '../app/testing/mainWindow', null],
    ['nowhere/a.ts', '../shared/b', 'nowhere/ has no floor'],
  ])('%s importing %s', async (file, source, expected) => {
    const found = await problems(file, source);
    if (expected === null) expect(found).toEqual([]);
    else expect(found).toEqual([expect.stringContaining(expected)]);
  });
});

describe('commands go through shared/bridge', () => {
  async function restricted(file: string, line: string): Promise<string[]> {
    const [result] = await eslint.lintText(`${line}\nexport const y = invoke;\n`, { filePath: path.join(web, file) });
    return result.messages.filter((m) => m.ruleId === 'no-restricted-imports').map((m) => m.message);
  }
  it.each([
    ['library/a.ts', "import { invoke } from '../shared/shell';", true],
    ['windows/note/a.ts', "import { invoke } from '../../shared/shell/index';", true],
    ['shared/a.ts', "import { invoke } from './shell';", true],
    ['library/a.ts', "import { invoke } from '../shared/bridge';", false],
    ['library/a.ts', "import { convertFileSrc as invoke } from '../shared/shell';", false],
    ['shared/shell/plugins.ts', "import { invoke } from './index';", false],
  ])('%s: %s', async (file, line, refused) => {
    const found = await restricted(file, line);
    expect(found.length > 0).toBe(refused);
  });
});
