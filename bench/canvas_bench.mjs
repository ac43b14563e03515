// Canvas benchmark: in the real application window under Xvfb, a canvas of 5,000 image nodes with
// thumbnails. First the time from the press on "生图" to the first frame that shows a node of the
// view with its image; then pan (Shift + left drag), zoom (wheel) and marquee (left drag on empty
// board) each for a few seconds through WebDriver input while the page records its frame times; then
// a bare page of the same images moved by one CSS transform (and a marquee rectangle drawn over
// them), mounting only those near the view as the board does, gets the same input in the same window
// (the floor), its press points found by the same hit tests. Prints median and 95th-percentile frame
// times per motion and their ratios to the floor beside the goal,
// and the processor time the web process and the application took per second of each motion (what
// the engine spent on style, layout and painting, whatever the frames' pacing: a page that writes
// its change during the input event is drawn as the event arrives, one that leaves it to its frame
// loop waits for the loop's next tick).
//
//   node canvas_bench.mjs /path/to/quillory /path/to/invoke
//   CANVAS_BENCH_ONLY=pan,zoom measures only the motions named; CANVAS_BENCH_WHEEL=driver zooms with
//   the driver's wheel actions instead of wheel events dispatched by the page, one a frame;
//   CANVAS_BENCH_TIMINGS=1 also prints the board's own work per motion (web/shared/timings.ts) and
//   the longest frames with the work that ran in them.
//   CANVAS_BENCH_HIDE=a,b,... hides parts of the board before its motions, to see what each costs
//   its frames: captions (the nodes' captions), buttons (their hover buttons), dots (the dotted
//   background), frames (the nodes' border and background), navigator (the minimap), navthumbs (its
//   thumbnails), navclip (its tiles' rounded clips), navshadow (its shadow), navpixel (its
//   thumbnails scaled without smoothing), chrome (all the floating chrome over the board).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { actions, imageNode, makeImages, releaseActions, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, launch, sleep, until } from '../tests/e2e/harness.mjs';
import { cpuNow, cpuPerSecond, frameStats, runBench, START_FRAMES, START_TIMINGS, STOP_FRAMES, STOP_TIMINGS, timingReport } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const NODES = 5000;
const COLUMNS = 100;
const MOTION_MS = 6_000;
const MOTIONS = ['pan', 'marquee', 'zoom'];
// The frame-time ratios to the floor the board should keep (median, 95th percentile).
const GOALS = { marquee: { median: 1.5, p95: 2 }, zoom: { median: 1.5, p95: 2 } };
const checks = new Checks('canvas-bench');
const TIMINGS = process.env.CANVAS_BENCH_TIMINGS === '1';
const log = (...args) => checks.log(...args);
const HIDE = (process.env.CANVAS_BENCH_HIDE ?? '').split(',').map((s) => s.trim()).filter(Boolean);
const HIDE_RULES = {
  captions: '.canvas-node__caption { display: none !important; }',
  buttons: '.canvas-node__remove, .canvas-node__copy-image, .canvas-node__markup { display: none !important; }',
  dots: '.canvas-surface { background-image: none !important; }',
  frames: '.canvas-node { border: none !important; background: none !important; }',
  navigator: '[data-canvas-navigator] { display: none !important; }',
  navthumbs: '.canvas-navigator__thumb { display: none !important; }',
  navclip: '.canvas-navigator__node, .canvas-navigator__thumb { border-radius: 0 !important; overflow: visible !important; }',
  navshadow: '.canvas-navigator { box-shadow: none !important; }',
  navpixel: '.canvas-navigator__thumb { image-rendering: pixelated !important; }',
  chrome: '[data-canvas-chrome] { display: none !important; }',
};


// The floor: the same images, absolutely positioned, moved by one transform on pan and wheel; a left
// drag draws a marquee rectangle and its release tests every image's box against it. Like the board,
// it mounts only the images near the view, on the board's own schedule: those within its drawing
// margin of the view (the wider one during a pan), culled again when a pan has moved the view by
// the board's redraw step, at a pan's release and when a zoom ends (a zoom moves the transform only).
const BARE_PAGE = `
  const [sources, columns, margins] = arguments;
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const root = document.createElement('div');
  root.style.cssText = 'position:fixed;inset:0;overflow:hidden;background:#fafafa';
  root.setAttribute('data-floor-root', '');
  const layer = document.createElement('div');
  layer.setAttribute('data-floor-layer', '');
  layer.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
  const boxes = [];
  for (let i = 0; i < sources.length; i++) boxes.push([(i % columns) * 280 + 40, Math.floor(i / columns) * 220 + 40, 240, 180]);
  root.appendChild(layer);
  const band = document.createElement('div');
  band.style.cssText = 'position:absolute;display:none;border:1px solid #2563eb;background:rgba(37,99,235,0.08)';
  root.appendChild(band);
  document.body.appendChild(root);
  let tx = -9000, ty = -4000, scale = 1, drag = null, mark = null, zoomTimer = 0, culledAt = null;
  window.__floorHits = 0;
  window.__floorMounted = 0;
  const mounted = new Map();
  const view = () => ({ x: -tx / scale, y: -ty / scale, w: root.clientWidth / scale, h: root.clientHeight / scale });
  const cull = (gesture) => {
    const v = view();
    culledAt = v;
    const m = gesture ? margins.gesture : margins.rest;
    const x0 = v.x - m, y0 = v.y - m, x1 = v.x + v.w + m, y1 = v.y + v.h + m;
    const keep = new Set();
    for (let i = 0; i < boxes.length; i++) {
      const b = boxes[i];
      if (b[0] < x1 && x0 < b[0] + b[2] && b[1] < y1 && y0 < b[1] + b[3]) keep.add(i);
    }
    for (const [i, img] of mounted) if (!keep.has(i)) { img.remove(); mounted.delete(i); }
    for (const i of keep) {
      if (mounted.has(i)) continue;
      const img = document.createElement('img');
      img.draggable = false;
      img.decoding = 'async';
      img.style.cssText = 'position:absolute;left:' + boxes[i][0] + 'px;top:' + boxes[i][1] + 'px;width:240px;height:180px;object-fit:cover;border-radius:12px';
      img.src = sources[i];
      layer.appendChild(img);
      mounted.set(i, img);
    }
    window.__floorMounted = Math.max(window.__floorMounted, mounted.size);
  };
  let panFrame = 0;
  const followPan = () => {
    if (panFrame) return;
    panFrame = requestAnimationFrame(() => {
      panFrame = 0;
      const v = view(), p = culledAt, step = margins.redrawStep;
      if (!drag) return;
      if (Math.abs(p.x - v.x) > step || Math.abs(p.y - v.y) > step || Math.abs(p.x + p.w - v.x - v.w) > step || Math.abs(p.y + p.h - v.y - v.h) > step) cull(true);
    });
  };
  const apply = () => { layer.style.transform = 'translate(' + tx + 'px,' + ty + 'px) scale(' + scale + ')'; };
  apply();
  cull(false);
  root.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (e.button === 0 && !e.shiftKey) mark = { x: e.clientX, y: e.clientY };
    else drag = { x: e.clientX - tx, y: e.clientY - ty };
  });
  window.addEventListener('pointermove', (e) => {
    if (drag) { tx = e.clientX - drag.x; ty = e.clientY - drag.y; apply(); followPan(); }
    if (mark) {
      band.style.display = 'block';
      band.style.left = Math.min(mark.x, e.clientX) + 'px'; band.style.top = Math.min(mark.y, e.clientY) + 'px';
      band.style.width = Math.abs(e.clientX - mark.x) + 'px'; band.style.height = Math.abs(e.clientY - mark.y) + 'px';
      mark.cx = e.clientX; mark.cy = e.clientY;
    }
  });
  window.addEventListener('pointerup', () => {
    if (mark && mark.cx !== undefined) {
      const x0 = (Math.min(mark.x, mark.cx) - tx) / scale, y0 = (Math.min(mark.y, mark.cy) - ty) / scale;
      const x1 = (Math.max(mark.x, mark.cx) - tx) / scale, y1 = (Math.max(mark.y, mark.cy) - ty) / scale;
      for (const b of boxes) if (b[0] < x1 && x0 < b[0] + b[2] && b[1] < y1 && y0 < b[1] + b[3]) window.__floorHits++;
    }
    band.style.display = 'none';
    const panned = drag !== null;
    drag = null; mark = null;
    if (panned) requestAnimationFrame(() => cull(false));
  });
  root.addEventListener('wheel', (e) => {
    e.preventDefault();
    const next = Math.min(4, Math.max(0.08, scale * Math.exp(-0.0008 * Math.max(-120, Math.min(120, e.deltaY)))));
    tx = e.clientX - (e.clientX - tx) * (next / scale);
    ty = e.clientY - (e.clientY - ty) * (next / scale);
    scale = next;
    apply();
    clearTimeout(zoomTimer);
    zoomTimer = setTimeout(() => cull(false), margins.zoomEnd);
  }, { passive: false });
  return { images: sources.length, mounted: mounted.size };`;

/**
 * The board's drawing margins and redraw step (board pixels) and the pause that ends a zoom, read
 * from its sources so that the floor follows them.
 */
function boardMargins() {
  const constant = (file, name) => {
    const text = readFileSync(new URL(`../web/canvas/${file}`, import.meta.url), 'utf8');
    const m = new RegExp(`const ${name} = (\\d+);`).exec(text);
    if (!m) throw new Error(`${name} not found in web/canvas/${file}`);
    return Number(m[1]);
  };
  return {
    rest: constant('viewport.ts', 'DRAW_MARGIN'),
    gesture: constant('viewport.ts', 'DRAW_MARGIN_GESTURE'),
    zoomEnd: constant('viewport.ts', 'ZOOM_END_MS'),
    redrawStep: constant('surface.ts', 'INTERACTION_REDRAW_STEP'),
  };
}

// A point of empty board (no node within 16 px) near the surface's centre, for presses that pan or
// draw a marquee (a press on a node would drag it). The last press point is kept while it is still
// empty board (five hit tests); only otherwise the search runs, which makes hundreds: its cost
// depends on how far the page's centre lies from a gap, not on the page, and it ran inside the
// measured frames. The floor's run looks for its press points the same way.
const EMPTY_POINT = `
  const [last] = arguments;
  const began = performance.now();
  const found = (() => {
  const s = document.querySelector('[data-canvas-surface]') || document.querySelector('[data-floor-root]');
  const r = s.getBoundingClientRect();
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  const empty = (x, y) => { const e = document.elementFromPoint(x, y); return e && (e === s || e.matches('[data-canvas-content], .canvas-spacer, [data-floor-layer]')); };
  const clear = (x, y) => empty(x, y) && empty(x - 16, y - 16) && empty(x + 16, y + 16) && empty(x + 16, y - 16) && empty(x - 16, y + 16);
  if (last && clear(last.x, last.y)) return last;
  for (let d = 0; d < Math.min(r.width, r.height) / 4; d += 4)
    for (const [x, y] of [[cx + d, cy], [cx - d, cy], [cx, cy + d], [cx, cy - d], [cx + d, cy + d], [cx - d, cy - d], [cx + d, cy - d], [cx - d, cy + d]])
      if (clear(x, y)) return { x: Math.round(x), y: Math.round(y) };
  return null;
  })();
  window.__canvasTimings?.push({ name: 'bench: find press point', start: began, duration: performance.now() - began });
  return found;`;

const stats = frameStats;

// Counts the presses and wheel events that reached the page (a motion the driver dropped shows 0),
// and the presses that landed on a node (they drag it instead of panning or drawing a marquee).
const COUNT_INPUT = `
  window.__input = { presses: 0, wheels: 0, onNode: 0 };
  if (!window.__counting) {
    window.__counting = true;
    window.addEventListener('pointerdown', (e) => {
      window.__input.presses += 1;
      if (e.target instanceof Element && e.target.closest('[data-canvas-item-id]')) window.__input.onNode += 1;
    }, true);
    window.addEventListener('wheel', () => { window.__input.wheels += 1; }, { capture: true, passive: true });
  }
  return true;`;

/** One motion, repeated for MOTION_MS: middle-button pans, wheel zooms or left-button marquees. */
async function motion(wd, kind, surface, state) {
  const started = Date.now();
  let turn = 0;
  while (Date.now() - started < MOTION_MS) {
    const dir = turn % 4 < 2 ? 1 : -1;
    if (kind === 'pan' || kind === 'marquee') {
      const pan = kind === 'pan';
      // The last drag may have moved the board under the pointer: each press checks for empty board
      // again (a press on a node would drag it instead).
      state.pressAt = await wd.exec(EMPTY_POINT, [state.pressAt]);
      if (!state.pressAt) throw new Error(`no empty board point for the ${kind}`);
      // Steps that keep the pointer inside the surface whatever its size.
      const from = state.pressAt;
      const roomX = Math.min(from.x - surface.left, surface.left + surface.w - from.x);
      const roomY = Math.min(from.y - surface.top, surface.top + surface.h - from.y);
      const sx = Math.max(2, Math.min(18, Math.floor((roomX - 8) / 20)));
      const sy = Math.max(1, Math.min(9, Math.floor((roomY - 8) / 20)));
      const moves = Array.from({ length: 20 }, () => ({
        type: 'pointerMove',
        origin: 'pointer',
        x: pan ? -sx * dir : Math.ceil(sx / 2),
        y: pan ? -sy * dir : Math.ceil(sy / 2),
        duration: 16,
      }));
      // Pans drag with Shift and the left button: after a middle-button drag this driver delivers
      // no further presses to the page.
      const steps = [
        { type: 'pointerMove', origin: 'viewport', x: from.x, y: from.y },
        { type: 'pointerDown', button: 0 },
        ...moves,
        { type: 'pointerUp', button: 0 },
      ];
      const list = [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }];
      if (pan) {
        list.push({
          type: 'key',
          id: 'keys',
          actions: [{ type: 'keyDown', value: '\uE008' }, ...Array(steps.length - 1).fill({ type: 'pause', duration: 0 }), { type: 'keyUp', value: '\uE008' }],
        });
      }
      await actions(wd, list);
      await releaseActions(wd);
    } else if (state.wheelActions && process.env.CANVAS_BENCH_WHEEL === 'driver') {
      // The driver's wheel actions: after them this driver delivers no further pointer actions to
      // the page, so they are used only when asked for, and zoom runs last.
      const scrolls = Array.from({ length: 12 }, () => ({ type: 'scroll', origin: 'viewport', x: surface.x, y: surface.y, deltaX: 0, deltaY: 60 * dir, duration: 16 }));
      try {
        await actions(wd, [{ type: 'wheel', id: 'wheel', actions: scrolls }]);
      } catch (error) {
        log(`wheel actions unsupported (${String(error).slice(0, 80)}); zooming with page wheel events`);
        state.wheelActions = false;
      }
      await releaseActions(wd);
    }
    if (kind === 'zoom' && !state.wheelActions) {
      await wd.execAsync(
        `const [x, y, d, done] = arguments; let n = 0;
         const tick = () => { const t = document.elementFromPoint(x, y) || document.body;
           t.dispatchEvent(new WheelEvent('wheel', { deltaY: d, clientX: x, clientY: y, bubbles: true, cancelable: true }));
           if (++n < 12) requestAnimationFrame(tick); else done(true); };
         requestAnimationFrame(tick);`,
        [surface.x, surface.y, 60 * dir],
      );
    }
    turn += 1;
  }
}

/** Each chosen motion in turn, its frames recorded alone. */
async function motions(wd, chosen, surface, state) {
  const out = {};
  for (const kind of chosen) {
    if (state.onCanvas && TIMINGS) await wd.exec(START_TIMINGS);
    await wd.exec(START_FRAMES);
    await wd.exec(COUNT_INPUT);
    const before = cpuNow(state.group);
    await motion(wd, kind, surface, state);
    const cpu = cpuPerSecond(before, cpuNow(state.group));
    out[kind] = { ...stats(await wd.exec(STOP_FRAMES)), input: await wd.exec(`return window.__input;`), cpu };
    if (state.onCanvas && TIMINGS) out[kind].report = timingReport(kind, await wd.exec(STOP_TIMINGS));
    // What the motion left to do (the end of a zoom, a redraw) settles before the next one.
    await sleep(1500);
  }
  return out;
}

// Watches for the board from the press on: the first frame with a node of the view whose image has
// been decoded. Gives the time from the press to that frame.
const WATCH_OPEN = `
  const button = document.querySelector('[data-canvas-toggle="enter"]');
  window.__openAt = 0;
  window.__pressedAt = 0;
  window.__mountedAt = 0;
  button.addEventListener('click', () => { window.__pressedAt = performance.now(); }, { capture: true, once: true });
  const look = (t) => {
    const s = document.querySelector('[data-canvas-surface]');
    if (s && window.__pressedAt) {
      const r = s.getBoundingClientRect();
      if (!window.__mountedAt && s.querySelector('[data-canvas-item-id]')) window.__mountedAt = performance.now();
      for (const img of s.querySelectorAll('img[data-canvas-image]')) {
        if (!img.complete || img.naturalWidth === 0) continue;
        const b = img.getBoundingClientRect();
        if (b.right > r.left && b.left < r.right && b.bottom > r.top && b.top < r.bottom) { window.__openAt = performance.now(); return; }
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  return true;`;

async function main() {
  const only = (process.env.CANVAS_BENCH_ONLY ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  const chosen = only.length > 0 ? MOTIONS.filter((m) => only.includes(m)) : MOTIONS;
  let images = [];
  const prepare = (env, home) => {
    images = makeImages(join(home, 'Pictures'), 50, 400, 300, 128);
    const nodes = [];
    for (let i = 0; i < NODES; i++) {
      const x = (i % COLUMNS) * 280 + 40;
      const y = Math.floor(i / COLUMNS) * 220 + 40;
      nodes.push(imageNode(`bench-${i}`, images[i % images.length], x, y, 240, 180, 1_760_000_000_000 + i));
    }
    const t = Date.now();
    writeCanvas(invokeTool, env, nodes);
    log(`wrote ${NODES} image nodes through tools/invoke in ${Date.now() - t} ms (process start included)`);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-bench-', prepare });
  const { wd } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 60_000);
    const accept = await until('the intro', () => wd.find('.q-intro__accept'), 10_000).catch(() => null);
    if (accept) {
      await wd.clickElement(accept).catch(() => undefined);
      await sleep(1500);
    }
    await wd.exec(WATCH_OPEN);
    await wd.clickWhenShown('[data-canvas-toggle="enter"]');
    const openMs = await until('the board to show', () => wd.exec(`return window.__openAt ? window.__openAt - window.__pressedAt : null;`), 120_000);
    const mountedMs = await wd.exec(`return window.__mountedAt - window.__pressedAt;`);
    log(`board shown ${Math.round(openMs)} ms after the press (first node mounted after ${Math.round(mountedMs)} ms)`);
    await until('5,000 nodes loaded', () => wd.exec(`return document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount === '${NODES}';`), 60_000);
    // Start at scale 1 inside the board (pans stay clear of its left and top edges), thumbnails shown.
    await wd.exec(`const s = document.querySelector('[data-canvas-surface]'); s.scrollLeft = 9000; s.scrollTop = 4000; s.focus(); return true;`);
    await until('thumbnails drawn', () =>
      wd.exec(`const imgs = [...document.querySelectorAll('img[data-canvas-image]')]; return imgs.length > 10 && imgs.filter((i) => i.complete && i.naturalWidth > 0).length > 10;`), 30_000);
    await sleep(1000);
    const rect = await wd.exec(`const r = document.querySelector('[data-canvas-surface]').getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), left: r.left, top: r.top, w: r.width, h: r.height };`);
    if (HIDE.length > 0) {
      const unknown = HIDE.filter((h) => !HIDE_RULES[h]);
      if (unknown.length > 0) throw new Error(`CANVAS_BENCH_HIDE: unknown ${unknown.join(', ')}`);
      await wd.exec(`const st = document.createElement('style'); st.textContent = arguments[0]; document.head.appendChild(st); return true;`, [HIDE.map((h) => HIDE_RULES[h]).join('\n')]);
      log(`hidden on the board: ${HIDE.join(', ')}`);
      await sleep(500);
    }
    const state = { wheelActions: process.env.CANVAS_BENCH_WHEEL === 'driver', pressAt: null, onCanvas: true, group: session.driverPid };

    {
      await wd.exec(START_FRAMES);
      await sleep(3000);
      const idle = stats(await wd.exec(STOP_FRAMES));
      log(`canvas page idle: median ${idle.median} ms, p95 ${idle.p95} ms`);
    }
    const canvas = await motions(wd, chosen, rect, state);
    const drawnAtEnd = await wd.exec(`return document.querySelectorAll('[data-canvas-item-id]').length;`);
    const selectedAtEnd = await wd.exec(`return document.querySelectorAll('[data-canvas-selected-state="true"]').length;`);

    // The floor in the same window: the thumbnails' addresses as the canvas page loads them.
    const sample = await wd.exec(`return document.querySelector('img[data-canvas-image]').getAttribute('src');`);
    const samplePath = images.find((im) => sample.includes(encodeURIComponent(im.thumb)) || sample.includes(im.thumb));
    const encode = sample.includes(encodeURIComponent(samplePath.thumb));
    const sources = Array.from({ length: NODES }, (_, i) => {
      const thumb = images[i % images.length].thumb;
      return sample.replace(encode ? encodeURIComponent(samplePath.thumb) : samplePath.thumb, encode ? encodeURIComponent(thumb) : thumb);
    });
    state.onCanvas = false;
    state.pressAt = null;
    const margins = boardMargins();
    const bare = await wd.exec(BARE_PAGE, [sources, COLUMNS, margins]);
    await sleep(2500);
    const floor = await motions(wd, chosen, rect, state);
    const floorHits = await wd.exec(`return window.__floorHits;`);
    const floorMounted = await wd.exec(`return window.__floorMounted;`);

    const fps = (ms) => (1000 / ms).toFixed(1);
    console.log('');
    console.log(`canvas_bench: ${NODES} image nodes, ${MOTION_MS / 1000} s of each motion (${state.wheelActions ? 'WebDriver wheel actions' : 'page wheel events'}), Xvfb${HIDE.length ? `; hidden on the board: ${HIDE.join(', ')}` : ''}`);
    console.log(`board shown after the press on "生图": ${Math.round(openMs)} ms (first node mounted after ${Math.round(mountedMs)} ms)`);
    console.log('motion   page      frames  median ms  median fps  p95 ms  p95 fps  presses  wheels  on node  web cpu ms/s  app cpu ms/s');
    for (const kind of chosen) {
      for (const [name, f] of [['canvas', canvas[kind]], ['floor', floor[kind]]]) {
        console.log(`${kind.padEnd(8)} ${name.padEnd(8)} ${String(f.frames).padStart(7)}  ${f.median.toFixed(2).padStart(9)}  ${fps(f.median).padStart(10)}  ${f.p95.toFixed(2).padStart(6)}  ${fps(f.p95).padStart(7)}  ${String(f.input.presses).padStart(7)}  ${String(f.input.wheels).padStart(6)}  ${String(f.input.onNode).padStart(7)}  ${f.cpu.web.toFixed(0).padStart(12)}  ${f.cpu.app.toFixed(0).padStart(12)}`);
      }
    }
    for (const kind of chosen) {
      const c = canvas[kind];
      const f = floor[kind];
      const median = c.median / f.median;
      const p95 = c.p95 / f.p95;
      const goal = GOALS[kind];
      const verdict = goal ? `  (goal ${goal.median}x / ${goal.p95}x: ${median <= goal.median && p95 <= goal.p95 ? 'met' : 'missed'})` : '';
      console.log(`ratio ${kind} canvas/floor frame time: median ${median.toFixed(2)}x, p95 ${p95.toFixed(2)}x${verdict}`);
      // The web process's processor time a frame: what each frame cost the engine, whatever the
      // machine's load did to their pacing.
      const perFrame = (m) => (m.cpu.web * (MOTION_MS / 1000)) / Math.max(1, m.frames);
      console.log(`ratio ${kind} canvas/floor web cpu a frame: ${perFrame(c).toFixed(1)} / ${perFrame(f).toFixed(1)} ms = ${(perFrame(c) / perFrame(f)).toFixed(2)}x`);
    }
    for (const kind of chosen) if (canvas[kind].report) console.log(canvas[kind].report);
    console.log(`nodes mounted at the end of the canvas run: ${drawnAtEnd} of ${NODES} (${selectedAtEnd} selected); floor: ${bare.images} images, ${bare.mounted} mounted at the start and at most ${floorMounted} (margins ${margins.rest} / ${margins.gesture} px, redraw step ${margins.redrawStep} px; marquee hits ${floorHits})`);
    await wd.close();
  } finally {
    await session.stop();
  }
}

runBench(main, log, 300_000);
