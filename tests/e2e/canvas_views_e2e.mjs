// End-to-end test of the canvas node cards and the board's menus in the real executable under
// Xvfb, driven through WebKitWebDriver on loopback. A canvas written through tools/invoke holds
// images (one without any source), a connection into a text node, a group, two videos (one with
// a thumbnail) and a file attachment. The user looks at the cards, plays the videos by selecting
// them, works the group's chip (drag, rename, right click), opens the connection's menu, downloads
// an image through the item menu, tidies the whole board from the board menu, and adds and removes
// text cards again and again; after restarts the board holds exactly what was left, in the order
// the nodes were added.
//
//   node canvas_views_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord, clickWith, doubleClickAt, enterBoard, imageNode, makeImages, writeCanvas } from './canvas_fixtures.mjs';
import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { mainWindowGeometry, sh } from './x_input.mjs';
import { Checks, grabScreen, launch, passIntro, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-views-e2e.png');
const TOTAL_MS = 400_000;
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';
const DELETE = '\uE017';
const CYCLES = 4;
const checks = new Checks('canvas-views-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const TOAST_JS = `return document.querySelector('.q-toast')?.textContent ?? '';`;
const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const DRAWN_IDS_JS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId);`;
const SELECTED_JS = `return [...document.querySelectorAll('[data-canvas-selected-state="true"]')].map((e) => e.dataset.canvasItemId).sort();`;
const BOX_JS = `const e = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]'); if (!e) return null;
  return { left: parseFloat(e.style.left), top: parseFloat(e.style.top), width: parseFloat(e.style.width), height: parseFloat(e.style.height) };`;
const SCALE_JS = `const c = document.querySelector('[data-canvas-content]'); return Number((/scale\\(([^)]+)\\)/.exec(c.style.transform) || [0, 1])[1]);`;
const MENU_JS = `const m = document.querySelector('[data-canvas-menu]'); return m ? { type: m.dataset.canvasMenu, entries: [...m.querySelectorAll('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry) } : null;`;

// The state of a video card.
const VIDEO_JS = `const v = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] video');
  const img = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] img');
  if (!v) return { video: false, img: Boolean(img) };
  return { video: true, img: Boolean(img), muted: v.muted, preload: v.getAttribute('preload'), inline: v.hasAttribute('playsinline'),
           controls: v.controls, paused: v.paused, time: v.currentTime, ready: v.readyState, poster: v.getAttribute('poster') || '',
           src: v.getAttribute('src') || '', error: v.error ? v.error.code : 0,
           caption: document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] [data-canvas-caption]')?.textContent ?? null };`;

// A point of empty board away from every node, frame, chip and handle, and from the points in
// arguments[0] (a user does not hit the same pixel every time, and the driver counts clicks on one
// pixel as one long run of clicks).
const EMPTY_POINT_JS = `
  const used = arguments[0] || [];
  const s = document.querySelector('[data-canvas-surface]').getBoundingClientRect();
  for (let y = s.bottom - 60; y > s.top + 80; y -= 29) {
    for (let x = s.left + 90; x < s.right - 140; x += 31) {
      const e = document.elementFromPoint(x, y);
      if (!e || !e.matches('[data-canvas-surface], .canvas-spacer, [data-canvas-content]')) continue;
      let clear = !used.some((p) => Math.hypot(p.x - x, p.y - y) < 30);
      for (const n of document.querySelectorAll('[data-canvas-item-id], [data-canvas-connection-handle], [data-canvas-selection-frame], [data-canvas-group-frame], [data-canvas-group-chip]')) {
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
  for (const f of [0.5, 0.4, 0.6, 0.3, 0.7]) {
    const p = hit.getPointAtLength(total * f);
    const q = { x: r.left + p.x * scale - surface.scrollLeft, y: r.top + p.y * scale - surface.scrollTop };
    if (document.elementFromPoint(q.x, q.y) === hit) return q;
  }
  return null;`;

// The centre of an element in the viewport.
const CENTRE_JS = `const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`;

// ---- the real pointer: xdotool on the private display ----

/**
 * Where the page's viewport lies on the screen: the real pointer is moved over the main window
 * and the page says where it saw it.
 */
async function viewportOrigin(wd, env) {
  await wd.exec(`if (!window.__pointerProbe) {
      window.__pointerProbe = true;
      window.addEventListener('pointermove', (e) => { window.__lastPointer = { x: e.clientX, y: e.clientY }; }, true);
    }
    window.__lastPointer = null; return true;`);
  const g = mainWindowGeometry(env);
  if (!g) throw new Error('the main window is not on the screen');
  for (let i = 0; i < 6; i++) {
    const sx = g.x + 240 + 13 * i;
    const sy = g.y + 260 + 9 * i;
    await wd.exec('window.__lastPointer = null; return true;');
    sh('xdotool', ['mousemove', '--sync', String(sx), String(sy)], env);
    const seen = await until('the page to see the pointer', () => wd.exec('return window.__lastPointer;'), 2_000).catch(() => null);
    if (seen) log(`the viewport is at ${sx - seen.x}, ${sy - seen.y} on the screen`);
    if (seen) return { x: sx - seen.x, y: sy - seen.y };
  }
  throw new Error('the page never saw the real pointer');
}

class RealPointer {
  constructor(env, origin) {
    this.env = env;
    this.origin = origin;
  }
  xdo(...args) {
    const r = sh('xdotool', args.map(String), this.env);
    if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
  }
  moveTo(x, y) {
    const to = [Math.round(this.origin.x + x), Math.round(this.origin.y + y)];
    // xdotool's --sync waits for a motion event, which never comes when the pointer is already there.
    const at = Object.fromEntries(sh('xdotool', ['getmouselocation', '--shell'], this.env).stdout.trim().split('\n').map((l) => l.split('=')));
    if (Number(at.X) === to[0] && Number(at.Y) === to[1]) return;
    this.xdo('mousemove', '--sync', ...to);
  }
  rightClick(x, y) {
    this.moveTo(x, y);
    this.xdo('click', 3);
  }
  doubleClick(x, y) {
    this.moveTo(x, y);
    this.xdo('click', '--repeat', 2, '--delay', 90, 1);
  }
  /** A left-button drag by (dx, dy) in `steps` moves, each one seen by the page before the next. */
  async drag(wd, x, y, dx, dy, steps = 8) {
    this.moveTo(x, y);
    this.xdo('mousedown', 1);
    for (let i = 1; i <= steps; i++) {
      await wd.exec('window.__lastPointer = null; return true;');
      this.moveTo(x + (dx * i) / steps, y + (dy * i) / steps);
      const seen = await until('the page to see the move', () => wd.exec('return window.__lastPointer;'), 2_000).catch(() => null);
      if (!seen) log(`drag step ${i}: the page saw no move`);
    }
    this.xdo('mouseup', 1);
  }
}

function video(home, name, seconds) {
  const dir = join(home, 'Videos');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, name);
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=320x180:rate=12`, '-pix_fmt', 'yuv420p', file], { timeout: 60_000 });
  check(`the video ${name} is made`, ff.status === 0, String(ff.stderr));
  return file;
}

async function storedNodes(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return Array.isArray(r?.ok) ? r.ok : [];
}

/** Escape, then Control+0: every node in view and drawn. */
async function fitAll(wd) {
  await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
  await chord(wd, [], ESCAPE);
  await chord(wd, [CONTROL], '0');
  await until('every node drawn', async () => (await wd.exec(DRAWN_IDS_JS)).length === (await wd.exec(COUNT_JS)), 8_000).catch(() => null);
  // The fit ends like a zoom gesture: wait until the layer has its final transform.
  await until('the fit to settle', () => wd.exec(`return !document.querySelector('[data-canvas-zooming="true"]');`), 5_000).catch(() => null);
}

async function openBoard(wd, count) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
  await until(`${count} nodes on the board`, async () => ((await wd.exec(COUNT_JS)) === count ? true : null), 20_000);
  await fitAll(wd);
}

/** Waits until no process of the application runs with this test's HOME any more. */
async function appGone(home) {
  await until('the application to end', () => {
    for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        if (readlinkSync(`/proc/${pid}/exe`) !== app && !readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(app)) continue;
        if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return false;
      } catch {}
    }
    return true;
  }, 20_000, 200);
}

async function restart(wd, home, count) {
  await wd.close();
  await appGone(home);
  await wd.newSession(app);
  await openBoard(wd, count);
}

const usedPoints = [];

/** A text card from the board menu at an empty point; gives its id. */
async function addTextCard(wd) {
  const before = new Set(await wd.exec(DRAWN_IDS_JS));
  const count = await wd.exec(COUNT_JS);
  const p = await wd.exec(EMPTY_POINT_JS, [usedPoints]);
  if (p) usedPoints.push(p);
  if (!p) throw new Error('no empty board point');
  await wd.exec(`window.__events = []; if (!window.__clickProbe) { window.__clickProbe = true; for (const t of ['click', 'dblclick']) window.addEventListener(t, (e) => window.__events.push([t, e.detail]), true); } return true;`);
  await doubleClickAt(wd, p.x, p.y, { x: p.x + 14, y: p.y });
  // The driver's presses carry no time stamps: on a loaded machine the two presses can reach the
  // page further apart than a double click, as two single clicks (no click counts 2, no
  // dblclick), which rightly open no menu. Only on that evidence is the double click made again.
  const outcome = await until('the board menu or the clicks', () =>
    wd.exec(`if (document.querySelector('[data-canvas-menu-entry="文字节点"]')) return 'menu';
      const e = window.__events;
      if (e.some(([t, d]) => t === 'dblclick' || d >= 2)) return null;
      return e.filter(([t]) => t === 'click').length >= 3 ? 'single clicks' : null;`));
  if (outcome === 'single clicks') {
    log(`the presses at ${JSON.stringify(p)} arrived as single clicks; double-clicking again`);
    await wd.exec('window.__events = []; return true;');
    await doubleClickAt(wd, p.x, p.y, { x: p.x + 14, y: p.y });
  }
  await wd.clickWhenShown('[data-canvas-menu-entry="文字节点"]', 5_000).catch(async (error) => {
    const seen = await wd.exec(`const m = document.querySelector('[data-canvas-menu]'); const e = document.querySelector('[data-canvas-menu-entry="文字节点"]');
      const r = e && e.getBoundingClientRect(); const top = r && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { menu: m && m.dataset.canvasMenu, rect: r && [r.left, r.top, r.width, r.height], top: top && (top.tagName + '.' + top.className), at: document.elementFromPoint(arguments[0], arguments[1])?.className ?? null, events: window.__events ?? [] };`, [p.x, p.y]);
    log(`no text card menu after a double click at ${JSON.stringify(p)}: ${JSON.stringify(seen)}`);
    throw error;
  });
  await until('the new text card', async () => (await wd.exec(COUNT_JS)) === count + 1, 5_000);
  await fitAll(wd);
  const id = (await wd.exec(DRAWN_IDS_JS)).find((n) => !before.has(n));
  if (!id) throw new Error('the new card is not drawn');
  return id;
}

async function removeByKey(wd, id) {
  const count = await wd.exec(COUNT_JS);
  await wd.click(`[data-canvas-item-id="${id}"] [data-canvas-text-name]`);
  await until(`${id} selected`, async () => JSON.stringify(await wd.exec(SELECTED_JS)) === JSON.stringify([id]), 5_000);
  await chord(wd, [], DELETE);
  await until(`${id} removed`, async () => (await wd.exec(COUNT_JS)) === count - 1, 5_000);
}

async function main() {
  let canvasId = '';
  let exportDir = '';
  let home = '';
  const prepare = (env, h) => {
    home = h;
    const images = makeImages(join(h, 'Pictures'), 4);
    const withThumb = video(h, 'walk.mp4', 30);
    const bare = video(h, 'bare.mp4', 30);
    const group = { id: 'g-refs', name: '编组 1' };
    canvasId = writeCanvas(invokeTool, env, [
      imageNode('img-a', images[0], 200, 200),
      { id: 'agent', x: 820, y: 170, width: 420, height: 360, inputs: ['img-a'], item: { id: 'item-agent', type: 'text', name: '说明', content: '', createdAt: 1_760_000_000_000 } },
      { ...imageNode('grp-1', images[1], 200, 760), canvasGroup: group },
      { ...imageNode('grp-2', images[2], 700, 760), canvasGroup: group },
      { id: 'vid-thumb', x: 1400, y: 200, width: 320, height: 180, item: { id: 'item-vt', type: 'video', name: 'walk.mp4', path: withThumb, thumbnail: images[3].thumb, createdAt: 1_760_000_000_000 } },
      { id: 'vid-bare', x: 1400, y: 500, width: 320, height: 180, item: { id: 'item-vb', type: 'video', name: 'bare.mp4', path: bare, createdAt: 1_760_000_000_000 } },
      { id: 'file', x: 1400, y: 800, width: 360, height: 180, item: { id: 'item-f', type: 'file', name: 'notes.txt', fileSize: 2048, content: '文件：notes.txt\n内容：\n三张参考图', path: join(h, 'notes.txt'), createdAt: 1_760_000_000_000 } },
      { id: 'lost', x: 1900, y: 200, width: 360, height: 260, item: { id: 'item-l', type: 'image', name: 'lost.png', createdAt: 1_760_000_000_000 } },
    ]);
    exportDir = join(h, 'Exported');
    prepareFolderDialog(env, exportDir);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-views-e2e-', prepare });
  const { wd, env } = session;
  const TOTAL = 8;
  try {
    await openBoard(wd, TOTAL);

    // ---- the cards ----
    const caption = await wd.exec(`return document.querySelector('[data-canvas-item-id="img-a"] [data-canvas-caption]')?.textContent ?? null;`);
    check('an image card carries its name as a caption', caption === 'img-a.png', String(caption));
    const lost = await wd.exec(`const n = document.querySelector('[data-canvas-item-id="lost"]'); return [n.querySelector('[data-canvas-image-state]')?.textContent ?? null, Boolean(n.querySelector('img')), Boolean(n.querySelector('[data-canvas-markup-button]'))];`);
    check('an image without any source says "图片源丢失" and offers no markup', JSON.stringify(lost) === JSON.stringify(['图片源丢失', false, false]), JSON.stringify(lost));
    const file = await wd.exec(`const n = document.querySelector('[data-canvas-item-id="file"]'); return n && [n.querySelector('[data-canvas-file-icon] svg') !== null, n.querySelector('[data-canvas-file-name]')?.textContent, n.querySelector('[data-canvas-file-size]')?.textContent, n.querySelector('[data-canvas-file-content]')?.textContent];`);
    check('the file card shows icon, name, size and content', JSON.stringify(file) === JSON.stringify([true, 'notes.txt', '2 KB', '文件：notes.txt\n内容：\n三张参考图']), JSON.stringify(file));

    for (const id of ['vid-thumb', 'vid-bare']) {
      const v = await until(`${id} metadata`, async () => {
        const s = await wd.exec(VIDEO_JS, [id]);
        return s.video && (s.ready >= 1 || s.error) ? s : null;
      }, 20_000).catch(() => wd.exec(VIDEO_JS, [id]));
      check(`${id} is a muted inline video of the file, not a picture`, v.video && !v.img && v.muted && v.preload === 'metadata' && v.inline && !v.controls && v.paused, JSON.stringify(v));
      check(`${id} loads its metadata`, v.ready >= 1 && !v.error, JSON.stringify(v));
      check(`${id} has its caption`, v.caption === (id === 'vid-thumb' ? 'walk.mp4' : 'bare.mp4'), JSON.stringify(v));
    }
    const posters = [await wd.exec(VIDEO_JS, ['vid-thumb']), await wd.exec(VIDEO_JS, ['vid-bare'])].map((v) => Boolean(v.poster));
    check('only the video with a thumbnail shows it as its poster', JSON.stringify(posters) === '[true,false]', JSON.stringify(posters));

    // Selecting a video plays it with controls; deselecting pauses it. Many times.
    let plays = 0;
    let pauses = 0;
    for (let round = 0; round < 3; round++) {
      for (const id of ['vid-thumb', 'vid-bare']) {
        await wd.click(`[data-canvas-item-id="${id}"]`);
        const startedAt = (await wd.exec(VIDEO_JS, [id])).time;
        const playing = await until(`${id} to play`, async () => {
          const s = await wd.exec(VIDEO_JS, [id]);
          return s.controls && !s.paused && s.time > startedAt ? s : null;
        }, 10_000).catch(() => null);
        if (playing) plays += 1;
        else log(`${id} did not play: ${JSON.stringify(await wd.exec(VIDEO_JS, [id]))}`);
        await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
        await chord(wd, [], ESCAPE);
        const paused = await until(`${id} to pause`, async () => {
          const s = await wd.exec(VIDEO_JS, [id]);
          return !s.controls && s.paused ? s : null;
        }, 5_000).catch(() => null);
        if (paused) pauses += 1;
      }
    }
    check('a selected video plays with controls (6 of 6)', plays === 6, String(plays));
    check('a deselected video pauses without controls (6 of 6)', pauses === 6, String(pauses));
    const ends = await wd.exec(`return [...document.querySelectorAll('[data-canvas-connection="img-a->agent"] circle')].map((c) => c.dataset.canvasConnectionDot + ':' + c.getAttribute('fill'));`);
    check('the connection has its end dots', JSON.stringify(ends) === JSON.stringify(['start:#22d3ee', 'end:#3b82f6']), JSON.stringify(ends));

    // ---- the group chip ----
    await fitAll(wd);
    const pointer = new RealPointer(env, await viewportOrigin(wd, env));
    await wd.exec(`window.__events = [];
      for (const type of ['pointerdown', 'pointerup', 'pointercancel', 'lostpointercapture', 'gotpointercapture', 'mousedown', 'mouseup', 'dblclick', 'contextmenu', 'dragstart', 'selectstart', 'blur']) {
        window.addEventListener(type, (e) => { window.__events.push([type, e.button, e.buttons, e.target?.className?.baseVal ?? e.target?.className ?? '', Math.round(e.clientX), Math.round(e.clientY)]); if (window.__events.length > 40) window.__events.shift(); }, true);
      }
      return true;`);
    let dragged = 0;
    for (let i = 0; i < 3; i++) {
      await fitAll(wd);
      const scale = await wd.exec(SCALE_JS);
      const before = await Promise.all(['grp-1', 'grp-2', 'img-a'].map((id) => wd.exec(BOX_JS, [id])));
      const c = await wd.exec(CENTRE_JS, ['[data-canvas-group-chip="g-refs"]']);
      await pointer.drag(wd, c.x, c.y, 60, 36);
      const moved = await until('the group to move', async () => {
        const after = await Promise.all(['grp-1', 'grp-2', 'img-a'].map((id) => wd.exec(BOX_JS, [id])));
        const shifted = (a, b) => Math.abs(b.left - a.left - 60 / scale) < 3 && Math.abs(b.top - a.top - 36 / scale) < 3;
        return shifted(before[0], after[0]) && shifted(before[1], after[1]) && after[2].left === before[2].left ? after : null;
      }, 5_000).catch(() => null);
      if (moved) dragged += 1;
      else log(`chip drag ${i} at scale ${scale} from ${JSON.stringify(c)}: ${JSON.stringify(before)} -> ${JSON.stringify(await Promise.all(['grp-1', 'grp-2', 'img-a'].map((id) => wd.exec(BOX_JS, [id]))))}; events ${JSON.stringify(await wd.exec('return window.__events.slice(-12);'))}`);
    }
    check('pressing and dragging the chip moves the whole group (3 of 3)', dragged === 3, String(dragged));
    const frameFollows = await wd.exec(`const f = document.querySelector('[data-canvas-group-frame="g-refs"]').getBoundingClientRect();
      const a = document.querySelector('[data-canvas-item-id="grp-1"]').getBoundingClientRect(); return f.left < a.left && f.top < a.top && a.left - f.left < 40;`);
    check('the frame stays around the moved group', frameFollows === true);

    await fitAll(wd);
    const chipAt = await wd.exec(CENTRE_JS, ['[data-canvas-group-chip="g-refs"]']);
    pointer.doubleClick(chipAt.x, chipAt.y);
    const input = await until('the rename dialog', () => wd.find('[data-canvas-group-dialog] input'), 5_000).catch(() => null);
    const dialogTitle = await wd.exec(`return document.querySelector('[data-canvas-group-dialog] .canvas-dialog__title')?.textContent ?? null;`);
    check('a double click on the chip asks to rename the group', Boolean(input) && dialogTitle === '重命名编组', String(dialogTitle));
    if (input) {
      const current = await wd.exec(`return document.querySelector('[data-canvas-group-dialog] input').value;`);
      check('the dialog offers the current name', current === '编组 1', String(current));
      await wd.sendKeys(input, `${'\uE003'.repeat(current.length)}refs-2`);
      await wd.clickWhenShown('[data-canvas-dialog-confirm]', 5_000);
    }
    const renamed = await until('the new name', () => wd.exec(`return document.querySelector('[data-canvas-group-chip="g-refs"] [data-canvas-group-name]')?.textContent === 'refs-2' || null;`), 5_000).catch(() => false);
    check('the chip shows the new name', renamed === true, await wd.exec(`return document.querySelector('[data-canvas-group-chip="g-refs"]')?.textContent ?? '';`));

    await fitAll(wd);
    const chip = await wd.exec(CENTRE_JS, ['[data-canvas-group-chip="g-refs"]']);
    pointer.rightClick(chip.x, chip.y);
    const chipMenu = await until('the item menu', () => wd.exec(MENU_JS), 5_000).catch(() => null);
    const chipSelection = await wd.exec(SELECTED_JS);
    check('a right click on the chip selects the group and opens its item menu', chipMenu?.type === 'item' && chipMenu.entries.includes('重命名编组') && JSON.stringify(chipSelection) === '["grp-1","grp-2"]', JSON.stringify([chipMenu, chipSelection]));
    await chord(wd, [], ESCAPE);

    // ---- the connection's menu ----
    let menus = 0;
    for (let i = 0; i < 3; i++) {
      await fitAll(wd);
      const p = await until('a free point of the curve', () => wd.exec(CURVE_POINT_JS, ['img-a->agent']), 4_000).catch(() => null);
      if (!p) break;
      pointer.rightClick(p.x, p.y);
      const m = await until('the connection menu', () => wd.exec(MENU_JS), 3_000).catch(() => null);
      const still = await wd.exec(`return Boolean(document.querySelector('[data-canvas-connection="img-a->agent"]'));`);
      if (m?.type === 'connection' && JSON.stringify(m.entries) === '["删除连接线"]' && still) menus += 1;
      else log(`connection right click ${i}: ${JSON.stringify(m)} still=${still}`);
      await chord(wd, [], ESCAPE);
      await until('the menu to close', async () => !(await wd.exec(MENU_JS)), 3_000).catch(() => null);
    }
    check('a right click on a connection opens its menu and deletes nothing (3 of 3)', menus === 3, String(menus));
    const p = await wd.exec(CURVE_POINT_JS, ['img-a->agent']);
    if (p) {
      pointer.rightClick(p.x, p.y);
      await wd.clickWhenShown('[data-canvas-menu="connection"] [data-canvas-menu-entry="删除连接线"]', 5_000);
    }
    const gone = await until('the connection to go', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-connection]'));`)), 5_000).catch(() => false);
    check('"删除连接线" deletes the connection', gone === true);
    check('the toast says so', (await wd.exec(TOAST_JS)).includes('已删除连接线'));

    // ---- 下载 from the item menu ----
    await fitAll(wd);
    const imgA = await wd.exec(CENTRE_JS, ['[data-canvas-item-id="img-a"]']);
    pointer.rightClick(imgA.x, imgA.y);
    const itemMenu = await until('the item menu', () => wd.exec(MENU_JS), 5_000).catch(() => null);
    check('the item menu offers "下载"', Boolean(itemMenu?.entries.includes('下载')), JSON.stringify(itemMenu));
    if (itemMenu?.entries.includes('下载')) {
      await wd.clickWhenShown('[data-canvas-menu="item"] [data-canvas-menu-entry="下载"]', 5_000);
      await answerFolderDialog(env);
      const exported = await until('the downloaded file', () => {
        const names = existsSync(exportDir) ? readdirSync(exportDir) : [];
        return names.length === 1 ? names : null;
      }, 15_000).catch(() => (existsSync(exportDir) ? readdirSync(exportDir) : []));
      check('"下载" writes the image into the chosen folder', exported.length === 1 && /\.png$/.test(exported[0]), JSON.stringify(exported));
    }

    // ---- 一键整理 from the board menu, with two nodes selected ----
    await fitAll(wd);
    await wd.click('[data-canvas-item-id="img-a"]');
    await clickWith(wd, await wd.find('[data-canvas-item-id="file"]'), SHIFT);
    await until('two selected', async () => (await wd.exec(SELECTED_JS)).length === 2, 5_000).catch(() => null);
    const beforeArrange = Object.fromEntries(await Promise.all((await wd.exec(DRAWN_IDS_JS)).map(async (id) => [id, await wd.exec(BOX_JS, [id])])));
    const empty = await wd.exec(EMPTY_POINT_JS, [usedPoints]);
    pointer.rightClick(empty.x, empty.y);
    await wd.clickWhenShown('[data-canvas-menu="canvas"] [data-canvas-menu-entry="一键整理"]', 5_000);
    const arranged = await until('the arrange toast', async () => ((await wd.exec(TOAST_JS)).includes(`已整理 ${TOTAL} 个画布元素`) ? true : null), 5_000).catch(() => false);
    check('"一键整理" arranges every node, not only the two selected', arranged === true, await wd.exec(TOAST_JS));
    const keptSelection = await wd.exec(SELECTED_JS);
    check('the two stay selected', JSON.stringify(keptSelection) === '["file","img-a"]', JSON.stringify(keptSelection));
    await fitAll(wd);
    const movedIds = [];
    for (const [id, b] of Object.entries(beforeArrange)) {
      const a = await wd.exec(BOX_JS, [id]);
      if (a && (Math.abs(a.left - b.left) > 0.5 || Math.abs(a.top - b.top) > 0.5)) movedIds.push(id);
    }
    check('unselected nodes moved too', movedIds.filter((id) => id !== 'img-a' && id !== 'file').length >= 3, JSON.stringify(movedIds));

    // ---- the store follows the board: adds and removals, then a restart ----
    await fitAll(wd);
    let followed = 0;
    for (let i = 0; i < CYCLES; i++) {
      const id = await addTextCard(wd);
      const stored = await until(`${id} stored`, async () => ((await storedNodes(wd, canvasId)).some((n) => n.id === id) ? true : null), 10_000).catch(() => false);
      await removeByKey(wd, id);
      const dropped = await until(`${id} dropped from the store`, async () => (!(await storedNodes(wd, canvasId)).some((n) => n.id === id) ? true : null), 10_000).catch(() => false);
      if (stored && dropped) followed += 1;
      else log(`cycle ${i}: stored=${stored} dropped=${dropped}`);
    }
    check(`a card added and removed leaves the store (${CYCLES} of ${CYCLES})`, followed === CYCLES, String(followed));
    const keptA = await addTextCard(wd);
    const keptB = await addTextCard(wd);
    const order = await wd.exec(DRAWN_IDS_JS);
    check('new cards are drawn after every older node', JSON.stringify(order.slice(-2)) === JSON.stringify([keptA, keptB]), JSON.stringify(order));
    await until('the kept cards stored', async () => {
      const ids = (await storedNodes(wd, canvasId)).map((n) => n.id);
      return ids.length === TOTAL + 2 && ids.includes(keptA) && ids.includes(keptB);
    }, 10_000).catch(() => null);
    const storedOrder = (await storedNodes(wd, canvasId)).map((n) => n.id);
    check('the store lists the nodes in drawing order', JSON.stringify(storedOrder) === JSON.stringify(order), JSON.stringify(storedOrder));
    grabScreen(env, screenshot);

    await restart(wd, home, TOTAL + 2);
    const again = await wd.exec(DRAWN_IDS_JS);
    check('after a restart the board holds exactly what was left', again.length === TOTAL + 2 && order.every((id) => again.includes(id)), JSON.stringify(again));
    check('after a restart the nodes keep their drawing order', JSON.stringify(again) === JSON.stringify(order), JSON.stringify([order, again]));
    check('after a restart the deleted connection stays deleted', !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-connection]'));`)));
    const name = await wd.exec(`return document.querySelector('[data-canvas-group-chip] [data-canvas-group-name]')?.textContent ?? null;`);
    check('after a restart the group keeps its new name', name === 'refs-2', String(name));

    // Once more after the restart: a card added and removed does not come back.
    const late = await addTextCard(wd);
    await until(`${late} stored`, async () => ((await storedNodes(wd, canvasId)).some((n) => n.id === late) ? true : null), 10_000).catch(() => null);
    await removeByKey(wd, late);
    await until(`${late} dropped`, async () => (!(await storedNodes(wd, canvasId)).some((n) => n.id === late) ? true : null), 10_000).catch(() => null);
    await restart(wd, home, TOTAL + 2);
    const last = await wd.exec(DRAWN_IDS_JS);
    check('a card removed after a restart stays removed after the next', !last.includes(late) && JSON.stringify(last) === JSON.stringify(order), JSON.stringify(last));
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
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'ffmpeg', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
