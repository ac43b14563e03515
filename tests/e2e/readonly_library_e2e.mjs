// End-to-end test of a data folder that cannot be written: a library of 300 items written with
// upsert_assets through tools/invoke, then the real executable started with that folder bound
// read-only. The library shows; a write fails with a text that says why, and the page says so.
//
//   node readonly_library_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, stillPage, until } from './harness.mjs';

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

const READ_ONLY_TEXT = 'the library is read-only because its file or folder cannot be written: ';
const PAGE_READ_ONLY_TEXT = '数据文件夹无法写入，素材库只能查看，改动暂时无法保存';
const NOTE = '只读文件夹里的笔记';
// The toast keeps its last text while hidden: that text, then each one shown after it.
const TOAST_RECORDER = `
  const label = () => document.querySelector('.q-toast__label')?.textContent ?? '';
  window.__toasts = label() ? [label()] : [];
  new MutationObserver(() => {
    const text = label();
    if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
  }).observe(document.querySelector('.q-toast'), { childList: true, subtree: true, characterData: true });
  return true;`;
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
    check('the library shows its newest items', first[0] === 'item-0' && first[1] === 'item-1', JSON.stringify(first.slice(0, 5)));
    const count = await wd.invoke('get_asset_count', { options: {} });
    check('the library counts its items', count?.ok === ASSETS, JSON.stringify(count));
    // What the page was told last and what it is told from now on.
    await wd.exec(TOAST_RECORDER);
    const write = await wd.invoke('upsert_assets', { assets: [{ id: 'new-item', type: 'text', name: 'n', content: 'x', createdAt: 1 }] });
    check('a write fails with a text that says why', String(write?.err ?? '').startsWith(READ_ONLY_TEXT), JSON.stringify(write));

    // A note written in the window is refused, and the page says the folder cannot be written.
    await passIntro(wd);
    await wd.clickWhenShown('[data-quick-note-button]');
    const area = await until('the quick note', () => wd.find('[data-quick-note] textarea'), 10_000);
    await wd.sendKeys(area, NOTE);
    await wd.sendKeys(area, '\uE007');
    const told = await until('the page to say why', async () => {
      const toasts = await wd.exec('return window.__toasts;');
      return toasts.includes(PAGE_READ_ONLY_TEXT) ? toasts : null;
    }, 20_000).catch(async () => wd.exec('return window.__toasts;'));
    check('the page says the folder cannot be written', Array.isArray(told) && told.includes(PAGE_READ_ONLY_TEXT), JSON.stringify(told));
    const after = await wd.invoke('get_asset_count', { options: {} });
    const found = await wd.invoke('get_asset_count', { options: { keyword: NOTE } });
    check('nothing was stored', after?.ok === ASSETS && found?.ok === 0, `${JSON.stringify(after)} ${JSON.stringify(found)}`);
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
