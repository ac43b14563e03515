// End-to-end test of library assets on the board: the real executable under Xvfb, driven through
// WebKitWebDriver on loopback, over a SQLite library written with tools/invoke. The user opens the
// workbench, adds assets from the sidebar's folder picker (one, then all of the root entry), from
// the header's image search, writes in a text card, repeats the picker and search many times,
// leaves and re-enters with the root entry's long press, and finds it all again after a restart.
//
//   node canvas_pick_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { actions, chord, invokeLines, makeImages, releaseActions, enterBoard as openWorkbench } from './canvas_fixtures.mjs';
import { Checks, ELEMENT_KEY, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-pick-e2e.png');
const CYCLES = 20;
const checks = new Checks('canvas-pick-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const present = (wd, css) => wd.exec(`return Boolean(document.querySelector(arguments[0]));`, [css]);
const count = (wd) => wd.exec(COUNT_JS);

function writeLibrary(env, images) {
  const t = 1_760_000_000_000;
  const assets = images.map((img, i) => ({
    id: i < 3 ? `cat-${i}` : `dog-${i - 3}`,
    type: 'image',
    name: i < 3 ? `cat-${i}.png` : `dog-${i - 3}.png`,
    path: img.file,
    thumbnail: img.thumb,
    createdAt: t - i * 1000,
    width: img.width,
    height: img.height,
    ...(i < 3 ? { folderId: 'f-cats' } : {}),
  }));
  const { replies, stderr } = invokeLines(invokeTool, env, [
    { cmd: 'ensure_sqlite_asset_library', args: {} },
    { cmd: 'upsert_assets', args: { assets } },
    { cmd: 'replace_folders', args: { libraryId: 'default', folders: [{ id: 'f-cats', name: '猫咪', color: '#10b981' }] } },
    { cmd: 'get_active_canvas', args: {} },
  ]);
  if (replies[1]?.ok !== assets.length) throw new Error(`assets not written: ${JSON.stringify(replies)} ${stderr}`);
  return replies[3]?.ok?.id;
}

async function storedNodes(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return Array.isArray(r?.ok) ? r.ok : [];
}

/** Waits for the node count to become `n`; gives whether it did. */
function countBecomes(wd, n, what, ms = 8_000) {
  return until(what, async () => ((await count(wd)) === n ? true : null), ms).then(
    () => true,
    () => false,
  );
}

/** Holds the left button on an element for `ms`, then releases it there. */
// Held well past the long press's 620 ms, so that a page that handles the press late still sees it
// held long enough.
const LONG_PRESS_MS = 2_000;

async function longPress(wd, css, ms) {
  const id = await wd.find(css);
  await actions(wd, [
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { [ELEMENT_KEY]: id }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pause', duration: ms },
        { type: 'pointerUp', button: 0 },
      ],
    },
  ]);
  await releaseActions(wd);
}

async function openPicker(wd, entryCss, pickerId, entries) {
  await wd.clickWhenShown(entryCss, 5_000);
  return until(`the picker of ${pickerId}`, async () => {
    const n = await wd.exec(`return document.querySelectorAll('[data-canvas-picker="${pickerId}"] [data-canvas-picker-entry]').length;`);
    return n === entries ? true : null;
  }, 8_000).then(() => true, () => false);
}

async function search(wd, text, results) {
  const input = await wd.find('[data-canvas-search-input]');
  await wd.sendKeys(input, text);
  return until(`results for ${text}`, async () => {
    const n = await wd.exec(`return document.querySelectorAll('[data-canvas-search-result]').length;`);
    return n === results ? true : null;
  }, 8_000).then(() => true, () => false);
}

async function imageShown(wd, nodeId) {
  return until('the node image', () =>
    wd.exec(`const img = document.querySelector('[data-canvas-item-id="${nodeId}"] img[data-canvas-image]'); return img && img.complete && img.naturalWidth > 0 ? true : null;`), 8_000).then(() => true, () => false);
}

async function enterBoard(wd) {
  await until('the main page', () => present(wd, '[data-canvas-toggle]'), 40_000);
  await passIntro(wd);
  await until('the library folders', () => present(wd, '[data-folder-row="f-cats"]'), 20_000);
  await openWorkbench(wd);
  await until('the workbench', async () => ((await count(wd)) >= 0 ? true : null), 10_000);
}

async function main() {
  let canvasId = '';
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 6, 400, 300);
    canvasId = writeLibrary(env, images);
    check('the library is written before the start', Boolean(canvasId), canvasId);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-pick-e2e-', prepare });
  const { wd, env } = session;
  try {
    await enterBoard(wd);
    const home = await wd.exec(`const h = document.querySelector('[data-folder-home]'); return [h.title, h.querySelector('.folder-rail__name').textContent];`);
    check('the root entry reads as the canvas entry', home[0] === '点击把主Mobrel图片或视频加入画布，长按退出画布' && home[1] === '无限画布', JSON.stringify(home));
    check('the header offers the image search', (await wd.exec(`return document.querySelector('[data-canvas-search-input]')?.placeholder ?? '';`)) === '搜索图片...');

    // The folder's picker: three images, one click adds one copy that shows its file.
    check('a folder opens its picker with its three images', await openPicker(wd, '[data-folder-row="f-cats"]', 'f-cats', 3));
    const pickerText = await wd.exec(`return document.querySelector('[data-canvas-picker-count]')?.textContent ?? '';`);
    check('the picker counts the folder', pickerText === '3 个图片或视频', pickerText);
    await wd.clickWhenShown('[data-canvas-picker-entry="cat-1"]', 5_000);
    check('a picked asset becomes a node', await countBecomes(wd, 1, 'one node'));
    check('the picker closes after the pick', !(await present(wd, '[data-canvas-picker]')));
    const first = await until('the stored copy', async () => (await storedNodes(wd, canvasId)).find((n) => n.item?.sourceItemId === 'cat-1') ?? null, 8_000).catch(() => null);
    check('the stored node names its library asset', Boolean(first) && first.item.id !== 'cat-1' && String(first.item.path).endsWith('picture-1.png'), JSON.stringify(first?.item));
    check('the node shows the file', Boolean(first) && (await imageShown(wd, first.id)));
    check('the node was sized from the image', first?.width === 400 && first?.height === 300, `${first?.width} x ${first?.height}`);

    // The root entry: the three unfiled images, all added at once.
    check('the root entry lists the unfiled images', await openPicker(wd, '[data-folder-home]', 'all', 3));
    const addAll = await wd.exec(`return document.querySelector('[data-canvas-picker-add-all]')?.textContent ?? '';`);
    check('the add-all button counts the loaded entries', addAll === '已加载素材加入画布（3）', addAll);
    await wd.clickWhenShown('[data-canvas-picker-add-all]', 5_000);
    check('add all puts three more nodes on the board', await countBecomes(wd, 4, 'four nodes'));

    // The image search: three cats, the one on the board checked; a click adds another.
    check('the search finds the three cats', await search(wd, 'CAT', 3));
    const marks = () => wd.exec(`return [...document.querySelectorAll('[data-canvas-search-result]')].filter((e) => e.dataset.onBoard === 'true').map((e) => e.dataset.canvasSearchResult).sort();`);
    check('the asset on the board carries the check mark', JSON.stringify(await marks()) === '["cat-1"]', JSON.stringify(await marks()));
    await wd.clickWhenShown('[data-canvas-search-result="cat-2"]', 5_000);
    check('a search result becomes a node', await countBecomes(wd, 5, 'five nodes'));
    const marked = await until('the new check mark', async () => ((await marks()).length === 2 ? await marks() : null), 5_000).catch(() => null);
    check('the added result is checked too', JSON.stringify(marked) === '["cat-1","cat-2"]', JSON.stringify(marked));
    check('the check mark is titled', (await wd.exec(`return document.querySelector('[data-canvas-search-result="cat-2"] [data-canvas-search-check]')?.title ?? '';`)) === '已在画布');
    await wd.exec(`document.querySelector('[data-canvas-search-input]').focus(); return true;`);
    await chord(wd, [], '\uE00C');
    check('Escape clears the search', await until('no search panel', async () => !(await present(wd, '[data-canvas-search-panel]')), 3_000).then(() => true, () => false));
    check('the search field is empty after Escape', (await wd.exec(`return document.querySelector('[data-canvas-search-input]').value;`)) === '');
    const none = await search(wd, 'zebra', 0);
    const noneText = await until('the no-match text', () => wd.exec(`return document.querySelector('[data-canvas-search-empty]')?.textContent ?? null;`), 5_000).catch(() => null);
    check('a search without matches says so', none && noneText === '没有匹配的图片或视频', String(noneText));
    await wd.clickWhenShown('[data-canvas-search-clear]', 5_000);

    // A text card from the tool bar: typing settles into its content and name; then plain.
    await wd.clickWhenShown('[data-canvas-tool-button="text"]', 5_000);
    check('the tool bar adds a text card', await countBecomes(wd, 6, 'six nodes'));
    const field = await until('the text field', () => wd.find('[data-canvas-text-card] textarea'), 5_000);
    await wd.sendKeys(field, '看板标题\uE007第二行内容');
    const named = await until('the card named from its first line', async () =>
      ((await wd.exec(`return document.querySelector('[data-canvas-text-name]')?.textContent ?? '';`)) === '看板标题' ? true : null), 5_000).then(() => true, () => false);
    check('the text card takes its name from the first line', named);
    await wd.clickWhenShown('[data-canvas-text-switch="plain"]', 5_000);
    check('the card switches to the plain card', await until('the plain card', () => present(wd, '[data-canvas-text-card="plain"]'), 3_000).then(() => true, () => false));

    // The picker and the search again and again.
    let cycles = 0;
    let expected = 6;
    for (let i = 0; i < CYCLES; i++) {
      const cat = `cat-${i % 3}`;
      const dog = `dog-${i % 3}`;
      if (!(await openPicker(wd, '[data-folder-row="f-cats"]', 'f-cats', 3))) break;
      await wd.clickWhenShown(`[data-canvas-picker-entry="${cat}"]`, 5_000);
      if (!(await countBecomes(wd, ++expected, `node ${expected}`))) break;
      if (!(await search(wd, 'dog', 3))) break;
      await wd.clickWhenShown(`[data-canvas-search-result="${dog}"]`, 5_000);
      if (!(await countBecomes(wd, ++expected, `node ${expected}`))) break;
      await wd.clickWhenShown('[data-canvas-search-clear]', 5_000);
      if (!(await until('the cleared search', async () => !(await present(wd, '[data-canvas-search-panel]')), 3_000).then(() => true, () => false))) break;
      cycles += 1;
    }
    check(`${CYCLES} picker and search cycles each added their two nodes`, cycles === CYCLES, `${cycles} cycles, ${await count(wd)} nodes`);
    await openPicker(wd, '[data-folder-row="f-cats"]', 'f-cats', 3);
    await search(wd, 'cat', 3);
    await stillPage(wd);
    grabScreen(env, screenshot);
    log(`screenshot: ${screenshot}`);
    await chord(wd, [], '\uE00C');
    check('Escape closes the picker and the search together', await until('no picker or results', async () =>
      !(await present(wd, '[data-canvas-picker]')) && !(await present(wd, '[data-canvas-search-panel]')) ? true : null, 3_000).then(() => true, () => false));

    // The root entry's long press leaves and re-enters; the undo history survives the round trip.
    const before = await count(wd);
    await longPress(wd, '[data-folder-home]', LONG_PRESS_MS);
    check('a long press on the root entry leaves the workbench', await until('the library view', async () => !(await present(wd, '[data-canvas-workbench]')), 5_000).then(() => true, () => false));
    check('the click after the long press opens no picker', !(await present(wd, '[data-canvas-picker]')));
    // A press well short of the long press (620 ms). Whether it entered is read once a page timer
    // set after the release has run past the long press's own timer, set at the press.
    await longPress(wd, '[data-folder-home]', 100);
    const entered = await wd.execAsync(`const done = arguments[0];
      setTimeout(() => done(Boolean(document.querySelector('[data-canvas-workbench]'))), 700);`);
    check('a short press does not enter the workbench', entered === false);
    await longPress(wd, '[data-folder-home]', LONG_PRESS_MS);
    check('a long press enters again with the board as left', await countBecomes(wd, before, 'the board again'));
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, ['\uE009'], 'z');
    check('the undo history was kept across leaving', await countBecomes(wd, before - 1, 'one node undone'));
    const kept = before - 1;
    const stored = await until('the board stored', async () => ((await storedNodes(wd, canvasId)).length === kept ? true : null), 10_000).then(() => true, () => false);
    check('the database holds the board', stored);

    // Restart: the nodes, their sources and the plain text card are as left.
    await session.restart();
    await enterBoard(wd);
    check('after a restart the board holds every node', await countBecomes(wd, kept, 'the stored board', 15_000), String(await count(wd)));
    const nodes = await storedNodes(wd, canvasId);
    const text = nodes.find((n) => n.item?.type === 'text');
    check('after a restart the text card is plain with its text', text?.textMode === 'plain' && text?.item?.content === '看板标题\n第二行内容' && text?.item?.name === '看板标题', JSON.stringify(text?.item));
    const copies = nodes.filter((n) => typeof n.item?.sourceItemId === 'string');
    check('after a restart every image names its library asset', copies.length === kept - 1, `${copies.length} of ${kept - 1}`);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, ['\uE009'], '0');
    check('the text card is drawn as the plain card', await until('the plain card', () => present(wd, '[data-canvas-text-card="plain"]'), 8_000).then(() => true, () => false));
    // A fresh web view paints a moment after its page is ready.
    await stillPage(wd);
    const shot = grabScreen(env, screenshot.replace(/\.png$/, '-restart.png'));
    check('screenshot taken', shot.status === 0, String(shot.stderr));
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
