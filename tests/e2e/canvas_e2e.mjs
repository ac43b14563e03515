// End-to-end test of the canvas workbench: a canvas with three images written through
// tools/invoke, then the real executable under Xvfb, driven through WebKitWebDriver on loopback.
// The user opens the board, adds text cards, moves and resizes nodes, undoes, duplicates and
// removes, restarts the application and finds the board (and the database) as left.
//
//   node canvas_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { boardSteady, chord, clickWith, doubleClickAt, dragElement, imageNode, makeImages, rightClickAt, writeCanvas, enterBoard } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-e2e.png');
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const checks = new Checks('canvas-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const NODES_JS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => {
  const r = e.getBoundingClientRect();
  return { id: e.dataset.canvasItemId, kind: e.dataset.canvasKind, left: parseFloat(e.style.left), top: parseFloat(e.style.top),
           width: parseFloat(e.style.width), height: parseFloat(e.style.height), cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
});`;

// A point of the surface that shows empty board (no node, frame or menu under it).
const EMPTY_POINT_JS = `
  const s = document.querySelector('[data-canvas-surface]').getBoundingClientRect();
  for (let y = s.bottom - 40; y > s.top + 40; y -= 37) {
    for (let x = s.left + 40; x < s.right - 40; x += 41) {
      const e = document.elementFromPoint(x, y);
      if (e && (e.matches('[data-canvas-surface], .canvas-spacer, [data-canvas-content]'))) {
        let clear = true;
        for (const n of document.querySelectorAll('[data-canvas-item-id], [data-canvas-selection-frame]')) {
          const r = n.getBoundingClientRect();
          if (x > r.left - 30 && x < r.right + 30 && y > r.top - 30 && y < r.bottom + 30) clear = false;
        }
        if (clear) return { x, y };
      }
    }
  }
  return null;`;

async function openBoard(wd, count) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
  // The board mounts the nodes near the view (a small window may leave some out); fitting brings
  // every one into it.
  await until(`${count} nodes in the canvas`, async () => ((await wd.exec(COUNT_JS)) >= count ? true : null), 20_000);
  await fitAll(wd);
  return wd.exec(NODES_JS);
}

async function storedNodes(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return Array.isArray(r?.ok) ? r.ok : [];
}

const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;

/** Control+0: every node in view, so that all of them are drawn. */
async function fitAll(wd) {
  await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
  await chord(wd, [], '\uE00C');
  await chord(wd, [CONTROL], '0');
  await until('every node drawn', async () => (await wd.exec(NODES_JS)).length === (await wd.exec(COUNT_JS)));
  await boardSteady(wd);
}

async function addTextCard(wd) {
  const before = await wd.exec(COUNT_JS);
  const p = await wd.exec(EMPTY_POINT_JS);
  if (!p) throw new Error('no empty board point');
  await wd.exec(`window.__evlog = []; if (!window.__evprobe) { window.__evprobe = true; for (const t of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick', 'gotpointercapture', 'lostpointercapture']) window.addEventListener(t, (e) => window.__evlog.push([t, e.target?.getAttribute?.('class') ?? e.target?.tagName, e.detail, e.button, performance.now() | 0]), true); } return true;`);
  await doubleClickAt(wd, p.x, p.y, { x: p.x + 14, y: p.y });
  await wd.clickWhenShown('[data-canvas-menu-entry="文字节点"]', 5_000).catch(async (error) => {
    throw new Error(`${error.message}; events ${JSON.stringify(await wd.exec('return window.__evlog;'))}`);
  });
  await until('the new text card', async () => (await wd.exec(COUNT_JS)) === before + 1, 5_000);
}

async function main() {
  let canvasId = '';
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 3);
    canvasId = writeCanvas(invokeTool, env, [
      imageNode('img-a', images[0], 200, 200),
      imageNode('img-b', images[1], 1400, 200),
      imageNode('img-c', images[2], 200, 1100),
    ]);
    check('the canvas is written before the start', Boolean(canvasId), canvasId);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-e2e-', prepare });
  const { wd, env } = session;
  try {
    const first = await openBoard(wd, 3);
    check('the board shows the three stored images', first.filter((n) => n.kind === 'image').length === 3, JSON.stringify(first));
    // Entering focuses the newest image, which can leave another outside the drawn window on a
    // small screen; the view is fitted first, since the check is about the thumbnails.
    const THUMBS_JS = `const imgs = [...document.querySelectorAll('img[data-canvas-image]')]; return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0) ? true : null;`;
    await fitAll(wd);
    const shown = await until('thumbnails drawn', () => wd.exec(THUMBS_JS)).catch(() => false);
    const imageState = shown === true ? '' : JSON.stringify(await wd.exec(`return [...document.querySelectorAll('[data-canvas-item-id]')].map((n) => { const i = n.querySelector('img'); return [n.dataset.canvasItemId, i ? [i.getAttribute('src'), i.complete, i.naturalWidth] : n.textContent.slice(0, 40)]; });`));
    check('the image nodes show their thumbnails', shown === true, imageState);

    // Text cards through the board's menu, a few times.
    for (let i = 0; i < 3; i++) {
      await fitAll(wd);
      await addTextCard(wd);
    }
    await fitAll(wd);
    const withCards = await wd.exec(NODES_JS);
    check('three text cards were added', withCards.filter((n) => n.kind === 'text').length === 3, JSON.stringify(withCards.map((n) => n.kind)));

    // Moving: each image is dragged twice; every move shows at once in the DOM.
    let moved = 0;
    for (let round = 0; round < 2; round++) {
      for (const id of ['img-a', 'img-b', 'img-c']) {
        const before = (await wd.exec(NODES_JS)).find((n) => n.id === id);
        const scale = await wd.exec(`const c = document.querySelector('[data-canvas-content]'); return Number((/scale\\(([^)]+)\\)/.exec(c.style.transform) || [0, 1])[1]);`);
        await dragElement(wd, await wd.find(`[data-canvas-item-id="${id}"]`), 40, 24);
        const after = await until(`${id} to move`, async () => {
          const n = (await wd.exec(NODES_JS)).find((m) => m.id === id);
          return n && Math.abs(n.left - before.left - 40 / scale) < 2 && Math.abs(n.top - before.top - 24 / scale) < 2 ? n : null;
        }, 5_000).catch(() => null);
        if (after) moved += 1;
        else {
          const now = (await wd.exec(NODES_JS)).find((m) => m.id === id);
          const top = await wd.exec(`return document.elementFromPoint(arguments[0], arguments[1])?.closest('[data-canvas-item-id]')?.dataset.canvasItemId ?? null;`, [before.cx, before.cy]);
          log(`drag of ${id} at scale ${scale}: ${JSON.stringify(before)} -> ${JSON.stringify(now)}; under the pointer: ${top}`);
        }
      }
    }
    check('six drags moved their nodes', moved === 6, String(moved));

    // Resizing img-a by its south-east handle, then undoing the resize.
    await wd.click('[data-canvas-item-id="img-a"]');
    const beforeResize = (await wd.exec(NODES_JS)).find((n) => n.id === 'img-a');
    await until('the single-selection handles', () => wd.find('[data-canvas-selection-frame="single"] [data-canvas-handle="se"]'), 5_000);
    await dragElement(wd, await wd.find('[data-canvas-handle="se"]'), 120, 0);
    const resized = await until('the resize', async () => {
      const n = (await wd.exec(NODES_JS)).find((m) => m.id === 'img-a');
      return n && n.width > beforeResize.width + 20 ? n : null;
    }, 5_000).catch(() => null);
    check('the handle resized the node, keeping its aspect', Boolean(resized) && Math.abs(resized.width / resized.height - 4 / 3) < 0.01, JSON.stringify(resized));
    await chord(wd, [CONTROL], 'z');
    const undone = await until('the undo', async () => {
      const n = (await wd.exec(NODES_JS)).find((m) => m.id === 'img-a');
      return n && Math.abs(n.width - beforeResize.width) < 0.5 ? n : null;
    }, 5_000).catch(() => null);
    check('Control+Z undoes the resize', Boolean(undone));
    const toast = await wd.exec(`return document.querySelector('.q-toast')?.textContent ?? '';`);
    check('the undo toast names the step', toast.includes('已撤回：缩放画布元素'), toast);

    // Duplicate img-b, then remove one text card with Delete.
    await wd.click('[data-canvas-item-id="img-b"]');
    await chord(wd, [CONTROL], 'd');
    await until('the duplicate', async () => (await wd.exec(COUNT_JS)) === 7, 5_000);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [], '\uE00C');
    await fitAll(wd);
    const textCard = (await wd.exec(NODES_JS)).find((n) => n.kind === 'text');
    // The card's text area takes clicks for typing; the card is picked by its header.
    await wd.click(`[data-canvas-item-id="${textCard.id}"] [data-canvas-text-name]`);
    await chord(wd, [], '\uE017');
    await until('the removal', async () => (await wd.exec(COUNT_JS)) === 6, 5_000);
    check('duplicate and delete leave six nodes', (await wd.exec(COUNT_JS)) === 6);
    await fitAll(wd);

    // Connect img-c into a text card (an agent text node) with the header's connect button.
    const card = (await wd.exec(NODES_JS)).find((n) => n.kind === 'text');
    await wd.click('[data-canvas-item-id="img-c"]');
    await clickWith(wd, await wd.find(`[data-canvas-item-id="${card.id}"] [data-canvas-text-name]`), SHIFT);
    await wd.clickWhenShown('[data-canvas-connect]', 5_000);
    const linked = await until('the connection curve', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img-c->${card.id}"]'));`), 5_000).catch(() => false);
    check('the connect button links the selection into the card', linked === true);

    // Group img-a and img-b with Control+G and the naming dialog.
    await wd.click('[data-canvas-item-id="img-a"]');
    await clickWith(wd, await wd.find('[data-canvas-item-id="img-b"]'), SHIFT);
    await chord(wd, [CONTROL], 'g');
    await wd.clickWhenShown('[data-canvas-dialog-confirm]', 5_000);
    const framed = await until('the group frame', () => wd.exec(`return document.querySelectorAll('[data-canvas-group-frame]').length;`), 5_000).catch(() => 0);
    check('Control+G groups the two images under one frame', framed === 1, String(framed));

    // Auto-arrange from the board's menu.
    await chord(wd, [], '\uE00C');
    const empty = await wd.exec(EMPTY_POINT_JS);
    await rightClickAt(wd, empty.x, empty.y);
    await wd.clickWhenShown('[data-canvas-menu-entry="一键整理"]', 5_000);
    const arranged = await until('the arrange toast', async () => ((await wd.exec(`return document.querySelector('.q-toast')?.textContent ?? '';`)).includes('已整理 6 个画布元素') ? true : null), 5_000).catch(() => false);
    check('auto-arrange tidies the six nodes', arranged === true);
    await fitAll(wd);

    // The board reaches the database: a patch 1.6 s after a gesture, a full replace after the rest.
    const expected = await until('the database to hold the board', async () => {
      const dom = await wd.exec(NODES_JS);
      const stored = await storedNodes(wd, canvasId);
      const same =
        stored.length === dom.length &&
        dom.every((d) => stored.some((s) => s.id === d.id && Math.abs(s.x - d.left) < 0.01 && Math.abs(s.y - d.top) < 0.01 && Math.abs(s.width - d.width) < 0.01));
      return same ? dom : null;
    }, 15_000).catch(() => null);
    check('the database holds every node as drawn', Boolean(expected));
    const stored = await storedNodes(wd, canvasId);
    const storedCard = stored.find((n) => n.id === card.id);
    check('the database holds the connection', JSON.stringify(storedCard?.inputs) === JSON.stringify(['img-c']), JSON.stringify(storedCard?.inputs));
    // img-b's duplicate lies over it, so the shift-click may take either: two members, img-a one of them.
    const members = stored.filter((n) => n.canvasGroup);
    const groupIds = new Set(members.map((n) => `${n.canvasGroup.id}:${n.canvasGroup.name}`));
    check('the database holds the group', members.length === 2 && members.some((n) => n.id === 'img-a') && groupIds.size === 1 && [...groupIds][0].endsWith(':编组 1'), JSON.stringify(members.map((n) => [n.id, n.canvasGroup])));
    grabScreen(env, screenshot);
    log(`screenshot: ${screenshot}`);

    // Restart: the board is as it was left.
    await session.restart();
    await openBoard(wd, 1);
    await until('the stored board', async () => (await wd.exec(COUNT_JS)) === (expected?.length ?? 6), 15_000).catch(() => null);
    await fitAll(wd);
    const again = await wd.exec(NODES_JS);
    const same =
      Boolean(expected) &&
      again.length === expected.length &&
      expected.every((e) => again.some((a) => a.id === e.id && Math.abs(a.left - e.left) < 0.01 && Math.abs(a.top - e.top) < 0.01 && Math.abs(a.width - e.width) < 0.01));
    check('after a restart the board is as left', same, JSON.stringify(again.map((n) => [n.id, n.left, n.top])));
    const kept = await wd.exec(`return [document.querySelectorAll('[data-canvas-connection]').length, document.querySelectorAll('[data-canvas-group-frame]').length];`);
    check('after a restart the connection and the group are drawn', JSON.stringify(kept) === '[1,1]', JSON.stringify(kept));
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
