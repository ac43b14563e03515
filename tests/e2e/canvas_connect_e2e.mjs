// End-to-end test of canvas connections in the real executable under Xvfb: images, an image
// enhancement node and a text node written through tools/invoke; the user drags from an image's
// source handle onto the tool node's target handle, drags to empty board and picks a target from
// the menu, reverse-drags from a target handle and adds "文字说明", uses the input pick, connects
// and disconnects many times, and finds the connections again after a restart.
//
//   node canvas_connect_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { actions, boardSteady, chord, doubleClickAt, imageNode, makeImages, releaseActions, writeCanvas, enterBoard } from './canvas_fixtures.mjs';
import { Checks, ELEMENT_KEY, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-connect-e2e.png');
const CYCLES = 30;
const CONTROL = '\uE009';
const checks = new Checks('canvas-connect-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const TOAST_JS = `return document.querySelector('.q-toast')?.textContent ?? '';`;
const COUNT_JS = `return document.querySelectorAll('[data-canvas-item-id]').length;`;

// The viewport rectangle of an element, or null.
const RECT_JS = `const e = document.querySelector(arguments[0]); if (!e) return null;
  const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, cx: r.left + r.width / 2, cy: r.top + r.height / 2 };`;

// A point of empty board away from every node and handle.
const EMPTY_POINT_JS = `
  const s = document.querySelector('[data-canvas-surface]').getBoundingClientRect();
  for (let y = s.bottom - 60; y > s.top + 80; y -= 29) {
    for (let x = s.left + 90; x < s.right - 90; x += 31) {
      const e = document.elementFromPoint(x, y);
      if (!e || !e.matches('[data-canvas-surface], .canvas-spacer, [data-canvas-content]')) continue;
      let clear = true;
      for (const n of document.querySelectorAll('[data-canvas-item-id], [data-canvas-connection-handle], [data-canvas-selection-frame]')) {
        const r = n.getBoundingClientRect();
        if (x > r.left - 40 && x < r.right + 40 && y > r.top - 40 && y < r.bottom + 40) clear = false;
      }
      if (clear) return { x, y };
    }
  }
  return null;`;

// A viewport point on a connection's hit stroke that nothing covers.
const CURVE_POINT_JS = `const g = document.querySelector('[data-canvas-connection="' + arguments[0] + '"]');
  const hit = g && g.querySelector('.canvas-connection__hit');
  if (!hit) return null;
  const total = hit.getTotalLength();
  const surface = document.querySelector('[data-canvas-surface]');
  const r = surface.getBoundingClientRect();
  const content = document.querySelector('[data-canvas-content]');
  const scale = Number((/scale\\(([^)]+)\\)/.exec(content.style.transform) || [0, 1])[1]);
  for (const f of [0.5, 0.4, 0.6, 0.3, 0.7, 0.2, 0.8]) {
    const p = hit.getPointAtLength(total * f);
    const q = { x: r.left + p.x * scale - surface.scrollLeft, y: r.top + p.y * scale - surface.scrollTop };
    if (document.elementFromPoint(q.x, q.y) === hit) return q;
  }
  const p = hit.getPointAtLength(total / 2);
  const e = document.elementFromPoint(r.left + p.x * scale - surface.scrollLeft, r.top + p.y * scale - surface.scrollTop);
  return { miss: [p.x, p.y, scale, surface.scrollLeft, e && (e.tagName + '.' + e.getAttribute('class'))] };`;

const pointerActions = (list) => [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: list }];

async function openBoard(wd, count) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
  // The board draws only the nodes near the view; entering focuses the newest one, so the stored
  // count is read first and the view fitted before every node is looked for.
  const MODEL_COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
  await until(`${count} nodes on the board`, async () => ((await wd.exec(MODEL_COUNT_JS)) >= count ? true : null));
  await fitAll(wd);
  await until(`${count} nodes drawn`, async () => ((await wd.exec(COUNT_JS)) >= count ? true : null));
}

/** Escape, then Control+0: every node in view. */
async function fitAll(wd) {
  await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
  await chord(wd, [], '\uE00C');
  await chord(wd, [CONTROL], '0');
  await boardSteady(wd);
}

async function clickAt(wd, x, y) {
  await actions(wd, pointerActions([{ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]));
  await releaseActions(wd);
}

async function storedInputs(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  const out = {};
  for (const n of Array.isArray(r?.ok) ? r.ok : []) out[n.id] = n.inputs ?? [];
  return out;
}

/** Presses on an element, moves to a viewport point in steps and (unless `hold`) releases there. */
async function dragTo(wd, css, x, y, { steps = 6, hold = false } = {}) {
  const id = await wd.find(css);
  const from = await wd.exec(RECT_JS, [css]);
  const list = [{ type: 'pointerMove', origin: { [ELEMENT_KEY]: id }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }];
  for (let i = 1; i <= steps; i++) {
    list.push({ type: 'pointerMove', origin: 'viewport', x: Math.round(from.cx + ((x - from.cx) * i) / steps), y: Math.round(from.cy + ((y - from.cy) * i) / steps), duration: 16 });
  }
  if (!hold) list.push({ type: 'pointerUp', button: 0 });
  await actions(wd, pointerActions(list));
  if (!hold) await releaseActions(wd);
}

async function select(wd, id) {
  await wd.click(`[data-canvas-item-id="${id}"]`);
  await until(`${id} selected`, () => wd.exec(`return document.querySelector('[data-canvas-item-id="${id}"]')?.dataset.canvasSelectedState === 'true';`), 5_000);
}

const sourceHandle = (id) => `[data-canvas-connection-handle="source"][data-canvas-handle-node="${id}"]`;
const targetHandle = (id) => `[data-canvas-connection-handle="target"][data-canvas-handle-node="${id}"]`;

async function shown(wd, css, ms = 5_000) {
  return until(`${css} shown`, () => wd.exec(`const e = document.querySelector(arguments[0]); return Boolean(e && e.dataset.covered !== 'true' && e.getBoundingClientRect().width > 0);`, [css]), ms)
    .then(() => true)
    .catch(() => false);
}

/** Drags from the source handle of `from` onto the target port of `to` (shown only while dragging). */
async function connectByDrag(wd, from, to) {
  await select(wd, from);
  if (!(await shown(wd, sourceHandle(from)))) return false;
  const card = await wd.exec(RECT_JS, [`[data-canvas-item-id="${to}"]`]);
  await dragTo(wd, sourceHandle(from), card.left + 2, card.cy);
  return true;
}

async function main() {
  let canvasId = '';
  let uploadFile = '';
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 3);
    uploadFile = images[1].file;
    canvasId = writeCanvas(invokeTool, env, [
      imageNode('img0', images[0], 120, 120),
      imageNode('img1', images[1], 120, 700),
      imageNode('img2', images[2], 120, 1280),
      {
        id: 'tool',
        x: 1100,
        y: 120,
        width: 638,
        height: 506,
        inputs: [],
        item: { id: 'item-tool', type: 'text', content: '', name: '图片清晰度增强', createdAt: 1_760_000_000_000 },
        ai: { type: 'image-enhancement', status: 'idle', outputs: [], model: 'realesrgan-x4plus', enhancementScale: 2, outputFormat: 'png' },
      },
      { id: 'agent', x: 1100, y: 1000, width: 560, height: 520, item: { id: 'item-agent', type: 'text', content: '', name: '文字卡片', createdAt: 1_760_000_000_000 } },
    ]);
    check('the canvas is written before the start', Boolean(canvasId), canvasId);
  };
  const session = await launch(app, checks, { prefix: 'quillory-connect-e2e-', prepare });
  const { wd, env } = session;
  try {
    await openBoard(wd, 5);

    // An unselected image shows no handle; a selected one shows its source handle.
    check('no handle before anything is selected', (await wd.exec(`return document.querySelectorAll('[data-canvas-connection-handle]').length;`)) === 0);
    await select(wd, 'img0');
    check('the selected image shows its source handle', await shown(wd, sourceHandle('img0')));
    const title = await wd.exec(`return document.querySelector(arguments[0])?.title ?? '';`, [sourceHandle('img0')]);
    check('the source handle says what it does', title === '拖出连接线到生图/视频、工作流或文字节点', title);

    // A held drag shows the preview and the target markers; the screenshot shows it.
    const toolCard = await wd.exec(RECT_JS, ['[data-canvas-item-id="tool"]']);
    await dragTo(wd, sourceHandle('img0'), toolCard.left - 60, toolCard.cy + 30, { hold: true });
    const preview = await until('the drag preview', () => wd.exec(`const p = document.querySelector('[data-canvas-preview-path]');
      const t = document.querySelector(arguments[0]);
      return p && p.getAttribute('d') && t ? { d: p.getAttribute('d'), markers: document.querySelectorAll('[data-canvas-target-marker]').length, target: t.title } : null;`, [targetHandle('tool')]), 5_000).catch(() => null);
    check('a forward drag draws the preview and a marker on each target', preview?.markers === 2 && preview.target === '连接到此 图片清晰度增强', JSON.stringify(preview));
    // Software rendering under Xvfb reaches the screen a little later than the DOM.
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-drag.png'));
    await actions(wd, pointerActions([{ type: 'pointerMove', origin: 'viewport', x: Math.round(toolCard.left + 2), y: Math.round(toolCard.cy), duration: 16 }, { type: 'pointerUp', button: 0 }]));
    await releaseActions(wd);
    const linked = await until('img0 -> tool', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img0->tool"]'));`), 5_000).catch(() => false);
    check('releasing on the target handle connects', linked === true);
    const named = await until('the connect toast', async () => (await wd.exec(TOAST_JS)).includes('已连接到 图片清晰度增强')).catch(() => false);
    check('the toast names the target', named === true, await wd.exec(TOAST_JS));

    // Released on empty board: the "连接到" menu; its create entries are the ones this board has.
    await select(wd, 'img1');
    await shown(wd, sourceHandle('img1'));
    const empty = await wd.exec(EMPTY_POINT_JS);
    await dragTo(wd, sourceHandle('img1'), empty.x, empty.y);
    const menu = await until('the source-connection menu', () => wd.exec(`const m = document.querySelector('[data-canvas-menu="source-connection"]');
      return m ? [...m.querySelectorAll('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry) : null;`), 5_000).catch(() => null);
    check('the menu offers the tool nodes and the targets', JSON.stringify(menu) === JSON.stringify(['新建 AI 生图节点', '新建 AI 溶图节点', '新建 AI 视频节点', '新建视频补帧节点', '新建图片增强节点', '新建视频增强节点', '图片清晰度增强', 'Design Agent']), JSON.stringify(menu));
    await wd.clickWhenShown('[data-canvas-menu-target="agent"]');
    const toAgent = await until('img1 -> agent', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img1->agent"]'));`), 5_000).catch(() => false);
    check('a target from the menu is connected', toAgent === true);

    // Reverse drag from the text node's target handle: "新增输入" with "文字说明".
    await select(wd, 'agent');
    await shown(wd, targetHandle('agent'));
    const before = await wd.exec(COUNT_JS);
    const empty2 = await wd.exec(EMPTY_POINT_JS);
    await dragTo(wd, targetHandle('agent'), empty2.x, empty2.y);
    const entries = await until('the target-input menu', () => wd.exec(`const m = document.querySelector('[data-canvas-menu="target-input"]');
      return m ? [...m.querySelectorAll('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry) : null;`), 5_000).catch(() => null);
    check('the reverse drag offers text and images', JSON.stringify(entries) === JSON.stringify(['文字说明', '上传图片']), JSON.stringify(entries));
    await wd.clickWhenShown('[data-canvas-menu-entry="文字说明"]');
    await until('the prompt node', async () => ((await wd.exec(COUNT_JS)) === before + 1 ? true : null), 5_000).catch(() => null);
    check('"文字说明" adds a node', (await wd.exec(COUNT_JS)) === before + 1);
    check('and says it is connected', (await wd.exec(TOAST_JS)).includes('已添加文字说明并连接到节点'), await wd.exec(TOAST_JS));

    // "上传图片" opens the page's file chooser (the driver answers it with a file): the image lands
    // left of the target, saved and connected.
    await fitAll(wd);
    await select(wd, 'agent');
    await shown(wd, targetHandle('agent'));
    const empty3 = await wd.exec(EMPTY_POINT_JS);
    await dragTo(wd, targetHandle('agent'), empty3.x, empty3.y);
    await wd.clickWhenShown('[data-canvas-menu="target-input"] [data-canvas-menu-entry="上传图片"]');
    await wd.sendKeys(await wd.find('[data-canvas-input-images]'), uploadFile);
    const uploaded = await until('the uploaded image', async () => {
      const r = await wd.invoke('list_canvas_nodes', { canvasId });
      const nodes = Array.isArray(r?.ok) ? r.ok : [];
      const agentNode = nodes.find((n) => n.id === 'agent');
      const added = nodes.find((n) => n.item?.type === 'image' && !['img0', 'img1', 'img2'].includes(n.id));
      return added && agentNode?.inputs?.includes(added.id) ? { added, agentNode } : null;
    }, 10_000).catch(() => null);
    check('the uploaded image is saved, placed left of the target and connected', Boolean(uploaded) && uploaded.added.item.path.includes('uploads') && uploaded.added.x + uploaded.added.width <= 1100 - 72, JSON.stringify(uploaded?.added)?.slice(0, 400));

    // The input pick: from the tool node's input menu, a wrong press, then the right one.
    await fitAll(wd);
    await select(wd, 'tool');
    await wd.clickWhenShown('[data-canvas-input-button="tool"]');
    await wd.clickWhenShown('[data-canvas-input-menu="tool"] [data-canvas-menu-entry="画布图片"]');
    const banner = await until('the pick banner', () => wd.exec(`return document.querySelector('[data-canvas-pick-banner]')?.textContent ?? null;`), 5_000).catch(() => null);
    check('the pick banner asks for an image', banner?.startsWith('点击画布图片作为输入') === true, banner);
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-pick.png'));
    const emptyPick = await wd.exec(EMPTY_POINT_JS);
    await clickAt(wd, emptyPick.x, emptyPick.y);
    const told = await until('the pick hint', async () => (await wd.exec(TOAST_JS)).includes('请选择画布里的图片，Esc 取消')).catch(() => false);
    check('a press on empty board says what to pick', told === true, await wd.exec(TOAST_JS));
    await wd.click('[data-canvas-item-id="img2"]');
    const picked = await until('img2 -> tool', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img2->tool"]')) && !document.querySelector('[data-canvas-pick-banner]');`), 5_000).catch(() => false);
    check('pressing an image completes the pick (replacing the single input)', picked === true && !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img0->tool"]'));`)));
    await wd.clickWhenShown('[data-canvas-input-button="tool"]');
    await wd.clickWhenShown('[data-canvas-input-menu="tool"] [data-canvas-menu-entry="画布图片"]');
    await until('the banner again', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-pick-banner]'));`), 5_000);
    await wd.clickWhenShown('[data-canvas-pick-cancel]');
    const ended = await until('the pick to end', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-pick-banner]'));`))).catch(() => false);
    check('"取消" ends the pick', ended === true);

    // Connect and disconnect img0 -> agent again and again.
    let cycles = 0;
    for (let i = 0; i < CYCLES; i++) {
      if (!(await connectByDrag(wd, 'img0', 'agent'))) break;
      const on = await until('connected', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img0->agent"]'));`), 4_000).catch(() => false);
      if (!on) break;
      const p = await until('a free point of the curve', () => wd.exec(CURVE_POINT_JS, ['img0->agent']).then((q) => (q?.miss ? log(JSON.stringify(q)) : q)), 4_000).catch(() => null);
      if (!p) {
        log(`cycle ${i}: no free point on the curve`);
        break;
      }
      await wd.exec(`window.__evlog = []; if (!window.__evprobe) { window.__evprobe = true; for (const t of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick', 'gotpointercapture', 'lostpointercapture']) window.addEventListener(t, (e) => window.__evlog.push([t, e.target?.getAttribute?.('class') ?? e.target?.tagName, e.detail, e.button]), true); } return true;`);
      await doubleClickAt(wd, p.x, p.y);
      const disconnected = () => until('disconnected', () => wd.exec(`return !document.querySelector('[data-canvas-connection="img0->agent"]');`), 4_000).catch(() => false);
      let off = await disconnected();
      // On a loaded machine the driver's two presses can reach the page too far apart to be a
      // double click (no click counts 2, no dblclick): that input was two single clicks, which
      // rightly leave the connection, so the double click is made once more.
      const seen = off ? [] : await wd.exec('return window.__evlog;');
      if (!off && !seen.some(([type, , detail]) => type === 'dblclick' || (type === 'click' && detail >= 2))) {
        log(`cycle ${i}: the two presses arrived as single clicks; double-clicking again`);
        await wd.exec('window.__evlog = []; return true;');
        await doubleClickAt(wd, p.x, p.y);
        off = await disconnected();
      }
      if (!off) {
        const menu = await wd.exec(`return document.querySelector('[data-canvas-menu]')?.dataset.canvasMenu ?? 'none';`);
        log(`cycle ${i}: the double click at ${JSON.stringify(p)} did not disconnect (open menu: ${menu}; events ${JSON.stringify(await wd.exec('return window.__evlog;'))})`);
        break;
      }
      cycles += 1;
    }
    check(`${CYCLES} connect and disconnect cycles`, cycles === CYCLES, `${cycles} done; toast ${await wd.exec(TOAST_JS)}`);
    await connectByDrag(wd, 'img0', 'agent');
    await select(wd, 'agent');
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    const stored = await until('the connections stored', async () => {
      const inputs = await storedInputs(wd, canvasId);
      const agentInputs = inputs.agent ?? [];
      return JSON.stringify(inputs.tool) === '["img2"]' && agentInputs.length === 4 && agentInputs[0] === 'img1' && agentInputs[3] === 'img0' ? inputs : null;
    }, 15_000).catch(() => null);
    check('the database holds the connections', Boolean(stored), JSON.stringify(await storedInputs(wd, canvasId)));

    await session.restart();
    await openBoard(wd, 6);
    const curves = await until('the curves after the restart', () => wd.exec(`return [...document.querySelectorAll('[data-canvas-connection]')].map((g) => g.dataset.canvasConnection).sort();`).then((l) => (l.length === 5 ? l : null)), 15_000).catch(() => null);
    check('the connections come back after a restart', curves?.includes('img2->tool') && curves.includes('img1->agent') && curves.includes('img0->agent'), JSON.stringify(curves));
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
