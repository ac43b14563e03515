// End-to-end test of a data folder that cannot be written: a library of 300 items written with
// upsert_assets through tools/invoke, then the real executable started with that folder bound
// read-only. The library shows; a write fails with a text.
//
//   node readonly_library_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, png, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-readonly-library-e2e.png');
const ASSETS = 300;
const checks = new Checks('readonly-library-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

function writeLibrary(env, picture) {
  const lines = [JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })];
  const assets = [];
  for (let i = 0; i < ASSETS; i++) {
    const createdAt = 1_760_000_000_000 - i * 1000;
    assets.push(i % 2
      ? { id: `item-${i}`, type: 'text', name: `文本 ${i}`, content: `第 ${i} 条`, createdAt }
      : { id: `item-${i}`, type: 'image', name: `photo-${i}.png`, path: picture, createdAt });
  }
  lines.push(JSON.stringify({ cmd: 'upsert_assets', args: { assets } }));
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  return result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const CARD_IDS = `return [...document.querySelectorAll('[data-library-card]')].map((e) => e.dataset.libraryCard);`;

async function main() {
  let dataDir = '';
  const prepare = (env, home) => {
    const pictures = join(home, 'Pictures');
    mkdirSync(pictures, { recursive: true });
    const picture = join(pictures, 'picture.png');
    writeFileSync(picture, png(320, 200, [52, 211, 153], [14, 116, 144]));
    const replies = writeLibrary(env, picture);
    check('the library is written before the start', replies[1]?.ok === ASSETS, JSON.stringify(replies));
    dataDir = join(env.XDG_DATA_HOME, 'app.quillory.desktop.library');
  };
  const session = await launch(app, checks, {
    prefix: 'quillory-readonly-library-e2e-',
    prepare,
    readOnly: () => [dataDir],
  });
  const { wd, env } = session;
  try {
    const first = await until('the first cards', async () => {
      const ids = await wd.exec(CARD_IDS);
      return ids.length > 0 ? ids : null;
    }, 45_000).catch(() => []);
    check('the library shows its newest items', first[0] === 'item-0' && first.length > 1, JSON.stringify(first.slice(0, 5)));
    const count = await wd.invoke('get_asset_count', { options: {} });
    check('the library counts its items', count?.ok === ASSETS, JSON.stringify(count));
    const write = await wd.invoke('upsert_assets', { assets: [{ id: 'new-item', type: 'text', name: 'n', content: 'x', createdAt: 1 }] });
    check('a write fails with a text', typeof write?.error === 'string' && write.error.length > 0, JSON.stringify(write));
    await stillPage(wd).catch(() => {});
    grabScreen(env, screenshot);
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
  }
}

run({
  checks,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'unshare'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
