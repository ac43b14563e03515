// End-to-end test of the select mode, export, deletion with local files, the image preview and the
// video player; the real executable under Xvfb, driven through WebKitWebDriver on loopback, with a
// temporary HOME. The folder dialog is answered with xdotool on the private display.
//
//   node selection_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, ELEMENT_KEY, grabScreen, launch, passIntro, run, steady, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-selection-e2e.png');
const checks = new Checks('selection-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const files = {};

function makeMedia(home) {
  const pictures = join(home, 'Pictures');
  mkdirSync(pictures, { recursive: true });
  const colors = [['red', 'blue'], ['green', 'yellow'], ['orange', 'purple'], ['white', 'teal']];
  for (const [i, [a, b]] of colors.entries()) {
    const file = join(pictures, `pic-${i}.png`);
    const r = spawnSync('convert', ['-size', '480x320', `gradient:${a}-${b}`, file], { timeout: 20_000 });
    if (r.status !== 0) throw new Error(`convert failed: ${r.stderr}`);
    files[`pic${i}`] = file;
  }
  // The third card's file is a link: deleting it must leave the linked file alone.
  const target = join(home, 'kept-target.png');
  spawnSync('cp', [files.pic2, target]);
  files.linkTarget = target;
  files.link = join(pictures, 'pic-link.png');
  symlinkSync(target, files.link);
  files.video = join(home, 'Videos', 'clip.mp4');
  mkdirSync(join(home, 'Videos'), { recursive: true });
  const v = spawnSync(
    'ffmpeg',
    ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=6:size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', files.video],
    { timeout: 60_000, encoding: 'utf8' },
  );
  if (v.status !== 0) throw new Error(`ffmpeg failed: ${v.stderr}`);
}

function writeLibrary(env) {
  const t = 1_760_000_000_000;
  const assets = [
    { id: 'img-a', type: 'image', name: 'same.png', path: files.pic0, createdAt: t, width: 480, height: 320 },
    { id: 'img-b', type: 'image', name: 'same.png', path: files.pic1, createdAt: t - 1000, width: 480, height: 320 },
    { id: 'img-c', type: 'image', name: 'shot', path: files.link, createdAt: t - 2000, width: 480, height: 320 },
    { id: 'img-d', type: 'image', name: 'view.png', path: files.pic3, createdAt: t - 3000, width: 480, height: 320 },
    { id: 'vid', type: 'video', name: 'clip.mp4', path: files.video, createdAt: t - 4000, width: 320, height: 240 },
  ];
  const lines = [
    JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} }),
    JSON.stringify({ cmd: 'upsert_assets', args: { assets } }),
  ];
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  return result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

/** Waits until the library view stays put across two frames. */
function settled(wd) {
  return steady(wd, 'the library view to stay put', `const r = document.querySelector('[data-library-view]').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];`);
}

const pointer = (actions) => ({ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions });

async function clickCard(wd, id, { shift = false } = {}) {
  await settled(wd);
  const target = await wd.find(`[data-library-card="${id}"] .library-card__media`);
  const move = { type: 'pointerMove', origin: { [ELEMENT_KEY]: target }, x: 0, y: 0 };
  const actions = shift
    ? [
        { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE008' }, { type: 'pause' }, { type: 'pause' }, { type: 'pause' }, { type: 'keyUp', value: '\uE008' }] },
        pointer([{ type: 'pause' }, move, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pause' }]),
      ]
    : [pointer([move, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }])];
  await wd.request('POST', wd.s('/actions'), { actions });
  await wd.request('DELETE', wd.s('/actions')).catch(() => {});
}

const SELECTED = `return [...document.querySelectorAll('[data-library-card][data-selected="true"]')].map((e) => e.dataset.libraryCard);`;
const CARDS = `return [...document.querySelectorAll('[data-library-card]')].map((e) => e.dataset.libraryCard);`;
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;

async function selectRange(wd, first, last) {
  await wd.clickWhenShown('[data-select-mode-toggle]');
  await until('the select mode', () => wd.exec(`return Boolean(document.querySelector('[data-select-bar]'));`));
  // The anchor is the first card once it shows as selected.
  await clickCard(wd, first);
  await until('the anchor', async () => {
    const ids = await wd.exec(SELECTED);
    return ids.length === 1 && ids[0] === first ? true : null;
  });
  await clickCard(wd, last, { shift: true });
  return until('the range', async () => {
    const ids = await wd.exec(SELECTED);
    return ids.length >= 3 ? ids : null;
  }, 5_000).catch(async () => wd.exec(SELECTED));
}

async function main() {
  const prepare = (env, home) => {
    makeMedia(home);
    const replies = writeLibrary(env);
    check('the library is set up', replies[0]?.ok?.mode === 'sqlite' && replies[1]?.ok === 5, JSON.stringify(replies));
    files.exportDir = join(home, 'Exported');
    // The folder dialog opens in the working folder, which the application inherits.
    prepareFolderDialog(env, files.exportDir);
  };
  const session = await launch(app, checks, { prefix: 'quillory-selection-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the cards', async () => (await wd.exec(CARDS)).length === 5, 30_000);
    await passIntro(wd);
    // Small cards, so that every card fits in the window.
    await wd.exec(`localStorage.setItem('mobrel_card_width', '150'); localStorage.setItem('mobrel_media_height', '90'); window.__beforeReload = true; return true;`);
    await wd.refresh();
    await until('the reloaded page', async () => (await wd.exec(`return !window.__beforeReload && document.querySelectorAll('[data-library-card]').length === 5;`).catch(() => false)), 40_000);
    await passIntro(wd);

    // Select a, b and c with Shift, a few times over.
    for (let round = 0; round < 3; round++) {
      const ids = await selectRange(wd, 'img-a', 'img-c');
      check(`round ${round}: Shift selects the range`, JSON.stringify(ids) === JSON.stringify(['img-a', 'img-b', 'img-c']), JSON.stringify(ids));
      if (round < 2) await wd.click('[data-select-cancel]');
    }
    const count = await wd.exec(`return document.querySelector('[data-select-delete]')?.textContent;`);
    check('the delete button counts three', count === ' 删 (3)', String(count));

    // Export them.
    await wd.click('[data-select-export]');
    await answerFolderDialog(env);
    const exported = await until('the exported files', () => {
      // A copy in progress shows as its temporary sibling until it is renamed into place.
      const names = readdirSync(files.exportDir).sort();
      return names.length === 3 && !names.some((n) => /\.tmp(-|$)/.test(n)) ? names : null;
    }, 15_000).catch(() => readdirSync(files.exportDir).sort());
    check('the export writes the names the rules give', JSON.stringify(exported) === JSON.stringify(['same.png', 'same_2.png', 'shot.png']), JSON.stringify(exported));
    const exportToast = await until('the export toast', () => wd.exec(TOAST), 5_000).catch(() => null);
    check('the export toast counts three', exportToast === '已导出 3 个文件', String(exportToast));
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-exported.png'));

    // Delete them with their local files: the dialog lists every path first.
    await until('the select mode to end', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-select-bar]'));`)), 5_000);
    await selectRange(wd, 'img-a', 'img-c');
    await wd.click('[data-select-delete]');
    const listed = await until('the listed paths', async () => {
      const paths = await wd.exec(`return [...document.querySelectorAll('[data-confirm-paths] li')].map((e) => e.textContent);`);
      return paths.length > 0 ? paths : null;
    }, 5_000).catch(() => []);
    check('the dialog lists the exact local files', JSON.stringify(listed) === JSON.stringify([files.pic0, files.pic1, files.link]), JSON.stringify(listed));
    check('nothing is deleted before the choice', existsSync(files.pic0) && existsSync(files.link));
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-confirm.png'));
    await wd.click('[data-confirm-action="本地也删除"]');
    const gone = await until('the cards to go', async () => {
      const ids = await wd.exec(CARDS);
      return ids.length === 2 ? ids : null;
    }, 10_000).catch(async () => wd.exec(CARDS));
    check('the cards leave the grid', JSON.stringify(gone) === JSON.stringify(['img-d', 'vid']), JSON.stringify(gone));
    check('the local files are gone from the disk', !existsSync(files.pic0) && !existsSync(files.pic1) && !existsSync(files.link));
    check('the linked file stays', existsSync(files.linkTarget));
    const stored = await until('the library without them', async () => {
      const n = await wd.invoke('get_asset_count', { options: {} });
      return n?.ok === 2 ? n.ok : null;
    }, 10_000).catch(() => null);
    check('the library holds two assets', stored === 2);
    const deleteToast = await until('the delete toast', async () => ((await wd.exec(TOAST)) === '已删除Mobrel卡片和 3 个本地文件' ? true : null)).catch(async () => wd.exec(TOAST));
    check('the delete toast counts the files', deleteToast === true, String(deleteToast));

    // The image preview: open, zoom in with the wheel.
    await settled(wd);
    // The delete toast may still lie over the card: the click waits until the card is uncovered.
    await wd.clickWhenShown('[data-library-card="img-d"] img');
    await until('the preview', () => wd.exec(`return Boolean(document.querySelector('[data-image-preview] img'));`), 5_000);
    // Four wheel steps, each once the one before has zoomed.
    const ZOOM_JS = `return Number(document.querySelector('[data-image-preview] img').dataset.zoom);`;
    for (let i = 0; i < 4; i++) {
      const was = await wd.exec(ZOOM_JS);
      await wd.exec(`document.querySelector('[data-image-preview]').dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -120 })); return true;`);
      await until(`wheel step ${i + 1}`, async () => (await wd.exec(ZOOM_JS)) > was).catch(() => null);
    }
    const zoom = await wd.exec(ZOOM_JS);
    check('the wheel zooms the preview in', zoom > 1.4 && zoom < 1.5, String(zoom));
    const badge = await until('the zoom badge', () => wd.exec(`const t = document.querySelector('[data-zoom-badge]')?.textContent; return t === '148%' ? t : null;`))
      .catch(() => wd.exec(`return document.querySelector('[data-zoom-badge]')?.textContent || null;`));
    check('the zoom badge shows the percentage', badge === '148%', String(badge));
    const loaded = await until('the preview image', () => wd.exec(`const i = document.querySelector('[data-image-preview] img'); return i.complete && i.naturalWidth === 480;`), 10_000).catch(() => false);
    check('the preview shows the full image', loaded === true);
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-preview.png'));
    await wd.click('[data-image-preview] .media-preview__close');
    await until('the preview to close', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-image-preview]'));`)), 5_000);

    // The video player: its time advances.
    await settled(wd);
    await wd.click('[data-library-card="vid"] .library-card__media');
    const player = await until('the player after one click', () => wd.exec(`return Boolean(document.querySelector('[data-video-player] video'));`)).catch(() => false);
    check('a click on the video card opens the player', player === true);
    const played = await until('the video to play', async () => {
      const t = await wd.exec(`return document.querySelector('[data-video-player] video').currentTime;`);
      return t > 1 ? t : null;
    }, 20_000).catch(async () =>
      wd.exec(`const v = document.querySelector('[data-video-player] video'); const b = [...Array(v.buffered.length).keys()].map((i) => [v.buffered.start(i), v.buffered.end(i)]); return JSON.stringify({ t: v.currentTime, state: v.readyState, network: v.networkState, paused: v.paused, buffered: b, duration: v.duration, error: v.error && v.error.code, src: v.currentSrc });`));
    check('the video plays (its time advances)', typeof played === 'number', String(played));
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    process.chdir(tmpdir());
    await session.stop();
  }
}

run({
  checks,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'convert', 'ffmpeg', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
