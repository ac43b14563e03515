// End-to-end test of adding to the canvas in the real executable under Xvfb: images pasted onto
// the board through the X clipboard (xclip) several times, a template file and an image dropped
// from a small GTK drag source, an image node copied back out to the X clipboard, and everything
// as left after a restart.
//
//   node canvas_add_e2e.mjs /path/to/quillory /path/to/invoke /path/to/drag_source [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { actions, chord, enterBoard, releaseActions } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, png, run, sleep, stillPage, until } from './harness.mjs';
import { dropFiles as dropOnScreen, mainWindowGeometry, putOnClipboard, sh, stopClipboard } from './x_input.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const dragSource = process.argv[4];
const screenshot = process.argv[5] ?? join(tmpdir(), 'quillory-canvas-add-e2e.png');
const PASTES = 4;
const CONTROL = '\uE009';
// The page-drop quiet time of the board's drop rules (700 ms) and a margin.
const DROP_QUIET_MS = 900;
const checks = new Checks('canvas-add-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const NODES_JS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => ({
  id: e.dataset.canvasItemId, kind: e.dataset.canvasKind, width: parseFloat(e.style.width), height: parseFloat(e.style.height),
  copy: Boolean(e.querySelector('[data-canvas-copy-image]')), loaded: [...e.querySelectorAll('img')].some((i) => i.complete && i.naturalWidth > 0) }));`;
const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const TOAST_JS = `return document.querySelector('.q-toast')?.textContent ?? '';`;

/** Width and height from a PNG's header, or null when the bytes are no PNG. */
function pngSize(bytes) {
  if (!bytes || bytes.length < 24 || bytes.readUInt32BE(0) !== 0x89504e47) return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

/** Control+V through the X server into the main window, with the board focused. */
async function pressPaste(wd, env) {
  await wd.exec(`document.activeElement?.blur?.(); document.querySelector('[data-canvas-surface]')?.focus(); return true;`);
  const main = mainWindowGeometry(env);
  if (main) sh('xdotool', ['windowfocus', '--sync', main.id], env);
  sh('xdotool', ['key', '--clearmodifiers', 'ctrl+v'], env);
}

async function dropFiles(env, files, target) {
  check('the drag source shows', await dropOnScreen(env, dragSource, files, target));
}

async function storedNodes(wd) {
  const active = await wd.invoke('get_active_canvas', { projectId: 'default', libraryId: 'default' });
  const id = active?.ok?.id ?? 'default';
  const r = await wd.invoke('list_canvas_nodes', { canvasId: id });
  return Array.isArray(r?.ok) ? r.ok : [];
}

async function openBoard(wd) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
}

async function main() {
  let desktop = '';
  let dataDir = '';
  const prepare = (env, home) => {
    desktop = join(home, 'Desktop');
    dataDir = join(env.XDG_DATA_HOME, 'app.quillory.desktop.library');
    mkdirSync(desktop, { recursive: true });
    writeFileSync(join(desktop, 'pasted.png'), png(300, 200, [30, 90, 250], [250, 250, 250]));
    writeFileSync(join(desktop, 'dropped.png'), png(900, 300, [240, 120, 30], [20, 20, 20]));
    writeFileSync(join(desktop, 'notes.txt'), 'not media\n');
    const logo = `data:image/png;base64,${png(64, 48, [10, 200, 10], [0, 0, 0]).toString('base64')}`;
    writeFileSync(
      join(desktop, 'template.json'),
      JSON.stringify({ type: 'quillory-canvas-templates', version: 1, presets: [], workflows: [{ id: 'w1', label: 'W', nodes: [{ id: 'ref1', fixedInput: true, item: { type: 'image', name: 'logo', url: logo } }] }] }),
    );
    const setup = sh(invokeTool, [], env, `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`);
    check('the SQLite library is set up', setup.stdout.includes('sqlite'), setup.stdout + setup.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-add-e2e-', prepare });
  const { wd, env } = session;
  try {
    await openBoard(wd);
    check('the board starts empty', (await wd.exec(COUNT_JS)) === 0);

    // Paste an image onto the board several times, as a user would one after another.
    for (let i = 0; i < PASTES; i++) {
      const clip = await putOnClipboard(env, { file: join(desktop, 'pasted.png'), type: 'image/png' });
      await pressPaste(wd, env);
      const n = await until(`paste ${i + 1}`, async () => ((await wd.exec(COUNT_JS)) >= i + 1 ? wd.exec(COUNT_JS) : null), 10_000).catch(() => -1);
      check(`paste ${i + 1} adds one image node`, n === i + 1, String(n));
      await stopClipboard(clip);
    }
    check('a paste says what it added', (await wd.exec(TOAST_JS)) === '已粘贴 1 张图片到画布', await wd.exec(TOAST_JS));
    const pasted = await until('the pasted nodes stored', async () => {
      const list = await storedNodes(wd);
      return list.length === PASTES ? list : null;
    }, 10_000).catch(() => []);
    const uploads = join(dataDir, 'uploads');
    check(
      'every pasted image is a saved PNG file of 300 x 200 on disk',
      pasted.length === PASTES && pasted.every((n) => n.item?.type === 'image' && String(n.item.path).startsWith(uploads) && pngSize(readFileSync(n.item.path))?.width === 300),
      JSON.stringify(pasted.map((n) => n.item?.path)),
    );
    check('pasted images are sized from the image', pasted.every((n) => n.width === 300 && n.height === 200), JSON.stringify(pasted.map((n) => [n.width, n.height])));

    // Drop a template file and an image from another application onto the board.
    const geometry = mainWindowGeometry(env);
    check('the main window is on the screen', Boolean(geometry && geometry.w > 100), JSON.stringify(geometry));
    const target = { x: geometry.x + Math.round(geometry.w / 2), y: geometry.y + Math.round(geometry.h / 2) };
    await dropFiles(env, [join(desktop, 'template.json')], target);
    const stored = await until('the template image stored', () => {
      const files = existsSync(uploads) ? readdirSync(uploads).filter((f) => f.endsWith('_logo.png')) : [];
      return files.length > 0 ? files : null;
    }, 10_000).catch(() => []);
    check('the template\'s embedded image is stored as a file', stored.length === 1 && pngSize(readFileSync(join(uploads, stored[0])))?.width === 64, JSON.stringify(stored));
    // The board ignores the shell's report of a file drop for 700 ms after a drop on the page (it
    // is the same drop); the next drop comes after that rule's time, which a slow machine only
    // lengthens.
    await sleep(DROP_QUIET_MS);
    await dropFiles(env, [join(desktop, 'notes.txt')], target);
    const refused = await until('the refusal', async () => ((await wd.exec(TOAST_JS)) === '无限画布只接收图片或视频' ? true : null), 8_000).catch(() => false);
    check('a text file is refused', refused === true, await wd.exec(TOAST_JS));
    // By the refusal of the next drop, the template's drop has long been handled.
    check('a template drop adds no media node', (await wd.exec(COUNT_JS)) === PASTES);
    await sleep(DROP_QUIET_MS);
    await dropFiles(env, [join(desktop, 'dropped.png')], target);
    const droppedNode = await until('the dropped image', async () => (await storedNodes(wd)).find((n) => n.item?.sourceUrl === join(desktop, 'dropped.png')), 10_000).catch(() => null);
    check('a dropped image is a cached copy, sized 720 x 240', Boolean(droppedNode && droppedNode.item.path !== join(desktop, 'dropped.png') && existsSync(droppedNode.item.path) && droppedNode.width === 720 && droppedNode.height === 240), JSON.stringify(droppedNode));

    // Copy an image node out to the system clipboard, with its button, and read it back. The
    // dropped image is the topmost node.
    const nodes = await wd.exec(NODES_JS);
    const first = nodes.find((n) => n.id === droppedNode?.id);
    check('image nodes offer "复制图片"', Boolean(first?.copy) && nodes.filter((n) => n.copy).length === PASTES + 1, JSON.stringify(nodes));
    // The dropped image is wider than the board's free room and its corner lies under the tool
    // bar: zoomed out, as a user would, it clears it.
    await wd.click('[data-canvas-zoom="out"]');
    await wd.click('[data-canvas-zoom="out"]');
    for (let i = 0; i < 3; i++) {
      // Text first, so that only this copy can put the image there.
      const text = await putOnClipboard(env, { text: `text ${i}` });
      await stopClipboard(text);
      await wd.clickWhenShown(`[data-canvas-item-id="${first.id}"] [data-canvas-copy-image]`);
      const readPng = () => pngSize(spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'image/png'], { env, timeout: 5_000 }).stdout);
      const size = await until(`copy ${i + 1}`, readPng, 10_000).catch(() => null);
      check(`copy ${i + 1} puts the PNG of 900 x 300 on the X clipboard`, JSON.stringify(size) === '{"width":900,"height":300}', JSON.stringify(size));
      // Files cannot go to the clipboard here, so the toast says image data went instead.
      check(`copy ${i + 1} says the image data was copied`, (await wd.exec(TOAST_JS)) === '当前平台暂不支持此功能：复制文件，已复制图片数据', await wd.exec(TOAST_JS));
    }
    // Control+C on one selected image copies it to both clipboards; Control+V pastes the board copy.
    const spot = await until('a visible part of the node', () => wd.exec(`
      const e = document.querySelector(arguments[0]);
      const r = e?.getBoundingClientRect();
      if (!r) return null;
      for (let y = r.top + 30; y < r.bottom - 10; y += 17)
        for (let x = r.left + 10; x < r.right - 10; x += 23) {
          const top = document.elementFromPoint(x, y);
          if (top && e.contains(top) && !top.closest('button')) return { x: Math.round(x), y: Math.round(y) };
        }
      return null;`, [`[data-canvas-item-id="${first.id}"]`]), 5_000);
    await actions(wd, [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: 'viewport', x: spot.x, y: spot.y }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }]);
    await releaseActions(wd);
    await until('the node selected', () => wd.exec(`return document.querySelector(arguments[0])?.dataset.canvasSelectedState === 'true';`, [`[data-canvas-item-id="${first.id}"]`]), 5_000);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [CONTROL], 'c');
    const copied = await until('the copy toast', async () => ((await wd.exec(TOAST_JS)).startsWith('已复制') ? wd.exec(TOAST_JS) : null), 8_000).catch(() => '');
    check('a copied single image goes to both clipboards', copied === '已复制，可在画布或微信等程序粘贴', copied);
    const out = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'image/png'], { env, timeout: 10_000 });
    check('the X clipboard holds the copied image', pngSize(out.stdout)?.width === 900);
    const before = await wd.exec(COUNT_JS);
    await pressPaste(wd, env);
    const after = await until('the board paste', async () => ((await wd.exec(COUNT_JS)) > before ? wd.exec(COUNT_JS) : null), 8_000).catch(() => before);
    check('Control+V then pastes the board copy', after === before + 1 && (await wd.exec(TOAST_JS)) === '已粘贴 1 个画布元素', `${before} -> ${after}`);

    const loaded = await until('the images shown', async () => {
      const list = await wd.exec(NODES_JS);
      return list.filter((n) => n.kind === 'image').every((n) => n.loaded) ? list : null;
    }, 15_000).catch(() => null);
    check('every image node shows its picture', Boolean(loaded));
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    // Everything is as left after a restart.
    const kept = await until('the board stored', async () => {
      const list = await storedNodes(wd);
      return list.length === after ? list : null;
    }, 10_000).catch(() => []);
    await session.restart();
    await openBoard(wd);
    const again = await until('the nodes after the restart', async () => ((await wd.exec(COUNT_JS)) === kept.length ? storedNodes(wd) : null), 20_000).catch(() => []);
    const paths = (list) => JSON.stringify(list.map((n) => [n.id, n.item?.path, n.x, n.y, n.width, n.height]).sort());
    check('the board is as left after a restart', kept.length === PASTES + 2 && paths(again) === paths(kept), `${kept.length} / ${again.length}`);
    check('the saved files are still there', again.every((n) => existsSync(String(n.item?.path))));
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xclip', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool], ['drag source', dragSource]],
  main,
});
