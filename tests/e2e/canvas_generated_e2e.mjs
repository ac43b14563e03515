// End-to-end test of the generated list, the navigator's thumbnails, the markup editor's entries
// and the canvas row menu: the real executable under Xvfb, driven through WebKitWebDriver on
// loopback. The board holds image-enhancement nodes with outputs (one failed) and a generated
// copy, written through the real commands before the start. The folder dialog of the download
// is answered with xdotool on the private display.
//
//   node canvas_generated_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { dragElement, imageNode, makeImages, writeCanvas, enterBoard } from './canvas_fixtures.mjs';
import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-generated-e2e.png');
const checks = new Checks('canvas-generated-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const T0 = 1_760_000_000_000;
const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const ENTRIES_JS = `return [...document.querySelectorAll('[data-canvas-generated-entry]')].map((e) => ({ id: e.dataset.canvasGeneratedEntry,
  status: e.querySelector('[data-canvas-generated-status]')?.textContent ?? '', markup: Boolean(e.querySelector('[data-canvas-generated-markup]')) }));`;
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;
const PNG_MAGIC = '89504e470d0a1a0a';

function toolNode(id, x, y, outputs, status = 'success') {
  return {
    id,
    x,
    y,
    width: 638,
    height: 506,
    inputs: [],
    item: { id: `item-${id}`, type: 'text', content: '', name: '图片清晰度增强', createdAt: T0 },
    ai: { type: 'image-enhancement', status, aspectRatio: '16:9', count: 1, enhancementScale: 2, outputFormat: 'png', generatedAt: T0 + 5000, outputs },
  };
}

function output(id, image, at, name) {
  return { id, status: 'success', mediaType: 'image', path: image.file, thumbnail: image.thumb, name, prompt: 'Real-ESRGAN general 2x', generatedAt: at, width: 400, height: 300 };
}

/**
 * The context-menu press at a window point. The driver's right click leaves WebKit believing the
 * right button is still held, which turns every later left press into a chord; the event itself
 * is what the page answers.
 */
function contextMenuAt(wd, x, y) {
  return wd.exec(
    `const [x, y] = arguments; const t = document.elementFromPoint(x, y);
     t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, buttons: 0, clientX: x, clientY: y }));
     return t.tagName;`,
    [x, y],
  );
}

function present(wd, css) {
  return wd.exec(`return Boolean(document.querySelector(arguments[0]));`, [css]);
}

async function storedNodes(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return Array.isArray(r?.ok) ? r.ok : [];
}

/** Draws a rectangle in the open editor with a pointer drag and saves; gives the new count. */
async function markAndSave(wd, before, label) {
  await until(`${label}: the editor`, () => present(wd, '[data-markup-layer]'), 8_000);
  // The image loads and the editor calibrates to its own size.
  const size = await until(`${label}: the editing size`, async () => {
    const t = await wd.exec(`return document.querySelector('[data-markup-size]')?.textContent ?? null;`);
    return t === '400 x 300' ? t : null;
  }, 8_000).catch(() => null);
  check(`${label}: the editor edits the picture at its size`, size === '400 x 300', String(size));
  // The full-quality copy replaces the first preview once it is read; only then can it be saved.
  const readable = await until(`${label}: the picture read`, () => wd.exec(`const c = document.querySelector('[data-markup-base]');
    try { return c && c.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255 ? true : null; } catch { return null; }`), 8_000).catch(() => false);
  check(`${label}: the picture is read for editing`, readable === true);
  await wd.clickWhenShown('[data-markup-tool="rectangle"]', 5_000);
  // The editor has come to rest (its entrance has run), so the layer is where the driver aims.
  await stillPage(wd);
  await dragElement(wd, await wd.find('[data-markup-layer]'), 60, 40);
  // A late full-quality image redraws the layers and puts the markup back.
  const painted = await until(`${label}: the rectangle`, async () => {
    const d = await wd.exec(`const c = document.querySelector('[data-markup-layer]');
      return [...c.getContext('2d').getImageData(Math.round(c.width / 2 + 10), Math.round(c.height / 2 + 10), 1, 1).data];`);
    return d[3] > 0 ? d : null;
  }, 3_000).catch(() => [0, 0, 0, 0]);
  check(`${label}: the rectangle is on the markup layer`, painted[3] > 0 && painted[0] > 200, JSON.stringify(painted));
  await wd.clickWhenShown('[data-markup-save]', 5_000);
  const after = await until(`${label}: the saved node`, async () => {
    const n = await wd.exec(COUNT_JS);
    return n === before + 1 ? n : null;
  }, 5_000).catch(() => -1);
  check(`${label}: saving adds one image node and closes the editor`, after === before + 1 && !(await present(wd, '[data-markup-editor]')), `${before} -> ${after}`);
  return after;
}

async function main() {
  let canvasId = '';
  let exportDir = '';
  let images = [];
  const prepare = (env, home) => {
    images = makeImages(join(home, 'Pictures'), 4);
    const nodes = [
      imageNode('img-a', images[0], 200, 200, 400, 300, T0 + 1000),
      toolNode('tool-1', 800, 200, [output('tool-1_output_1', images[1], T0 + 20_000, 'picture-1 · 清晰度增强 2×')]),
      toolNode('tool-2', 1600, 200, [output('tool-2_output_1', images[2], T0 + 30_000, 'picture-2 · 清晰度增强 2×')]),
      toolNode('tool-3', 800, 900, [{ id: 'tool-3_output_1', status: 'error', mediaType: 'image', error: 'Real-ESRGAN 没有返回输出文件路径', generatedAt: T0 + 10_000 }], 'error'),
      {
        id: 'copy-1',
        x: 1600,
        y: 900,
        width: 400,
        height: 300,
        item: { id: 'item-copy-1', type: 'image', name: '生成副本.png', path: images[3].file, thumbnail: images[3].thumb, createdAt: T0 + 40_000 },
        ai: { type: 'generated-image', prompt: 'a copy', status: 'success', generatedAt: T0 + 40_000 },
      },
    ];
    canvasId = writeCanvas(invokeTool, env, nodes);
    check('the canvas is written before the start', Boolean(canvasId), canvasId);
    exportDir = join(home, 'Exported');
    prepareFolderDialog(env, exportDir);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-generated-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    await until('five nodes on the board', async () => ((await wd.exec(COUNT_JS)) === 5 ? true : null), 20_000);

    // The list: newest first, the failed output marked, markup only on finished images.
    const entries = await until('the generated entries', async () => {
      const list = await wd.exec(ENTRIES_JS);
      return list.length === 4 ? list : null;
    }, 10_000).catch(() => wd.exec(ENTRIES_JS));
    check(
      'the list holds the copy and the outputs, newest first',
      JSON.stringify(entries.map((e) => e.id)) === JSON.stringify(['copy-1', 'tool-2:tool-2_output_1', 'tool-1:tool-1_output_1', 'tool-3:tool-3_output_1']),
      JSON.stringify(entries),
    );
    check('the failed output says so, without markup', entries[3]?.status === '失败' && !entries[3]?.markup && entries[0]?.status === '完成' && entries[0]?.markup, JSON.stringify(entries));

    // Closing and opening it many times: the button counts the entries, the flag is stored.
    let flips = 0;
    for (let i = 0; i < 6; i++) {
      await wd.clickWhenShown('[data-canvas-generated-close]', 5_000);
      const button = await until('the show button', () => wd.exec(`const b = document.querySelector('[data-canvas-generated-toggle]'); return b ? [b.textContent, b.title] : null;`), 3_000).catch(() => null);
      const storedOff = await wd.exec(`return localStorage.getItem('mobrel_canvas_generated_list_visible');`);
      await wd.clickWhenShown('[data-canvas-generated-toggle]', 5_000);
      const back = await until('the list again', () => present(wd, '[data-canvas-generated]').then((p) => p || null), 3_000).catch(() => false);
      const storedOn = await wd.exec(`return localStorage.getItem('mobrel_canvas_generated_list_visible');`);
      if (button?.[0] === '已生成 4' && button?.[1] === '显示已生成列表' && storedOff === 'false' && back === true && storedOn === 'true') flips += 1;
    }
    check('the list closes and opens six times with its count and stored flag', flips === 6, String(flips));

    // A click and Enter on entries centre and select their nodes.
    for (const [entry, node] of [['tool-1:tool-1_output_1', 'tool-1'], ['copy-1', 'copy-1'], ['tool-2:tool-2_output_1', 'tool-2'], ['copy-1', 'copy-1']]) {
      await wd.clickWhenShown(`[data-canvas-generated-entry="${entry}"] .canvas-generated__name`, 5_000);
      const selected = await until(`${node} selected`, () =>
        wd.exec(`return document.querySelector('[data-canvas-item-id="${node}"]')?.dataset.canvasSelectedState === 'true' ? true : null;`), 5_000).catch(() => false);
      check(`a click on ${entry} selects ${node}`, selected === true);
    }
    await wd.exec(`const e = document.querySelector('[data-canvas-generated-entry="tool-1:tool-1_output_1"]'); e.focus(); e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;`);
    const byEnter = await until('tool-1 selected by Enter', () =>
      wd.exec(`return document.querySelector('[data-canvas-item-id="tool-1"]')?.dataset.canvasSelectedState === 'true' ? true : null;`), 5_000).catch(() => false);
    check('Enter on an entry selects its node', byEnter === true);

    // Multi-select: all three finished entries, then download them into the chosen folder.
    await wd.clickWhenShown('[data-canvas-generated-multi]', 5_000);
    for (let i = 0; i < 2; i++) {
      await wd.clickWhenShown('[data-canvas-generated-all]', 5_000);
      const all = await wd.exec(`return document.querySelector('[data-canvas-generated-chosen]')?.textContent;`);
      check(`round ${i}: "全选" chooses the finished entries`, all === '已选 3 张', String(all));
      await wd.clickWhenShown('[data-canvas-generated-all]', 5_000);
      const none = await wd.exec(`return document.querySelector('[data-canvas-generated-chosen]')?.textContent;`);
      check(`round ${i}: "全选" again clears them`, none === '已选 0 张', String(none));
    }
    await wd.clickWhenShown('[data-canvas-generated-entry="tool-3:tool-3_output_1"] .canvas-generated__name', 5_000);
    const failedChosen = await wd.exec(`return document.querySelector('[data-canvas-generated-chosen]')?.textContent;`);
    check('a failed entry cannot be chosen', failedChosen === '已选 0 张', String(failedChosen));
    await wd.clickWhenShown('[data-canvas-generated-all]', 5_000);
    await wd.clickWhenShown('[data-canvas-generated-download]:not([disabled])', 5_000);
    await answerFolderDialog(env);
    const files = await until('the downloaded files', () => {
      // A copy in progress is a temporary sibling until it is renamed over its name.
      const names = readdirSync(exportDir).filter((n) => !n.startsWith('.') && !/\.copy-\d+-\d+\.tmp$/.test(n)).sort();
      return names.length === 3 ? names : null;
    }, 15_000).catch(() => readdirSync(exportDir).sort());
    const pngs = files.filter((n) => readFileSync(join(exportDir, n)).subarray(0, 8).toString('hex') === PNG_MAGIC);
    check('the download writes the three pictures', files.length === 3 && pngs.length === 3, JSON.stringify(files));
    const toast = await until('the download toast', () => wd.exec(TOAST), 5_000).catch(() => null);
    check('the download toast counts three', toast === '已导出 3 个文件', String(toast));
    const leftMulti = await until('the multi-select to end', async () => !(await present(wd, '[data-canvas-generated-bar]')) || null, 5_000).catch(() => false);
    check('a successful download ends the multi-select', leftMulti === true);

    // The editor from the list (an output and the copy), twice each.
    let count = await wd.exec(COUNT_JS);
    for (const entry of ['tool-1:tool-1_output_1', 'copy-1', 'tool-1:tool-1_output_1', 'copy-1']) {
      await wd.clickWhenShown(`[data-canvas-generated-entry="${entry}"] [data-canvas-generated-markup]`, 5_000);
      count = await markAndSave(wd, count, `list ${entry}`);
    }
    // And from the node menu of an image node.
    for (let round = 0; round < 2; round++) {
      // Fit the whole board, then centre the image through its navigator rectangle.
      await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
      await wd.exec(`document.querySelector('[data-canvas-surface]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;`);
      await wd.clickWhenShown('[data-canvas-zoom="fit"]', 5_000);
      await until('img-a on the map', () => present(wd, '[data-canvas-navigator-node="img-a"]').then((p) => p || null), 5_000);
      await wd.exec(`document.querySelector('[data-canvas-navigator-node="img-a"]').click(); return true;`);
      const box = await until('the image node drawn', () => wd.exec(`const r = document.querySelector('[data-canvas-item-id="img-a"]')?.getBoundingClientRect(); return r && r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;`), 8_000);
      await contextMenuAt(wd, box.x, box.y);
      await wd.clickWhenShown('[data-canvas-menu="item"] [data-canvas-menu-entry="画笔标记"]', 5_000);
      count = await markAndSave(wd, count, `menu round ${round}`);
    }
    const stored = await until('the marked nodes stored', async () => {
      const list = (await storedNodes(wd, canvasId)).filter((n) => String(n.item?.name ?? '').endsWith(' 标记.png'));
      return list.length === 6 ? list : null;
    }, 10_000).catch(() => []);
    const names = stored.map((n) => n.item.name).sort();
    check(
      'six marked pictures are stored, named after their sources',
      names.filter((n) => n === 'picture-1 · 清晰度增强 2× 标记.png').length === 2 &&
        names.filter((n) => n === '生成副本.png 标记.png').length === 2 &&
        names.filter((n) => n === 'img-a.png 标记.png').length === 2,
      JSON.stringify(names),
    );
    const fromOutput = stored.find((n) => n.item.name.startsWith('picture-1'));
    check('a marked output sits beside its node and keeps the output as its source', fromOutput?.x === 800 + 360 && fromOutput?.y === 228 && fromOutput?.item.sourceUrl?.includes('picture-1'), JSON.stringify(fromOutput && [fromOutput.x, fromOutput.y, fromOutput.item.sourceUrl]));

    // Navigator thumbnails: WebP pictures for the nodes with pictures, labels for the rest.
    await wd.exec(`document.querySelector('[data-canvas-zoom="fit"]').click(); return true;`);
    let last = null;
    const thumbs = await until('navigator thumbnails', async () => {
      const t = await wd.exec(`return [...document.querySelectorAll('[data-canvas-navigator-node]')].map((b) => ({ id: b.dataset.canvasNavigatorNode,
        status: b.dataset.canvasNavigatorThumbStatus, src: b.querySelector('img[data-canvas-navigator-thumb]')?.getAttribute('src')?.slice(0, 16) ?? '' }));`);
      last = t;
      const small = t.filter((x) => /^data:image\/(webp|jpeg)/.test(x.src));
      return small.length >= 5 ? t : null;
    }, 20_000).catch(() => null);
    check('the navigator shows small encoded thumbnails', Boolean(thumbs), JSON.stringify(last));
    log('navigator thumbnail encoding:', thumbs?.find((x) => x.src)?.src);
    const failedLabel = thumbs?.find((t) => t.id === 'tool-3');
    check('a node without a picture keeps its label', failedLabel?.src === '', JSON.stringify(failedLabel));

    // The canvas row menu floats beside the row on a right click and closes on a press outside.
    for (let round = 0; round < 3; round++) {
      const row = await until('the canvas row', () => wd.exec(`const r = document.querySelector('[data-canvas-row="${canvasId}"] .canvas-list__open')?.getBoundingClientRect(); return r && r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2, right: r.right } : null;`), 5_000);
      await contextMenuAt(wd, row.x, row.y);
      const menu = await until('the floating menu', () => wd.exec(`const m = document.querySelector('[data-canvas-list-menu="${canvasId}"]'); if (!m) return null;
        const r = m.getBoundingClientRect(); return { place: m.dataset.canvasListMenuPlace, left: r.left, entries: m.querySelectorAll('[data-canvas-list-entry]').length };`), 5_000).catch(() => null);
      check(`round ${round}: the row menu floats beside the row`, menu?.place === 'floating' && menu.entries === 5 && menu.left >= row.right - 1, JSON.stringify(menu));
      await wd.clickWhenShown('.canvas-list__heading > span', 5_000);
      const closed = await until('the menu to close', async () => !(await present(wd, `[data-canvas-list-menu="${canvasId}"]`)) || null, 3_000).catch(() => false);
      check(`round ${round}: a press outside closes it`, closed === true);
    }

    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
