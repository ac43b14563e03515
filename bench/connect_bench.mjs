// Connection drag benchmark: in the real application window under Xvfb, a canvas of 5,000 nodes
// (image nodes and every 50th a text node fed by its two left neighbours) at scale 1. A forward
// drag from a selected image's source handle runs for about 5 s of pointer moves while the page
// records its frame times and counts DOM changes inside node elements; then a marquee drag with
// the same moves (one rectangle updated per frame) gives the floor. Prints median and
// 95th-percentile frame times and the ratios.
//
//   node connect_bench.mjs /path/to/quillory /path/to/invoke
import { join } from 'node:path';

import { actions, imageNode, makeImages, releaseActions, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, ELEMENT_KEY, launch, sleep, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const NODES = 5000;
const COLUMNS = 100;
const MOVES = 300;
const checks = new Checks('connect-bench');
const log = (...args) => checks.log(...args);

// Frame times in window.__frames; mutations inside node elements in window.__nodeMutations.
const START = `
  window.__frames = [];
  window.__nodeMutations = 0;
  let last = 0;
  const step = (t) => {
    if (last) window.__frames.push(t - last);
    last = t;
    if (window.__recording) requestAnimationFrame(step);
  };
  window.__recording = true;
  requestAnimationFrame(step);
  const content = document.querySelector('[data-canvas-content]');
  window.__observer = new MutationObserver((list) => {
    for (const m of list) {
      const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
      if (el && el.closest('[data-canvas-item-id]')) window.__nodeMutations += 1;
    }
  });
  window.__observer.observe(content, { subtree: true, attributes: true, childList: true, characterData: true });
  return true;`;
const STOP = `window.__recording = false; window.__observer.disconnect(); return { frames: window.__frames, mutations: window.__nodeMutations };`;

const stats = frameStats;

/** A left-button drag from `origin` through MOVES moves around a loop, released where it began. */
function loop(origin) {
  const moves = [];
  for (let i = 1; i <= MOVES; i++) {
    const a = (i / MOVES) * 4 * Math.PI;
    moves.push({ type: 'pointerMove', origin: 'viewport', x: Math.round(origin.x + 260 * Math.sin(a / 2)), y: Math.round(origin.y + 160 * Math.sin(a)), duration: 16 });
  }
  return moves;
}

/** Presses on an element or a viewport point, then loops around `center`. */
async function measure(wd, center, pressOn) {
  await wd.exec(START);
  const press = typeof pressOn === 'string' ? { type: 'pointerMove', origin: { [ELEMENT_KEY]: pressOn }, x: 0, y: 0 } : { type: 'pointerMove', origin: 'viewport', x: pressOn.x, y: pressOn.y };
  await actions(wd, [
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [press, { type: 'pointerDown', button: 0 }, ...loop(center), { type: 'pointerUp', button: 0 }],
    },
  ]);
  await releaseActions(wd);
  return wd.exec(STOP);
}

async function main() {
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 50, 400, 300, 128);
    const nodes = [];
    for (let i = 0; i < NODES; i++) {
      const x = (i % COLUMNS) * 280 + 40;
      const y = Math.floor(i / COLUMNS) * 220 + 40;
      if (i % 50 === 49) {
        nodes.push({ id: `bench-${i}`, x, y, width: 240, height: 180, inputs: [`bench-${i - 1}`, `bench-${i - 2}`], item: { id: `item-${i}`, type: 'text', content: '', name: '文字卡片', createdAt: 1_760_000_000_000 } });
      } else {
        nodes.push(imageNode(`bench-${i}`, images[i % images.length], x, y, 240, 180, 1_760_000_000_000 + i));
      }
    }
    writeCanvas(invokeTool, env, nodes);
    log(`wrote ${NODES} nodes with ${(NODES / 50) * 2} connections`);
  };
  const session = await launch(app, checks, { prefix: 'quillory-connect-bench-', prepare });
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
    // Entering focuses the newest image first; the view is set after that.
    await sleep(2500);
    // Scale 1 in the middle of the board, near the text node bench-1249 (row 12, column 49).
    await wd.exec(`const s = document.querySelector('[data-canvas-surface]'); s.scrollLeft = 49 * 280 - 500; s.scrollTop = 12 * 220 - 250; s.focus(); return true;`);
    await until('bench-1247 drawn', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-item-id="bench-1247"]'));`), 20_000);
    await sleep(1500);
    await wd.click('[data-canvas-item-id="bench-1247"]');
    const handle = await until('the source handle', () => wd.find('[data-canvas-connection-handle="source"][data-canvas-handle-node="bench-1247"]'), 10_000);
    const start = await wd.exec(`const r = document.querySelector('[data-canvas-surface]').getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: r.width, h: r.height };`);
    const drawn = await wd.exec(`return document.querySelectorAll('[data-canvas-item-id]').length;`);

    const connect = await measure(wd, start, handle);
    const menu = await wd.exec(`return Boolean(document.querySelector('[data-canvas-menu="source-connection"]'));`);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await actions(wd, [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }]);
    await sleep(1500);
    // The floor: a marquee from an empty spot between the rows, with the same moves.
    const gap = await wd.exec(`const r = document.querySelector('[data-canvas-surface]').getBoundingClientRect();
      for (let y = r.top + 20; y < r.bottom - 20; y += 7) for (let x = r.left + 20; x < r.right - 20; x += 7) {
        const e = document.elementFromPoint(x, y); if (e && e.matches('[data-canvas-surface], .canvas-spacer, [data-canvas-content]')) return { x: Math.round(x), y: Math.round(y) };
      } return null;`);
    const marquee = await measure(wd, start, gap ?? start);

    const c = stats(connect.frames);
    const f = stats(marquee.frames);
    const fps = (ms) => (1000 / ms).toFixed(1);
    console.log('');
    console.log(`connect_bench: ${NODES} nodes (${drawn} drawn), ${MOVES} pointer moves of a forward connection drag at scale 1, Xvfb`);
    console.log('                      frames  median ms  median fps  p95 ms  p95 fps  node DOM changes');
    const row = (name, s, m) => `${name.padEnd(20)}${String(s.frames).padStart(7)}  ${s.median.toFixed(2).padStart(9)}  ${fps(s.median).padStart(10)}  ${s.p95.toFixed(2).padStart(6)}  ${fps(s.p95).padStart(7)}  ${String(m).padStart(16)}`;
    console.log(row('connection drag', c, connect.mutations));
    console.log(row('floor (marquee)', f, marquee.mutations));
    console.log(`ratio drag/floor frame time: median ${(c.median / f.median).toFixed(2)}x, p95 ${(c.p95 / f.p95).toFixed(2)}x; the release opened the menu: ${menu}`);
    await wd.close();
  } finally {
    await session.stop();
  }
}

runBench(main, log);
