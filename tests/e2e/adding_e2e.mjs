// End-to-end test of adding items to the library in the real executable under Xvfb: texts and an
// image pasted through the X clipboard (xclip), files and a folder dropped from a small GTK drag
// source driven by xdotool, the new items with thumbnails, all kept across a restart.
//
//   node adding_e2e.mjs /path/to/quillory /path/to/invoke /path/to/drag_source [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, stillPage, until } from './harness.mjs';
import { dropFiles as dropOnScreen, mainWindowGeometry, putOnClipboard, sh, stopClipboard } from './x_input.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const dragSource = process.argv[4];
const screenshot = process.argv[5] ?? join(tmpdir(), 'quillory-adding-e2e.png');
const PASTES = Number(process.env.E2E_PASTES ?? 20);
const DROPS = 3;
const checks = new Checks('adding-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

/** Control+V into the main window, through the X server as a keyboard would send it. */
async function pressPaste(wd, env) {
  await wd.exec(`if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur(); return true;`);
  const main = mainWindowGeometry(env);
  if (main) sh('xdotool', ['windowfocus', '--sync', main.id], env);
  sh('xdotool', ['key', '--clearmodifiers', 'ctrl+v'], env);
}

async function dropFiles(env, files, target) {
  check('the drag source shows', await dropOnScreen(env, dragSource, files, target));
}

async function main() {
  let files = [];
  let folder = '';
  const prepare = (env, home) => {
    const dir = join(home, 'Desktop');
    mkdirSync(dir, { recursive: true });
    files = [
      join(dir, 'sunset.png'),
      join(dir, 'forest.png'),
    ];
    writeFileSync(files[0], png(640, 400, [250, 120, 40], [90, 20, 120]));
    writeFileSync(files[1], png(400, 600, [20, 160, 60], [10, 40, 30]));
    writeFileSync(join(dir, 'pasted.png'), png(300, 200, [30, 90, 250], [250, 250, 250]));
    folder = join(dir, 'clips');
    mkdirSync(folder);
    const ff = sh('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x120:rate=10', '-pix_fmt', 'yuv420p', join(folder, 'clip.mp4')], env);
    check('a short video is made for the dropped folder', ff.status === 0, ff.stderr);
    const setup = sh(invokeTool, [], env, `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`);
    check('the SQLite library is set up', setup.stdout.includes('sqlite'), setup.stdout + setup.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-adding-e2e-', prepare });
  const { wd, env, home } = session;
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);

    // Paste texts many times through the X clipboard, as a user would one after another.
    for (let i = 0; i < PASTES; i++) {
      const clip = await putOnClipboard(env, { text: `粘贴的笔记 ${i}` });
      await pressPaste(wd, env);
      await until(`pasted text ${i}`, async () => (await allAssets(wd)).some((a) => a.content === `粘贴的笔记 ${i}`), 8_000).catch(() => false);
      await stopClipboard(clip);
    }
    const texts = (await allAssets(wd)).filter((a) => a.type === 'text' && String(a.content).startsWith('粘贴的笔记'));
    check(`${PASTES} pasted texts are stored as text items`, texts.length === PASTES && texts.every((a) => a.name === '文本片段'), String(texts.length));

    // A pasted link and a pasted image.
    let clip = await putOnClipboard(env, { text: 'https://example.test/reference' });
    await pressPaste(wd, env);
    const link = await until('the pasted link', async () => (await allAssets(wd)).find((a) => a.isUrl), 8_000).catch(() => null);
    check('a pasted address becomes a link item "网址链接"', link?.name === '网址链接', JSON.stringify(link));
    await stopClipboard(clip);
    clip = await putOnClipboard(env, { file: join(home, 'Desktop', 'pasted.png'), type: 'image/png' });
    await pressPaste(wd, env);
    const pasted = await until('the pasted image', async () => (await allAssets(wd)).find((a) => a.type === 'image' && String(a.name).startsWith('粘贴图')), 10_000).catch(() => null);
    check('a pasted image becomes an image item', Boolean(pasted), JSON.stringify(pasted)?.slice(0, 200));
    await stopClipboard(clip);

    // Drop two images and a folder from another application, a few times.
    const geometry = mainWindowGeometry(env);
    check('the main window is on the screen', Boolean(geometry && geometry.w > 100), JSON.stringify(geometry));
    const target = { x: geometry.x + Math.round(geometry.w / 2), y: geometry.y + Math.round(geometry.h / 2) };
    for (let i = 0; i < DROPS; i++) {
      await dropFiles(env, [...files, folder], target);
      const count = await until(`drop ${i + 1}`, async () => {
        const n = (await allAssets(wd)).filter((a) => a.name === 'sunset.png' || a.name === 'forest.png' || a.name === 'clips').length;
        return n >= 3 * (i + 1) ? n : null;
      }, 10_000).catch(() => 0);
      check(`drop ${i + 1} adds the two images and the folder`, count === 3 * (i + 1), String(count));
    }
    const dropped = (await allAssets(wd)).filter((a) => ['sunset.png', 'forest.png', 'clips'].includes(a.name));
    const dir = dropped.find((a) => a.name === 'clips');
    check('the folder is one item without an address', dir?.isDirectory === true && !dir.url, JSON.stringify(dir));
    const cachedImage = await until('cached copies of the dropped images', async () => {
      const list = (await allAssets(wd)).filter((a) => a.name === 'sunset.png');
      return list.length > 0 && list.every((a) => a.path && a.path !== files[0] && a.sourceUrl === files[0]) ? list[0] : null;
    }, 15_000).catch(() => null);
    check('dropped images are cached, keeping where they came from', Boolean(cachedImage));

    // Beside the folder rail the grid has one column: two cards fill the view.
    await wd.exec(`document.querySelector('[data-library-scroll]').scrollTop = 0; return true;`);
    const thumbs = await until('thumbnails of the new images', () => wd.exec(`
      const imgs = [...document.querySelectorAll('img.library-card__image')].filter((i) => i.complete && i.naturalWidth > 0);
      return imgs.length >= 2 ? imgs.length : null;`), 20_000).catch(async () =>
      wd.exec(`return [...document.querySelectorAll('img.library-card__image')].map((i) => [i.getAttribute('src'), i.complete, i.naturalWidth]);`));
    check('the new images show as pictures', typeof thumbs === 'number', JSON.stringify(thumbs));
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    // Everything survives a restart.
    const before = (await allAssets(wd)).length;
    await session.restart();
    await until('the library view after the restart', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 30_000);
    await passIntro(wd);
    const after = await allAssets(wd);
    check('every added item is still there after a restart', after.length === before && before === PASTES + 2 + 3 * DROPS, `${before} -> ${after.length}`);
    const cards = await wd.exec(`return document.querySelectorAll('[data-library-card]').length;`);
    check('the cards show after the restart', cards > 5, String(cards));
    grabScreen(env, screenshot.replace(/\.png$/, '-restart.png'));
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xclip', 'xdotool', 'ffmpeg'],
  binaries: [['application', app], ['invoke tool', invokeTool], ['drag source', dragSource]],
  main,
});
