// End-to-end test of closing the main window through the window manager (openbox on Xorg), as a
// title bar's close button or a task bar does, and of bringing it back: with a system tray the
// application stays in it and a second launch or a click on the tray icon shows the window again;
// without a tray closing it ends the application, and the next launch starts it anew.
//
//   node window_close_e2e.mjs /path/to/quillory /path/to/strut_panel
//
// Exit 0: all checks passed; 1: a check failed; 77: the desktop cannot be set up (skipped).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, passIntro, run, until } from './harness.mjs';
import { desktopTools, startDesktop, xrun } from './x_desktop.mjs';

const app = process.argv[2];
const panelProgram = process.argv[3];
const TOTAL_MS = 200_000;
const ROUNDS = 3;
const checks = new Checks('window-close-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

/** Starts the tray on the right monitor; gives the child and a promise of each docked icon. */
function startTray(env) {
  const child = spawn(panelProgram, ['tray', '1900', '730'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const icons = [];
  let out = '';
  child.stdout.on('data', (d) => {
    out += d.toString();
    for (const m of out.matchAll(/docked (\d+) (\d+) (0x[0-9a-f]+)\n/g)) {
      if (!icons.some((i) => i.id === m[3])) icons.push({ x: Number(m[1]), y: Number(m[2]), id: m[3] });
    }
  });
  const ready = new Promise((resolve) => {
    child.stdout.on('data', () => out.includes('ready') && resolve(true));
    child.on('exit', () => resolve(false));
  });
  return { child, icons, ready };
}

async function main() {
  let desktop;
  try {
    desktop = await startDesktop(log);
  } catch (e) {
    log(`skipped: the desktop could not be set up: ${e.message}`);
    process.exit(77);
  }
  const { display } = desktop;
  const xenv = { ...process.env, DISPLAY: display };
  const tray = startTray(xenv);
  const launched = [];
  check('the system tray is up', (await tray.ready) === true);
  const session = await launch(app, checks, { prefix: 'quillory-close-e2e-', prepare: (env) => { env.DISPLAY = display; } });
  const { wd, env } = session;
  const socket = join(env.XDG_RUNTIME_DIR, 'app.quillory.desktop.library.sock');
  // The windows whose role is main (GTK sets the label there), looked up afresh each time: a new
  // process has new windows.
  const mainWindows = () => {
    const out = [];
    for (const id of (xrun(display, ['search', '--class', 'quillory'], 'xdotool') ?? '').trim().split('\n').filter(Boolean)) {
      if (!/= "main"/.test(xrun(display, ['-id', id, 'WM_WINDOW_ROLE']) ?? '')) continue;
      out.push({ id, mapped: /Map State: IsViewable/.test(xrun(display, ['-id', id], 'xwininfo') ?? '') });
    }
    return out;
  };
  const shownMain = () => mainWindows().filter((w) => w.mapped).map((w) => w.id);
  const anyMain = () => mainWindows().map((w) => w.id);
  const closeThroughWm = (id) => spawnSync(panelProgram, ['close', id], { env: xenv, timeout: 10_000 }).status === 0;
  // A second launch, as from a menu or a terminal: it hands over to the running one, or starts.
  const secondLaunch = () => {
    const child = spawn(app, [], { env, stdio: 'ignore' });
    launched.push(child);
    return new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  };
  try {
    await until('the main window page', () => wd.exec(`return Boolean(document.querySelector('[data-library-view], .q-intro__accept'));`), 30_000);
    await passIntro(wd);
    const docked = await until('the tray icon', () => tray.icons[0] ?? null, 10_000).catch(() => null);
    check('the application docks its icon in the tray', Boolean(docked), JSON.stringify(tray.icons));

    for (let round = 1; round <= ROUNDS; round++) {
      const [id] = await until('main shown', () => (shownMain().length ? shownMain() : null), 10_000).catch(() => []);
      check(`round ${round}: main is on screen`, Boolean(id));
      if (!id) break;
      check(`round ${round}: the window manager is asked to close main`, closeThroughWm(id));
      const hidden = await until('main hidden', () => shownMain().length === 0, 10_000).catch(() => false);
      check(`round ${round}: main goes off screen`, hidden === true);
      check(`round ${round}: the application keeps running in the tray, its window kept`, existsSync(socket) && anyMain().length === 1, JSON.stringify(anyMain()));
      const code = await secondLaunch();
      check(`round ${round}: a second launch hands over and ends`, code === 0, String(code));
      const back = await until('main back', () => shownMain().length === 1, 10_000).catch(() => false);
      check(`round ${round}: the second launch brings main back`, back === true, JSON.stringify(anyMain()));
    }

    // The tray icon brings it back too.
    if (docked) {
      for (let round = 1; round <= 2; round++) {
        const [id] = shownMain();
        check(`tray round ${round}: closed through the window manager`, Boolean(id) && closeThroughWm(id));
        await until('main hidden', () => shownMain().length === 0, 10_000).catch(() => false);
        xrun(display, ['mousemove', String(docked.x), String(docked.y), 'click', '1'], 'xdotool');
        const back = await until('main back', () => shownMain().length === 1, 10_000).catch(() => false);
        check(`tray round ${round}: a click on the tray icon brings main back`, back === true);
      }
    }

    // Without a tray nothing could bring the window back: closing it ends the application.
    tray.child.kill('SIGTERM');
    if (docked) {
      // Back on the root window (the tray kept it in its save-set), or replaced by a new one.
      const freed = await until('the icon out of the tray', () => {
        const tree = xrun(display, ['-id', docked.id, '-tree'], 'xwininfo');
        return tree === null || /Parent window id: \S+ \(the root window\)/.test(tree);
      }, 10_000).catch(() => false);
      check('the icon leaves the tray with it', freed === true, String(xrun(display, ['-id', docked.id, '-tree'], 'xwininfo')));
    }
    const [id] = shownMain();
    check('closed through the window manager without a tray', Boolean(id) && closeThroughWm(id));
    const ended = await until('the application to end', () => !existsSync(socket) && anyMain().length === 0, 15_000).catch(() => false);
    check('without a tray, closing main ends the application', ended === true, JSON.stringify({ socket: existsSync(socket), windows: anyMain() }));
    const fresh = spawn(app, [], { env, stdio: 'ignore' });
    launched.push(fresh);
    const exited = new Promise((resolve) => fresh.on('exit', (code) => resolve(code)));
    const appeared = await until('main of the new launch', () => shownMain().length === 1, 30_000).catch(() => false);
    check('the next launch starts the application with its window', appeared === true);
    const [freshId] = shownMain();
    if (freshId) {
      closeThroughWm(freshId);
      const code = await Promise.race([exited, until('the new launch to end', () => false, 15_000).catch(() => 'still running')]);
      check('closing that one ends it cleanly', code === 0, String(code));
    }
  } finally {
    for (const child of launched) if (child.exitCode === null) child.kill('SIGTERM');
    if (tray.child.exitCode === null) tray.child.kill('SIGTERM');
    await wd.close().catch(() => {});
    await session.stop();
    await desktop.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'xwininfo', ...desktopTools],
  binaries: [['application', app], ['panel', panelProgram]],
  main,
});
