// Canvas benchmark: in the real application window under Xvfb, a canvas of 5,000 image nodes with
// thumbnails is panned and zoomed for 10 s through WebDriver input while the page records its
// frame times; then a bare page of 5,000 absolutely positioned images moved by one CSS transform
// gets the same input in the same window (the floor). Prints median and 95th-percentile figures
// and the ratios.
//
//   node canvas_bench.mjs /path/to/quillory /path/to/invoke
import { join } from 'node:path';

import { actions, imageNode, makeImages, releaseActions, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, launch, sleep, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const NODES = 5000;
const COLUMNS = 100;
const MOTION_MS = 10_000;
const checks = new Checks('canvas-bench');
const log = (...args) => checks.log(...args);

// Starts recording frame times; the page keeps them in window.__frames.
const START_FRAMES = `
  window.__frames = [];
  let last = 0;
  const step = (t) => {
    if (last) window.__frames.push(t - last);
    last = t;
    if (window.__recording) requestAnimationFrame(step);
  };
  window.__recording = true;
  requestAnimationFrame(step);
  return true;`;
const STOP_FRAMES = `window.__recording = false; return window.__frames;`;

// The floor: the same images, absolutely positioned, moved by one transform on pan and wheel.
const BARE_PAGE = `
  const [sources, columns] = arguments;
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const root = document.createElement('div');
  root.style.cssText = 'position:fixed;inset:0;overflow:hidden;background:#fafafa';
  const layer = document.createElement('div');
  layer.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
  const html = [];
  for (let i = 0; i < sources.length; i++) {
    const x = (i % columns) * 280 + 40, y = Math.floor(i / columns) * 220 + 40;
    html.push('<img src="' + sources[i] + '" style="position:absolute;left:' + x + 'px;top:' + y + 'px;width:240px;height:180px;object-fit:cover;border-radius:12px" draggable="false">');
  }
  layer.innerHTML = html.join('');
  root.appendChild(layer);
  document.body.appendChild(root);
  let tx = 0, ty = 0, scale = 1, drag = null;
  const apply = () => { layer.style.transform = 'translate(' + tx + 'px,' + ty + 'px) scale(' + scale + ')'; };
  root.addEventListener('pointerdown', (e) => { drag = { x: e.clientX - tx, y: e.clientY - ty }; e.preventDefault(); });
  window.addEventListener('pointermove', (e) => { if (drag) { tx = e.clientX - drag.x; ty = e.clientY - drag.y; apply(); } });
  window.addEventListener('pointerup', () => { drag = null; });
  root.addEventListener('wheel', (e) => {
    e.preventDefault();
    const next = Math.min(4, Math.max(0.08, scale * Math.exp(-0.0008 * Math.max(-120, Math.min(120, e.deltaY)))));
    tx = e.clientX - (e.clientX - tx) * (next / scale);
    ty = e.clientY - (e.clientY - ty) * (next / scale);
    scale = next;
    apply();
  }, { passive: false });
  return document.images.length;`;

const stats = frameStats;

/** Pans with the middle button and zooms with the wheel, in turns, for MOTION_MS. */
async function motion(wd, surface, useWheelActions) {
  const started = Date.now();
  let turn = 0;
  let wheelOk = useWheelActions;
  while (Date.now() - started < MOTION_MS) {
    const dir = turn % 4 < 2 ? 1 : -1;
    // CANVAS_BENCH_ONLY=pan or zoom measures one of the two motions alone.
    const only = process.env.CANVAS_BENCH_ONLY;
    if ((only === 'pan' && turn % 2 === 1) || (only === 'zoom' && turn % 2 === 0)) {
      turn += 1;
      continue;
    }
    if (turn % 2 === 0) {
      // Steps that keep the pointer inside the window whatever its size.
      const sx = Math.max(2, Math.min(18, Math.floor(((surface.w ?? 2 * surface.x) / 2 - 8) / 20)));
      const sy = Math.max(1, Math.min(9, Math.floor(((surface.h ?? 2 * surface.y) / 2 - 8) / 20)));
      const moves = Array.from({ length: 20 }, () => ({ type: 'pointerMove', origin: 'pointer', x: -sx * dir, y: -sy * dir, duration: 16 }));
      await actions(wd, [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: 'viewport', x: surface.x, y: surface.y },
            { type: 'pointerDown', button: 1 },
            ...moves,
            { type: 'pointerUp', button: 1 },
          ],
        },
      ]);
      await releaseActions(wd);
    } else if (wheelOk) {
      const scrolls = Array.from({ length: 12 }, () => ({ type: 'scroll', origin: 'viewport', x: surface.x, y: surface.y, deltaX: 0, deltaY: 60 * dir, duration: 16 }));
      try {
        await actions(wd, [{ type: 'wheel', id: 'wheel', actions: scrolls }]);
      } catch (error) {
        log(`wheel actions unsupported (${String(error).slice(0, 80)}); zooming with page wheel events`);
        wheelOk = false;
      }
      await releaseActions(wd);
    }
    if (turn % 2 === 1 && !wheelOk) {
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
  return wheelOk;
}

async function main() {
  let images = [];
  const prepare = (env, home) => {
    images = makeImages(join(home, 'Pictures'), 50, 400, 300, 128);
    const nodes = [];
    for (let i = 0; i < NODES; i++) {
      const x = (i % COLUMNS) * 280 + 40;
      const y = Math.floor(i / COLUMNS) * 220 + 40;
      nodes.push(imageNode(`bench-${i}`, images[i % images.length], x, y, 240, 180, 1_760_000_000_000 + i));
    }
    writeCanvas(invokeTool, env, nodes);
    log(`wrote ${NODES} image nodes`);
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
    await wd.clickWhenShown('[data-canvas-toggle="enter"]');
    await until('5,000 nodes loaded', () => wd.exec(`return document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount === '${NODES}';`), 60_000);
    // Start at scale 1 inside the board (pans stay clear of its left and top edges), thumbnails shown.
    await wd.exec(`const s = document.querySelector('[data-canvas-surface]'); s.scrollLeft = 9000; s.scrollTop = 4000; s.focus(); return true;`);
    await until('thumbnails drawn', () =>
      wd.exec(`const imgs = [...document.querySelectorAll('img[data-canvas-image]')]; return imgs.length > 10 && imgs.filter((i) => i.complete && i.naturalWidth > 0).length > 10;`), 30_000);
    await sleep(1000);
    const rect = await wd.exec(`const r = document.querySelector('[data-canvas-surface]').getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: r.width, h: r.height };`);

    // Reference points of the same page: idle frames, and the surface scrolled by the page itself.
    {
      await wd.exec(START_FRAMES);
      await sleep(3000);
      const idle = stats(await wd.exec(STOP_FRAMES));
      log(`canvas page idle: median ${idle.median} ms, p95 ${idle.p95} ms`);
      await wd.exec(START_FRAMES);
      await wd.execAsync(`const done = arguments[0]; const s = document.querySelector('[data-canvas-surface]'); let n = 0; const t = () => { s.scrollLeft += 3; if (++n < 150) requestAnimationFrame(t); else done(1); }; requestAnimationFrame(t);`);
      const scrolled = stats(await wd.exec(STOP_FRAMES));
      log(`canvas surface scrolled by the page (3 px a frame): median ${scrolled.median} ms, p95 ${scrolled.p95} ms`);
    }
    await wd.exec(START_FRAMES);
    const wheelActions = await motion(wd, rect, true);
    const canvasFrames = await wd.exec(STOP_FRAMES);
    const drawnAtEnd = await wd.exec(`return document.querySelectorAll('[data-canvas-item-id]').length;`);

    // The floor in the same window: the thumbnails' addresses as the canvas page loads them.
    const sample = await wd.exec(`return document.querySelector('img[data-canvas-image]').getAttribute('src');`);
    const samplePath = images.find((im) => sample.includes(encodeURIComponent(im.thumb)) || sample.includes(im.thumb));
    const encode = sample.includes(encodeURIComponent(samplePath.thumb));
    const sources = Array.from({ length: NODES }, (_, i) => {
      const thumb = images[i % images.length].thumb;
      return sample.replace(encode ? encodeURIComponent(samplePath.thumb) : samplePath.thumb, encode ? encodeURIComponent(thumb) : thumb);
    });
    const count = await wd.exec(BARE_PAGE, [sources, COLUMNS]);
    await sleep(2500);
    await wd.exec(START_FRAMES);
    await motion(wd, rect, wheelActions);
    const floorFrames = await wd.exec(STOP_FRAMES);

    const c = stats(canvasFrames);
    const f = stats(floorFrames);
    const fps = (ms) => (1000 / ms).toFixed(1);
    console.log('');
    console.log(`canvas_bench: ${NODES} image nodes, ${MOTION_MS / 1000} s of pan and zoom (${wheelActions ? 'WebDriver wheel actions' : 'page wheel events'}), Xvfb`);
    console.log('                     frames  median ms  median fps  p95 ms  p95 fps');
    console.log(`canvas workbench   ${String(c.frames).padStart(7)}  ${c.median.toFixed(2).padStart(9)}  ${fps(c.median).padStart(10)}  ${c.p95.toFixed(2).padStart(6)}  ${fps(c.p95).padStart(7)}`);
    console.log(`floor (bare page)  ${String(f.frames).padStart(7)}  ${f.median.toFixed(2).padStart(9)}  ${fps(f.median).padStart(10)}  ${f.p95.toFixed(2).padStart(6)}  ${fps(f.p95).padStart(7)}`);
    console.log(`ratio canvas/floor frame time: median ${(c.median / f.median).toFixed(2)}x, p95 ${(c.p95 / f.p95).toFixed(2)}x`);
    console.log(`nodes mounted at the end of the canvas run: ${drawnAtEnd} of ${NODES}; floor images: ${count}`);
    await wd.close();
  } finally {
    await session.stop();
  }
}

runBench(main, log);
