// Fixtures of the canvas end-to-end test and benchmark: small PNG files, canvas image nodes, a
// library and canvas written through tools/invoke, and pointer and key actions.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { ELEMENT_KEY, png, steady, until } from './harness.mjs';

export { png };

const PALETTE = [
  [[244, 114, 182], [99, 102, 241]],
  [[52, 211, 153], [14, 116, 144]],
  [[251, 191, 36], [239, 68, 68]],
  [[148, 163, 184], [30, 41, 59]],
];

/** `count` image files (and a small thumbnail of each) in `folder`. */
export function makeImages(folder, count, width = 400, height = 300, thumbSide = 96) {
  mkdirSync(folder, { recursive: true });
  const files = [];
  for (let i = 0; i < count; i++) {
    const [a, b] = PALETTE[i % PALETTE.length];
    const file = join(folder, `picture-${i}.png`);
    const thumb = join(folder, `picture-${i}.thumb.png`);
    writeFileSync(file, png(width, height, a, b));
    writeFileSync(thumb, png(thumbSide, Math.round((thumbSide * height) / width), a, b));
    files.push({ file, thumb, width, height });
  }
  return files;
}

export function imageNode(id, image, x, y, width = 400, height = 300, createdAt = 1_760_000_000_000) {
  return {
    id,
    x,
    y,
    width,
    height,
    item: { id: `item-${id}`, type: 'image', name: `${id}.png`, path: image.file, thumbnail: image.thumb, createdAt },
  };
}

/** Runs JSON-line commands through tools/invoke and gives the replies. */
export function invokeLines(invokeTool, env, commands, timeout = 120_000) {
  const input = `${commands.map((c) => JSON.stringify(c)).join('\n')}\n`;
  const result = spawnSync(invokeTool, [], { env, input, encoding: 'utf8', timeout, maxBuffer: 256 * 1024 * 1024 });
  const replies = (result.stdout || '').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { status: result.status, replies, stderr: result.stderr };
}

/** Writes `nodes` into the active canvas of a fresh SQLite library; gives the canvas id. */
export function writeCanvas(invokeTool, env, nodes) {
  const first = invokeLines(invokeTool, env, [
    { cmd: 'ensure_sqlite_asset_library', args: {} },
    { cmd: 'get_active_canvas', args: {} },
  ]);
  const canvasId = first.replies[1]?.ok?.id;
  if (!canvasId) throw new Error(`no active canvas: ${JSON.stringify(first.replies)} ${first.stderr}`);
  const written = invokeLines(invokeTool, env, [{ cmd: 'update_canvas_nodes', args: { canvasId, nodes } }]);
  if (written.replies[0]?.ok !== nodes.length) throw new Error(`nodes not written: ${JSON.stringify(written.replies)} ${written.stderr}`);
  return canvasId;
}

export function actions(wd, list) {
  return wd.request('POST', wd.s('/actions'), { actions: list });
}

export function releaseActions(wd) {
  return wd.request('DELETE', wd.s('/actions')).catch(() => undefined);
}

/** A left-button drag from an element's centre by (dx, dy) in `steps` moves. */
export async function dragElement(wd, elementId, dx, dy, { steps = 8, modifiers = [] } = {}) {
  const moves = [];
  for (let i = 1; i <= steps; i++) {
    moves.push({ type: 'pointerMove', origin: 'pointer', x: Math.round(dx / steps), y: Math.round(dy / steps), duration: 16 });
  }
  const keys = modifiers.map((value) => ({ type: 'keyDown', value }));
  const list = [
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { [ELEMENT_KEY]: elementId }, x: 0, y: 0 },
        ...keys.map(() => ({ type: 'pause', duration: 0 })),
        { type: 'pointerDown', button: 0 },
        ...moves,
        { type: 'pointerUp', button: 0 },
      ],
    },
  ];
  if (keys.length > 0) {
    list.push({ type: 'key', id: 'keys', actions: [...keys, ...Array(steps + 2).fill({ type: 'pause', duration: 0 })] });
  }
  await actions(wd, list);
  await releaseActions(wd);
}

/** Presses a key with modifiers held ("\uE009" is Control). */
export async function chord(wd, modifiers, key) {
  await actions(wd, [
    {
      type: 'key',
      id: 'keyboard',
      actions: [
        ...modifiers.map((value) => ({ type: 'keyDown', value })),
        { type: 'keyDown', value: key },
        { type: 'keyUp', value: key },
        ...modifiers.map((value) => ({ type: 'keyUp', value })),
      ],
    },
  ]);
}

/**
 * A double click at a viewport point. The driver's synthetic presses carry no time stamp, so the web
 * view counts every left press within a few pixels of the last one as the next click of one series
 * (a third, a fourth ...): a double click where an earlier click was never comes. `freshAt`, a
 * harmless point a little away, takes one click first so that the series starts anew.
 */
export async function doubleClickAt(wd, x, y, freshAt = null) {
  const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
  const to = (p) => ({ type: 'pointerMove', origin: 'viewport', x: Math.round(p.x), y: Math.round(p.y) });
  await actions(wd, [
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [...(freshAt ? [to(freshAt), ...press] : []), to({ x, y }), ...press, ...press],
    },
  ]);
  await releaseActions(wd);
}

/** A click on an element with a modifier held ("\uE008" is Shift). */
export async function clickWith(wd, elementId, modifier) {
  await actions(wd, [
    { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: modifier }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'keyUp', value: modifier }] },
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { [ELEMENT_KEY]: elementId }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
        { type: 'pause', duration: 0 },
      ],
    },
  ]);
  await releaseActions(wd);
}

/** A right click at a viewport point. */
export async function rightClickAt(wd, x, y) {
  await actions(wd, [
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
        { type: 'pointerDown', button: 2 },
        { type: 'pointerUp', button: 2 },
      ],
    },
  ]);
  await releaseActions(wd);
}

/** Opens the workbench with one click on the header's enter button ("生图"); the board must open. */
export async function enterBoard(wd) {
  await wd.clickWhenShown('[data-canvas-toggle="enter"]');
  await until('the board after one click on "生图"', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-surface]'));`));
}

/** Waits until the board's view stands still: its scroll, scale and drawn nodes stay as they are. */
export function boardSteady(wd) {
  return steady(
    wd,
    'the board to stand still',
    `const s = document.querySelector('[data-canvas-surface]');
     const c = document.querySelector('[data-canvas-content]');
     if (!s || !c) return null;
     return [s.scrollLeft, s.scrollTop, c.style.transform, [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId + e.style.left + e.style.top + e.style.width)];`,
  );
}

/**
 * Moves the board, as a user scrolls it, until the element stands clear of the chrome floating over
 * it: the tool bar at the right edge (moved sideways) and the list of generated results at the
 * bottom (moved up).
 */
export async function clearOfChrome(wd, css) {
  const moved = await wd.exec(
    `const e = document.querySelector(arguments[0]);
     const s = document.querySelector('[data-canvas-surface]');
     if (!e || !s) return false;
     const over = (b) => { const r = e.getBoundingClientRect(); return r.right > b.left && r.left < b.right && r.bottom > b.top && r.top < b.bottom; };
     let moved = false;
     const bar = document.querySelector('[data-canvas-toolbar]');
     if (bar && over(bar.getBoundingClientRect())) { s.scrollLeft += e.getBoundingClientRect().right - bar.getBoundingClientRect().left + 24; moved = true; }
     const list = document.querySelector('[data-canvas-generated]');
     if (list && over(list.getBoundingClientRect())) { s.scrollTop += e.getBoundingClientRect().bottom - list.getBoundingClientRect().top + 24; moved = true; }
     return moved;`,
    [css],
  );
  if (moved) await boardSteady(wd);
}
