// End-to-end test of the workbench chrome and the sidebar's canvas list: the real executable
// under Xvfb, driven through WebKitWebDriver on loopback. The user adds tool nodes from the tool
// bar, uses the navigator, flips the full board, then creates, renames, switches, snapshots,
// trashes, restores and purges canvases, checking the database after each step.
//
//   node canvas_chrome_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord, dragElement, imageNode, makeImages, writeCanvas, enterBoard } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-chrome-e2e.png');
const checks = new Checks('canvas-chrome-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const ROWS_JS = `return [...document.querySelectorAll('[data-canvas-row]')].map((r) => ({ id: r.dataset.canvasRow,
  name: r.querySelector('[data-canvas-row-name]')?.textContent ?? '', active: r.dataset.active === 'true',
  snapshot: Boolean(r.querySelector('.canvas-list__snapshot')) }));`;

/** Types into the naming dialog's field the way React sees it, then confirms. */
async function answerNaming(wd, text) {
  await until('the naming dialog', () => wd.find('[data-canvas-naming-input]'), 5_000);
  await wd.exec(
    `const input = document.querySelector('[data-canvas-naming-input]');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     set.call(input, arguments[0]);
     input.dispatchEvent(new Event('input', { bubbles: true }));
     return true;`,
    [text],
  );
  await wd.clickWhenShown('[data-canvas-naming-confirm]:not([disabled])', 5_000);
  await until('the naming dialog to close', async () => !(await present(wd, '[data-canvas-naming-input]')), 5_000);
}

/** Whether an element is on the page (find() rejects when there is none). */
function present(wd, css) {
  return wd.exec(`return Boolean(document.querySelector(arguments[0]));`, [css]);
}

async function rows(wd) {
  return wd.exec(ROWS_JS);
}

async function activeRow(wd) {
  return (await rows(wd)).find((r) => r.active) ?? null;
}

async function menuEntry(wd, canvasId, label) {
  await wd.clickWhenShown(`[data-canvas-row="${canvasId}"] [data-canvas-row-menu]`, 5_000);
  await wd.clickWhenShown(`[data-canvas-list-menu="${canvasId}"] [data-canvas-list-entry="${label}"]`, 5_000);
}

async function storedCanvases(wd) {
  const r = await wd.invoke('list_canvases', {});
  return Array.isArray(r?.ok) ? r.ok : [];
}

async function main() {
  let canvasId = '';
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 2);
    canvasId = writeCanvas(invokeTool, env, [imageNode('img-a', images[0], 200, 200), imageNode('img-b', images[1], 900, 600)]);
    check('the canvas is written before the start', Boolean(canvasId), canvasId);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-chrome-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    await until('two nodes on the board', async () => ((await wd.exec(COUNT_JS)) >= 2 ? true : null), 20_000);

    // Tool bar: the three tool buttons with their titles, each pressed twice.
    const titles = await wd.exec(`return Object.fromEntries([...document.querySelectorAll('[data-canvas-tool-button]')].map((b) => [b.textContent, b.title]));`);
    check(
      'the tool bar offers the video tools with their titles',
      titles['补帧'] === '新增视频补帧节点' && titles['图增强'] === '新增图片清晰度增强节点' && titles['视增强'] === '新增视频清晰度增强节点',
      JSON.stringify(titles),
    );
    for (let round = 0; round < 2; round++) {
      for (const kind of ['frame-interpolation', 'image-enhancement', 'video-enhancement']) {
        const before = await wd.exec(COUNT_JS);
        await wd.click(`[data-canvas-tool-button="${kind}"]`);
        await until(`a ${kind} node`, async () => ((await wd.exec(COUNT_JS)) === before + 1 ? true : null), 5_000);
      }
    }
    const tools = await wd.exec(`return [...document.querySelectorAll('[data-canvas-tool]')].map((e) => e.dataset.canvasTool);`);
    check('six tool nodes were added', (await wd.exec(COUNT_JS)) === 8, JSON.stringify(tools));

    // Navigator: one rectangle per drawn node; a click selects that node.
    const nav = await wd.exec(`return { rects: document.querySelectorAll('[data-canvas-navigator-node]').length,
      drawn: document.querySelectorAll('[data-canvas-item-id]').length, count: document.querySelector('[data-canvas-navigator-count]')?.textContent };`);
    check('the navigator maps every drawn node', nav.rects === nav.drawn && nav.rects > 0 && nav.count === '8', JSON.stringify(nav));
    // Tool nodes overlap in the small map; the press goes to the rectangle itself.
    await wd.exec(`document.querySelector('[data-canvas-navigator-node="img-a"]').click(); return true;`);
    const selected = await until('the chosen node selected', () =>
      wd.exec(`return document.querySelector('[data-canvas-item-id="img-a"]')?.dataset.canvasSelectedState === 'true' ? true : null;`), 5_000).catch(() => false);
    check('a navigator click selects its node', selected === true);

    // Full board: the button and Tab, a few times each.
    let flips = 0;
    for (let i = 0; i < 3; i++) {
      await wd.click('[data-canvas-full-board-toggle]');
      const hidden = await until('the header to hide', () =>
        wd.exec(`const h = document.querySelector('[data-mobrel-header]'); return document.querySelector('[data-mobrel-shell]')?.dataset.canvasChromeHidden === 'true' && (!h || getComputedStyle(h).display === 'none') ? true : null;`), 3_000).catch(() => false);
      await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
      await chord(wd, [], '\uE004');
      const shown = await until('the header to return', () =>
        wd.exec(`return document.querySelector('[data-mobrel-shell]')?.dataset.canvasChromeHidden !== 'true' ? true : null;`), 3_000).catch(() => false);
      if (hidden === true && shown === true) flips += 1;
    }
    check('the full-board toggle and Tab flip the header three times', flips === 3, String(flips));

    // Canvas list: create two canvases, each opened empty with the empty-board card.
    const created = [];
    for (let i = 1; i <= 2; i++) {
      await wd.click('[data-canvas-list-new]');
      const offered = await until('the offered name', () => wd.exec(`return document.querySelector('[data-canvas-naming-input]')?.value || null;`), 5_000);
      check(`create ${i} offers the next number`, /^画布 \d+$/.test(offered), offered);
      await answerNaming(wd, `E2E 画布 ${i}`);
      const row = await until('the new canvas active', async () => {
        const a = await activeRow(wd);
        return a && a.name === `E2E 画布 ${i}` ? a : null;
      }, 8_000);
      created.push(row.id);
      const empty = await until('an empty board', async () =>
        (await wd.exec(COUNT_JS)) === 0 && (await wd.exec(`return Boolean(document.querySelector('[data-canvas-empty-card]'));`)) ? true : null, 5_000).catch(() => false);
      check(`canvas ${i} opens empty with the hint card`, empty === true);
    }

    // Rename the active one through its menu.
    await menuEntry(wd, created[1], '重命名');
    await answerNaming(wd, '改名画布');
    await until('the renamed row', async () => ((await activeRow(wd))?.name === '改名画布' ? true : null), 5_000);
    check('the database holds the new name', (await storedCanvases(wd)).some((c) => c.id === created[1] && c.name === '改名画布'));

    // Switch back and forth: the first canvas shows its eight nodes again.
    for (let i = 0; i < 2; i++) {
      await wd.click(`[data-canvas-row="${canvasId}"] .canvas-list__open`);
      await until('the first canvas', async () => ((await wd.exec(COUNT_JS)) === 8 && (await activeRow(wd))?.id === canvasId ? true : null), 8_000);
      await wd.click(`[data-canvas-row="${created[0]}"] .canvas-list__open`);
      await until('the created canvas', async () => ((await wd.exec(COUNT_JS)) === 0 && (await activeRow(wd))?.id === created[0] ? true : null), 8_000);
    }
    await wd.click(`[data-canvas-row="${canvasId}"] .canvas-list__open`);
    await until('the first canvas again', async () => ((await wd.exec(COUNT_JS)) === 8 ? true : null), 8_000);
    check('switching keeps each canvas', (await activeRow(wd))?.id === canvasId);

    // Snapshot of the first canvas: a badge in the list and a snapshot in the database.
    await menuEntry(wd, canvasId, '保存为快照');
    await answerNaming(wd, 'E2E 快照');
    const snap = await until('the snapshot row', async () => (await rows(wd)).find((r) => r.name === 'E2E 快照' && r.snapshot) ?? null, 5_000).catch(() => null);
    check('the snapshot shows with its badge', Boolean(snap));
    const snapNodes = snap ? await wd.invoke('list_canvas_nodes', { canvasId: snap.id }) : null;
    check('the snapshot holds the board', Array.isArray(snapNodes?.ok) && snapNodes.ok.length === 8, JSON.stringify(snapNodes?.ok?.length));

    // Trash a canvas that is not shown, restore it, trash it again and purge it.
    for (let round = 0; round < 2; round++) {
      await wd.exec(`document.querySelector('[data-canvas-row="${created[0]}"] [data-canvas-row-delete]').click(); return true;`);
      await wd.clickWhenShown('[data-canvas-confirm-action="不保存，删除"]', 5_000);
      await until('the row gone', async () => !(await rows(wd)).some((r) => r.id === created[0]), 5_000);
      check(`round ${round}: the board stays on the first canvas`, (await wd.exec(COUNT_JS)) === 8 && (await activeRow(wd))?.id === canvasId);
      const badge = await wd.exec(`return document.querySelector('[data-canvas-trash-count]')?.textContent ?? '';`);
      check(`round ${round}: the trash counts one`, badge === '1', badge);
      if (!(await present(wd, '[data-canvas-trash-panel]'))) await wd.click('[data-canvas-trash-button]');
      await until('the trashed item', () => wd.find(`[data-canvas-trash-item="${created[0]}"]`), 5_000);
      if (round === 0) {
        await wd.click(`[data-canvas-trash-item="${created[0]}"] [data-canvas-trash-restore]`);
        await until('the restored row', async () => (await rows(wd)).some((r) => r.id === created[0]), 5_000);
        check('the restored canvas is back, not opened', (await activeRow(wd))?.id === canvasId);
      } else {
        await wd.click(`[data-canvas-trash-item="${created[0]}"] [data-canvas-trash-purge]`);
        await wd.clickWhenShown('[data-canvas-confirm-action="确定"]', 5_000);
        await until('the trash empty', async () => !(await present(wd, `[data-canvas-trash-item="${created[0]}"]`)), 5_000);
        const trashed = await wd.invoke('list_deleted_canvases', {});
        check('the purged canvas is gone from the database', Array.isArray(trashed?.ok) && !trashed.ok.some((c) => c.id === created[0]));
      }
    }
    // Markup: a rectangle drawn on an image, saved twice as new image nodes beside the source.
    for (let round = 0; round < 2; round++) {
      const before = await wd.exec(COUNT_JS);
      await wd.exec(`document.querySelector('[data-canvas-item-id="img-a"]')?.scrollIntoView(); return true;`);
      await until('the image node drawn', () => present(wd, '[data-canvas-item-id="img-a"] [data-canvas-markup-button]'), 8_000);
      await wd.exec(`document.querySelector('[data-canvas-item-id="img-a"] [data-canvas-markup-button]').click(); return true;`);
      const size = await until('the editor at the image size', async () => {
        const t = await wd.exec(`return document.querySelector('[data-markup-size]')?.textContent ?? null;`);
        return t === '400 x 300' ? t : null;
      }, 8_000).catch(() => null);
      check(`round ${round}: the editor edits at the image's size`, size === '400 x 300', String(size));
      // The full-quality picture replaces the first preview once it is read, redrawing the layers.
      await until('the picture read', () => wd.exec(`const c = document.querySelector('[data-markup-base]');
        try { return c && c.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255 ? true : null; } catch { return null; }`));
      await wd.clickWhenShown('[data-markup-tool="rectangle"]');
      await dragElement(wd, await wd.find('[data-markup-layer]'), 60, 40);
      const painted = await until('the rectangle', async () => {
        const d = await wd.exec(`const c = document.querySelector('[data-markup-layer]');
          return [...c.getContext('2d').getImageData(Math.round(c.width / 2 + 10), Math.round(c.height / 2 + 10), 1, 1).data];`);
        return d[3] > 0 ? d : null;
      }).catch(() => [0, 0, 0, 0]);
      check(`round ${round}: the rectangle is on the markup layer`, painted[3] > 0 && painted[0] > 200, JSON.stringify(painted));
      await wd.click('[data-markup-save]');
      await until('the saved node', async () => ((await wd.exec(COUNT_JS)) === before + 1 ? true : null), 5_000);
      const closed = await until('the editor to close', async () => !(await present(wd, '[data-markup-editor]'))).catch(() => false);
      check(`round ${round}: the editor closed`, closed === true);
    }
    const marked = await until('the marked nodes stored', async () => {
      const r = await wd.invoke('list_canvas_nodes', { canvasId });
      const list = Array.isArray(r?.ok) ? r.ok.filter((n) => n.item?.name === 'img-a.png 标记.png' || n.item?.name === 'img-a 标记.png') : [];
      return list.length === 2 ? list : null;
    }, 10_000).catch(() => null);
    check('two marked images are stored beside the source', Boolean(marked) && marked.every((n) => n.x === 560 && n.y === 228 && String(n.item.path).startsWith('data:image/png')),
      JSON.stringify(marked?.map((n) => [n.x, n.y, n.item.name, String(n.item.path).slice(0, 22)])));
    const source = await wd.invoke('list_canvas_nodes', { canvasId });
    check('the source node is unchanged', source?.ok?.some((n) => n.id === 'img-a' && n.x === 200 && n.y === 200 && n.width === 400));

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
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
