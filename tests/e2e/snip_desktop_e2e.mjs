// End-to-end test of screen snips on an X desktop without a compositing manager (Xorg with two
// monitors and openbox), in a long home folder, started by a shortcut of Shift and a letter
// (Ctrl+Shift+K) pressed on the real keyboard and dragged out with the real pointer. Beside the
// main window sits a block that repaints itself only a while after it is uncovered, as a busy
// application does.
//
//   node snip_desktop_e2e.mjs /path/to/quillory /path/to/invoke /path/to/strut_panel [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: the desktop cannot be set up (skipped).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, run, sleep, until } from './harness.mjs';
import { desktopTools, frameOf, startDesktop } from './x_desktop.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const panelProgram = process.argv[4];
const screenshot = process.argv[5] ?? join(tmpdir(), 'quillory-snip-desktop-e2e.png');
const TOTAL_MS = 220_000;
const ROUNDS = 4;
const checks = new Checks('snip-desktop-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

// On the left monitor, right of and below the main window (which is put at 0, 0 at 880 x 560).
const SLOW = { x: 960, y: 600, width: 260, height: 160, rgb: [200, 120, 40], delayMs: 700 };
const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
// The overlay dims the screen with black at 38 % opacity.
const dimmed = (rgb) => rgb.map((v) => Math.round(v * 0.62));

function pixelOf(file, x, y) {
  const r = spawnSync('convert', [file, '-format', `%w %h %[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, 'info:'], {
    encoding: 'utf8',
    timeout: 20_000,
  });
  const [w, h, red, green, blue] = r.stdout.trim().split(/\s+/).map(Number);
  return { width: w, height: h, rgb: [red, green, blue] };
}

const xdo = (env, ...args) => spawnSync('xdotool', args.map(String), { env, timeout: 10_000 });

/** The colours the screen shows at points [[x, y], ...], read straight from the X server. */
function screenPixels(env, points) {
  const r = spawnSync(panelProgram, ['pixel', ...points.flat().map(String)], { env, encoding: 'utf8', timeout: 10_000 });
  return r.stdout.trim().split('\n').map((l) => l.split(' ').map(Number));
}

/** Drags with the real pointer from one screen point to another. */
async function pointerDrag(env, [x0, y0], [x1, y1]) {
  xdo(env, 'mousemove', x0, y0);
  await sleep(80);
  xdo(env, 'mousedown', 1);
  for (let i = 1; i <= 8; i++) {
    xdo(env, 'mousemove', Math.round(x0 + ((x1 - x0) * i) / 8), Math.round(y0 + ((y1 - y0) * i) / 8));
    await sleep(30);
  }
  xdo(env, 'mouseup', 1);
}

async function main() {
  let desktop;
  try {
    desktop = await startDesktop(log, { panel: { side: 'bottom', start: 1280, end: 2303, thickness: 62, program: panelProgram } });
  } catch (e) {
    log(`skipped: the two-monitor desktop could not be set up: ${e.message}`);
    process.exit(77);
  }
  const { display } = desktop;
  const children = [];
  const prepare = (env, home) => {
    env.DISPLAY = display;
    // A long home folder: the capture files' names lie well past the first 120 characters of
    // their paths.
    const longHome = join(home, 'someone-with-a-rather-long-name', 'and-a-home-folder-deep-below-it');
    mkdirSync(longHome, { recursive: true });
    Object.assign(env, {
      HOME: longHome,
      XDG_DATA_HOME: join(longHome, '.local/share'),
      XDG_CACHE_HOME: join(longHome, '.cache'),
      XDG_CONFIG_HOME: join(longHome, '.config'),
    });
    const lines = [
      { cmd: 'ensure_sqlite_asset_library', args: {} },
      { cmd: 'update_shortcut', args: { name: 'update_snip_shortcut', shortcut: 'Ctrl+Shift+K' } },
    ].map((l) => JSON.stringify(l)).join('\n');
    const r = spawnSync(invokeTool, [], { env, input: `${lines}\n`, encoding: 'utf8', timeout: 60_000 });
    check('the library and the snip shortcut Ctrl+Shift+K are set up', r.status === 0 && !r.stdout.includes('"err"'), r.stdout + r.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-snipd-e2e-', prepare });
  const { wd, env } = session;
  try {
    const mainHandle = await wd.currentWindow();
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);
    // Each capture ends in one toast; they are counted as they come.
    await wd.exec(
      `window.__snipToasts = 0;
       new MutationObserver((records) => {
         for (const r of records) for (const n of r.addedNodes)
           if (n.nodeType === 1 && n.classList.contains('q-toast__label') && n.textContent.includes('截图成功')) window.__snipToasts += 1;
       }).observe(document.body, { childList: true, subtree: true });
       return true;`,
    );

    // The main window in the left monitor's top-left corner, out of the way of the block.
    await wd.invoke('plugin:window|set_position', { label: 'main', x: 0, y: 0 });
    await wd.invoke('update_bounds', { width: 880, height: 560, keepRight: false });
    await until('main in the corner', () => {
      const f = frameOf(display, 'main');
      return f && f.mapped && f.x === 0 && f.y === 0 && f.client.width === 880;
    }, 10_000).catch(() => null);
    const mainFrame = frameOf(display, 'main');
    check('main sits clear of the block', mainFrame && mainFrame.x + mainFrame.width < SLOW.x && mainFrame.y + mainFrame.height < SLOW.y, JSON.stringify(mainFrame));
    const slow = spawn(panelProgram, ['slowblock', SLOW.x, SLOW.y, SLOW.width, SLOW.height, hex(SLOW.rgb), SLOW.delayMs].map(String), {
      env: { ...env, DISPLAY: display }, stdio: 'ignore',
    });
    children.push(slow);
    // The block as the screen shows it (it repaints a while after the overlay left it).
    const blockShown = () => until('the block painted', () =>
      screenPixels(env, [[SLOW.x + 20, SLOW.y + 20], [SLOW.x + SLOW.width - 20, SLOW.y + SLOW.height - 20]]).every((p) => near(p, SLOW.rgb, 4)),
    10_000, 50).catch(() => false);
    check('the block shows its colour', (await blockShown()) === true);

    const snipHidden = await wd.invoke('plugin:window|is_visible', { label: 'snip' });
    check('the snip window exists, hidden', snipHidden?.ok === false, JSON.stringify(snipHidden));
    // Its page loads at the first show.
    let snipHandle = null;
    const seen = new Set();
    let lastCapture = 0;
    for (let round = 1; round <= ROUNDS; round++) {
      check(`round ${round}: the block has repainted`, (await blockShown()) === true);
      const press = xdo(env, 'key', 'ctrl+shift+k');
      check(`round ${round}: Ctrl+Shift+K is pressed`, press.status === 0, String(press.stderr));
      const shown = await until('the overlay', async () => (await wd.invoke('plugin:window|is_visible', { label: 'snip' }))?.ok === true, 10_000).catch(() => false);
      check(`round ${round}: Ctrl+Shift+K shows the overlay`, shown === true);
      if (!shown) break;
      // What the user sees: the desktop dimmed, not a black screen.
      snipHandle ??= await wd.pageOf('snip');
      await wd.switchTo(snipHandle);
      await until('the overlay page', () => wd.exec(`return Boolean(document.querySelector('[data-snip-overlay]'));`), 5_000);
      const at = [SLOW.x + 30, SLOW.y + 30];
      const seenRgb = await until('the dimmed desktop', () => {
        const [p] = screenPixels(env, [at]);
        return near(p, dimmed(SLOW.rgb), 8) ? p : null;
      }, 5_000, 50).catch(() => screenPixels(env, [at])[0]);
      check(`round ${round}: the overlay shows the desktop dimmed`, near(seenRgb, dimmed(SLOW.rgb), 8), `${JSON.stringify(seenRgb)} want ${JSON.stringify(dimmed(SLOW.rgb))}`);
      if (round === 1) grabScreen(env, screenshot.replace(/\.png$/, '-overlay.png'));

      // A selection over the block, which repaints only long after the overlay goes.
      const left = SLOW.x + 10 + round * 5;
      const top = SLOW.y + 10 + round * 4;
      const width = 120 + round * 10;
      const height = 90;
      await pointerDrag(env, [left, top], [left + width, top + height]);

      await wd.switchTo(mainHandle);
      const card = await until(`round ${round}: a new snip card`, async () => {
        const ids = await wd.exec(`return [...document.querySelectorAll('[data-library-card^="snip_"]')].map((e) => e.dataset.libraryCard);`);
        return ids.find((id) => !seen.has(id)) ?? null;
      }, 15_000).catch(() => null);
      check(`round ${round}: the capture becomes a new item, though the last one was moments ago`, Boolean(card));
      if (!card) continue;
      seen.add(card);
      if (lastCapture) log(`round ${round}: ${Date.now() - lastCapture} ms after the last capture`);
      lastCapture = Date.now();
      const stored = await until('the stored item', async () => (await wd.invoke('get_asset_by_id', { id: card }))?.ok ?? null, 10_000).catch(() => null);
      check(`round ${round}: the item is a capture in the long cache folder`,
        /mobrel_snip_area_\d+\.png$/.test(String(stored?.path)) && String(stored?.path).length > 130, JSON.stringify(stored?.path));
      if (stored?.path) {
        const pixel = pixelOf(stored.path, Math.floor(width / 2), Math.floor(height / 2));
        check(`round ${round}: the capture has the selection's size`, Math.abs(pixel.width - width) <= 2 && Math.abs(pixel.height - height) <= 2, JSON.stringify(pixel));
        check(`round ${round}: the capture holds the block, not the overlay`, near(pixel.rgb, SLOW.rgb, 6), JSON.stringify(pixel.rgb));
      }
      // The capture is handled (its toast) before the next shortcut, as a user waits for it.
      const told = await until('the capture toast', () => wd.exec(`return window.__snipToasts >= ${round};`), 10_000).catch(() => false);
      check(`round ${round}: the capture is told with its toast`, told === true);
      const gone = await until('the overlay to go', async () => (await wd.invoke('plugin:window|is_visible', { label: 'snip' }))?.ok === false, 10_000).catch(() => false);
      check(`round ${round}: the overlay is gone after the capture`, gone === true);
    }
    check('every capture came within seconds of the last', seen.size === ROUNDS, String(seen.size));
    grabScreen(env, screenshot);
  } catch (error) {
    grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    for (const c of children) c.kill('SIGTERM');
    await wd.close();
    await session.stop();
    await desktop.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'import', 'convert', ...desktopTools],
  binaries: [['application', app], ['invoke tool', invokeTool], ['panel', panelProgram]],
  main,
});
