// End-to-end test of the screen snip: the global snip shortcut, a rectangle dragged out in the
// overlay through WebDriver, and a new snip item in the library holding the pixels of a window of
// known colour (the root window). Repeated a few times.
//
//   node snip_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped). Until the
// native snip commands are registered, only the pages' part runs: the main window's handling of a
// captured file of known colour.
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-snip-e2e.png');
const ROUNDS = 3;
const COLOUR = [12, 200, 90];
const checks = new Checks('snip-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

/** The colour of one pixel of a PNG file and its size, read with ImageMagick. */
function pixelOf(file, x, y) {
  const r = spawnSync('convert', [file, '-format', `%w %h %[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, 'info:'], {
    encoding: 'utf8',
    timeout: 20_000,
  });
  const [w, h, red, green, blue] = r.stdout.trim().split(/\s+/).map(Number);
  return { width: w, height: h, rgb: [red, green, blue] };
}

function drag(wd, from, to) {
  return wd.request('POST', wd.s('/actions'), {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: 'viewport', x: from[0], y: from[1] },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerMove', origin: 'viewport', x: Math.round((from[0] + to[0]) / 2), y: Math.round((from[1] + to[1]) / 2), duration: 100 },
          { type: 'pointerMove', origin: 'viewport', x: to[0], y: to[1], duration: 100 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
}

/**
 * Without the native capture: the main window's flow from a "snip-captured" event with a file of
 * known colour, and the overlay's cancel of a too small rectangle.
 */
async function pagesOnly(wd, env, mainHandle) {
  const seen = new Set();
  for (let round = 1; round <= ROUNDS; round++) {
    const file = join(env.HOME, `mobrel_snip_area_${1_760_000_000_000 + round}.png`);
    const made = spawnSync('convert', ['-size', '200x120', `xc:rgb(${COLOUR.join(',')})`, file], { timeout: 20_000 });
    check(`round ${round}: a capture file of known colour`, made.status === 0, String(made.stderr));
    await wd.invoke('plugin:event|emit', { event: 'snip-captured', payload: { path: file, x: 10, y: 10, width: 200, height: 120, noteX: 10, noteY: 10 } });
    const card = await until(`round ${round}: a new snip card`, async () => {
      const ids = await wd.exec(`return [...document.querySelectorAll('[data-library-card^="snip_"]')].map((e) => e.dataset.libraryCard);`);
      return ids.find((id) => !seen.has(id)) ?? null;
    }, 20_000).catch(() => null);
    check(`round ${round}: a new snip item appears in the library`, Boolean(card));
    if (!card) continue;
    seen.add(card);
    const stored = await until('the stored item', async () => (await wd.invoke('get_asset_by_id', { id: card }))?.ok ?? null, 10_000).catch(() => null);
    check(`round ${round}: the item holds the captured file`, stored?.type === 'image' && stored?.path === file, JSON.stringify(stored));
    if (stored?.path) {
      const pixel = pixelOf(stored.path, 100, 60);
      check(`round ${round}: the file holds the colour`, pixel.rgb.every((v, i) => Math.abs(v - COLOUR[i]) <= 2), JSON.stringify(pixel));
    }
    // One capture is handled at a time, as a user takes them: the next comes once this one's toast
    // has shown and gone.
    await until('the capture toast', () => wd.exec(`return document.body.textContent.includes('截图成功');`), 10_000).catch(() => null);
    await until('the capture toast to go', async () => !(await wd.exec(`return document.body.textContent.includes('截图成功');`))).catch(() => null);
  }
  // The overlay: a rectangle 5 pixels wide cancels, and the main window hears of it.
  await wd.exec(
    `window.__snipEvents = [];
     const deliver = window.__quillory_event;
     window.__quillory_event = (name, payload) => { window.__snipEvents.push(name); return deliver(name, payload); };
     return true;`,
  );
  await wd.invoke('plugin:window|show', { label: 'snip' });
  await wd.switchTo(await wd.pageOf('snip'));
  await until('the overlay page', () => wd.exec(`return Boolean(document.querySelector('[data-snip-overlay]'));`), 5_000);
  await drag(wd, [100, 100], [105, 300]);
  await wd.switchTo(mainHandle);
  const heard = await until('snip-cancelled in main', () => wd.exec(`return window.__snipEvents.includes('snip-cancelled');`), 5_000).catch(() => false);
  check('a too small rectangle cancels and main hears snip-cancelled', heard === true);
  const hidden = await until('the overlay to hide', async () => (await wd.invoke('plugin:window|is_visible', { label: 'snip' }))?.ok === false, 5_000).catch(() => false);
  check('the cancelled overlay hides its window', hidden === true);
  grabScreen(env, screenshot);
}

async function main() {
  const prepare = (env) => {
    const r = spawnSync(invokeTool, [], { env, input: `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`, encoding: 'utf8', timeout: 60_000 });
    check('the SQLite library is set up', r.status === 0, r.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-snip-e2e-', prepare });
  const { wd, env } = session;
  try {
    const mainHandle = await wd.currentWindow();
    const probe = await wd.invoke('hide_snip_window');
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);
    if (probe && 'err' in probe && /not found/i.test(String(probe.err))) {
      log('the native snip commands are not registered: only the pages are driven');
      await pagesOnly(wd, env, mainHandle);
      return;
    }

    // A window of known colour: the root window, which the X server repaints itself when the
    // overlay goes (an application window without a compositor may still be black then).
    const root = spawnSync('xsetroot', ['-solid', `rgb:${COLOUR.map((v) => v.toString(16).padStart(2, '0')).join('/')}`], { env, timeout: 10_000 });
    check('the root window has the known colour', root.status === 0, String(root.stderr));
    const position = (await wd.invoke('plugin:window|outer_position', { label: 'main' }))?.ok ?? { x: 0, y: 0 };
    const size = (await wd.invoke('plugin:window|outer_size', { label: 'main' }))?.ok ?? { width: 960, height: 800 };
    log(`main window at ${JSON.stringify(position)} ${JSON.stringify(size)}`);
    // Below the main window, clear of the edge strip at the right edge.
    const area = { x: 40, y: Math.min(position.y + size.height + 40, 1024 - 180) };

    const snipHidden = await wd.invoke('plugin:window|is_visible', { label: 'snip' });
    check('the snip window exists, hidden', snipHidden?.ok === false, JSON.stringify(snipHidden));
    // Its page loads at the first show.
    let snipHandle = null;
    const seen = new Set();
    for (let round = 1; round <= ROUNDS; round++) {
      await wd.switchTo(mainHandle);
      const press = spawnSync('xdotool', ['key', 'F1'], { env, timeout: 10_000 });
      check(`round ${round}: the snip shortcut is pressed`, press.status === 0, String(press.stderr));
      const shown = await until('the overlay', async () => (await wd.invoke('plugin:window|is_visible', { label: 'snip' }))?.ok === true, 10_000).catch(() => false);
      check(`round ${round}: the shortcut shows the overlay`, shown === true);
      if (!shown) break;
      snipHandle ??= await wd.pageOf('snip');
      await wd.switchTo(snipHandle);
      // The overlay shows its hint over the whole screen and stands still: ready for the drag.
      await until('the overlay ready for a selection', () => wd.exec(`const o = document.querySelector('[data-snip-overlay]');
        return Boolean(o && o.dataset.capturing === 'false' && document.querySelector('.q-snip-hint') && !document.querySelector('[data-snip-selection]'));`));
      await stillPage(wd);
      const left = area.x + round * 20;
      const top = area.y + round * 10;
      const width = 160 + round * 10;
      const height = 110;
      await drag(wd, [left, top], [left + width, top + height]);

      await wd.switchTo(mainHandle);
      const card = await until(`round ${round}: a new snip card`, async () => {
        const ids = await wd.exec(`return [...document.querySelectorAll('[data-library-card^="snip_"]')].map((e) => e.dataset.libraryCard);`);
        const fresh = ids.find((id) => !seen.has(id));
        return fresh ?? null;
      }, 20_000).catch(() => null);
      check(`round ${round}: a new snip item appears in the library`, Boolean(card));
      if (!card) continue;
      seen.add(card);
      const stored = await until('the stored item', async () => (await wd.invoke('get_asset_by_id', { id: card }))?.ok ?? null, 10_000).catch(() => null);
      check(`round ${round}: the item is a screenshot image`, stored?.type === 'image' && /mobrel_snip_area_\d+\.png$/.test(String(stored?.path)), JSON.stringify(stored));
      if (!stored?.path) continue;
      const pixel = pixelOf(stored.path, Math.floor(width / 2), Math.floor(height / 2));
      check(`round ${round}: the capture has the selection's size`, Math.abs(pixel.width - width) <= 2 && Math.abs(pixel.height - height) <= 2, JSON.stringify(pixel));
      const close = pixel.rgb.every((v, i) => Math.abs(v - COLOUR[i]) <= 6);
      check(`round ${round}: the capture holds the window's colour`, close, JSON.stringify(pixel.rgb));
      const hidden = await until('the overlay to go', async () => (await wd.invoke('plugin:window|is_visible', { label: 'snip' }))?.ok === false, 10_000).catch(() => false);
      check(`round ${round}: the overlay is gone after the capture`, hidden === true);
    }
    grabScreen(env, screenshot);
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await wd.close();
    await session.stop();
  }
}

run({
  checks,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'convert', 'xdotool', 'xsetroot'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
