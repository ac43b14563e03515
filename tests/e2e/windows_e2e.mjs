// End-to-end test of window placement under a real window manager: Xorg with two virtual
// monitors, openbox, a panel strut on the right monitor, and the real executable driven through
// WebKitWebDriver. Geometry is read back from the X server.
//
//   node windows_e2e.mjs /path/to/quillory /path/to/strut_panel
//
// Exit 0: all checks passed; 1: a check failed; 77: the desktop cannot be set up (skipped).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, passIntro, run, until } from './harness.mjs';
import { MONITORS, PANEL, desktopTools, frameOf, netWmState, startDesktop } from './x_desktop.mjs';

const app = process.argv[2];
const panelProgram = process.argv[3];
const checks = new Checks('windows-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const right = MONITORS[1];
// The right monitor's work area: the panel takes its bottom 30 pixels.
// Blocks of known colours: one up to the border of the left monitor, one on the right monitor
// where the main window will cover it.
const BLOCKS = [
  { x: 1200, y: 600, width: 80, height: 60, color: 'cc2233' },
  { x: 1400, y: 600, width: 60, height: 60, color: '22cc55' },
];
// The distinct colours of a PNG and its size, through ImageMagick.
function pngColours(file) {
  const size = spawnSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).stdout.trim();
  const txt = spawnSync('convert', [file, '-alpha', 'off', '-unique-colors', 'txt:-'], { encoding: 'utf8' }).stdout;
  const colours = [...txt.matchAll(/#([0-9A-F]{6})/g)].map((m) => m[1].toLowerCase());
  return { size, colours };
}
const AREA = { x: right.x, y: right.y, width: right.width, height: right.height - PANEL.height };

async function main() {
  let desktop;
  try {
    desktop = await startDesktop(log, { panel: { ...PANEL, program: panelProgram }, blocks: BLOCKS });
  } catch (e) {
    log(`skipped: the two-monitor desktop could not be set up: ${e.message}`);
    process.exit(77);
  }
  const { display } = desktop;
  const session = await launch(app, checks, { prefix: 'quillory-windows-e2e-', prepare: (env) => { env.DISPLAY = display; } });
  const { wd, home } = session;
  const frame = (label) => frameOf(display, label);
  // Waits until the X geometry of `label` satisfies `ok`; gives the last frame read. The bound is
  // generous: on a busy machine the window manager takes seconds to move a window.
  const settle = async (label, ok, what) => {
    let last = null;
    try {
      await until(what, () => {
        last = frame(label);
        return last && ok(last);
      }, 30_000, 50);
    } catch {}
    return last;
  };
  const call = async (cmd, args = {}) => {
    const r = await wd.invoke(cmd, args);
    if (!r || 'err' in r || 'thrown' in r) log(`${cmd} -> ${JSON.stringify(r)}`);
    return r;
  };
  try {
    await until('the main page', () => wd.exec('return document.readyState === "complete";'));
    // The start-up intro holds the main window where it is until it is accepted, as a user does.
    await until('the main window page', () => wd.exec(`return Boolean(document.querySelector('[data-library-view], .q-intro__accept'));`), 30_000).catch(() => null);
    await passIntro(wd);
    // On this platform the page keeps main as a normal workbench window; these checks are of the
    // mobrel placement, so they switch the workbench mode off as the mobrel presentation does.
    await call('set_main_workbench_active', { active: false });
    await call('set_startup_close_lock', { ms: 0 });

    // Retract main through the anti-touch gate, then place the trigger on the right monitor.
    await call('set_anti_touch_lock', { locked: true });
    await call('open_mobrel', { width: 900, height: 600 });
    await call('set_anti_touch_lock', { locked: false });
    let f = await settle('main', (m) => !m.mapped, 'main hidden');
    check('the anti-touch gate hides main', f && !f.mapped, JSON.stringify(f));

    await call('position_edge', { height: 96, mode: 'float', x: 1800, y: 300 });
    f = await settle('edge', (e) => e.mapped && e.x === 1800 && e.y === 300, 'the square');
    check('the float square sits where asked', f?.mapped && f.x === 1800 && f.y === 300 && f.width === 56 && f.height === 56, JSON.stringify(f));
    await call('position_edge', { height: 96, mode: 'float', x: 5000, y: 100 });
    f = await settle('edge', (e) => e.x === AREA.x + AREA.width - 56, 'the square clamped');
    check('beyond every monitor the square goes to the nearest work area', f?.x === AREA.x + AREA.width - 56 && f.y === 100, JSON.stringify(f));
    const stripTop = AREA.y + (AREA.height - 96) / 2;
    await call('position_edge', { height: 96 });
    f = await settle('edge', (e) => e.width === 20 && e.height === 96 && e.y === stripTop, 'the strip');
    check('the strip sits at the right edge of the right monitor, centred in its work area',
      f?.x === AREA.x + AREA.width - 20 && f.y === stripTop && f.width === 20 && f.height === 96, JSON.stringify(f));

    // The mobrel beside the strip, inside the work area the panel leaves.
    const r = await call('open_mobrel', { width: 900, height: 600, mode: 'edge' });
    check('open_mobrel replies null', r && r.ok === null, JSON.stringify(r));
    const anchor = stripTop + 48;
    const wantY = Math.min(Math.max(anchor - 300, AREA.y + 12), AREA.y + AREA.height - 600 - 12);
    f = await settle('main', (m) => m.mapped && m.x + m.width === AREA.x + AREA.width && m.y === wantY, 'main placed');
    check('main is flush with the right edge of the right work area', f?.mapped && f.x + f.width === AREA.x + AREA.width, JSON.stringify(f));
    check('main is centred on the strip and inside the work area', f?.y === wantY && f.y + f.height <= AREA.y + AREA.height, JSON.stringify(f));
    check('main has the asked size', f?.client.width === 900 && f.client.height === 600, JSON.stringify(f?.client));
    f = await settle('edge', (e) => !e.mapped, 'edge hidden');
    check('the trigger hides when main opens', f && !f.mapped, JSON.stringify(f));

    for (let i = 0; i < 3; i += 1) {
      await call('position_edge', { height: 96 });
      // A second call on the same thread replies after the first has been carried out.
      const visible = await call('plugin:window|is_visible', { label: 'edge' });
      f = frame('edge');
      check(`position_edge keeps the trigger hidden while main shows (${i + 1})`, f && !f.mapped && visible?.ok === false, JSON.stringify([f, visible]));
    }

    // 1000 is more than the work area width - 40 allows.
    for (const [asked, width] of [[1000, 984], [950, 950], [880, 880], [960, 960]]) {
      await call('resize_mobrel', { width: asked, height: 600 });
      f = await settle('main', (m) => m.client.width === width, `main ${width} wide`);
      check(`resize_mobrel ${asked} keeps the right edge`, f?.client.width === width && f.x + f.width === AREA.x + AREA.width, JSON.stringify(f));
    }

    for (const on of [true, false, true, false]) {
      await call('set_topmost', { topmost: on });
      const id = frame('main')?.id;
      let state = '';
      await until(`above ${on}`, () => {
        state = netWmState(display, id);
        return state.includes('_NET_WM_STATE_ABOVE') === on;
      }, 5_000, 50).catch(() => {});
      check(`set_topmost ${on} sets the window manager's above state`, state.includes('_NET_WM_STATE_ABOVE') === on, state.trim());
    }

    // Two notes: note_2 snaps onto note_1's right edge.
    await call('plugin:window|show', { label: 'note_1' });
    await call('plugin:window|show', { label: 'note_2' });
    const handles = await until('note windows', async () => {
      const h = await wd.windowsByLabel();
      return h.note_1 && h.note_2 ? h : null;
    });
    const moveTo = async (label, x, y) => {
      await wd.switchTo(handles[label]);
      const at = frame(label);
      await call('move_current_window_by', { dx: x - at.x, dy: y - at.y });
    };
    const moveBy = async (label, dx, dy) => {
      await wd.switchTo(handles[label]);
      await call('move_current_window_by', { dx, dy });
    };
    for (const label of ['note_1', 'note_2']) {
      await wd.switchTo(handles[label]);
      await call('resize_current_window', { width: 300, height: 200 });
      await settle(label, (n) => n.client.width === 300 && n.client.height === 200, `${label} resized`);
    }
    await moveTo('note_2', 1000, 450);
    await settle('note_2', (n) => n.x === 1000, 'note_2 out of the way');
    await moveTo('note_1', 100, 100);
    await settle('note_1', (n) => n.x === 100 && n.y === 100, 'note_1 placed');
    await moveTo('note_2', 700, 120);
    await settle('note_2', (n) => n.x === 700, 'note_2 placed');
    const steps = [
      [-295, 0, 400, 'snaps onto the right edge 5 px away'],
      [3, 0, 403, 'a drag away from the edge is not pulled back'],
      [20, 0, 423, 'far from any edge it moves freely'],
      [-20, 0, 400, 'back within reach it snaps again'],
      [0, 6, 400, 'a vertical drag keeps it on the edge'],
    ];
    for (const [dx, dy, wantX, what] of steps) {
      await moveBy('note_2', dx, dy);
      f = await settle('note_2', (n) => n.x === wantX, what);
      check(`move_current_window_by: ${what}`, f?.x === wantX, JSON.stringify(f));
    }
    await wd.switchTo(handles.main);

    // A transient note hidden and shown again at once stays.
    for (let i = 0; i < 3; i += 1) {
      await call('show_note_window', { label: 'note_5', x: 200, y: 400 });
      await settle('note_5', (n) => n.mapped, 'note_5 shown');
      await call('hide_note_window', { label: 'note_5' });
      await call('show_note_window', { label: 'note_5', x: 200, y: 400 });
      f = await settle('note_5', (n) => n.mapped, 'note_5 shown again');
      check(`a note shown again right after its hide stays (${i + 1})`, f?.mapped === true, JSON.stringify(f));
    }
    await call('hide_note_window', { label: 'note_5' });
    const closed = await until('the transient note to close', async () => (await wd.windows()).length === Object.keys(handles).length).catch(() => false);
    check('a hidden transient note is closed', closed === true);

    // A note shown and hidden at once stays hidden: both requests leave the page together, and the
    // show (which runs on a thread of its own) must not land after the hide. A later note reaching
    // the screen tells that the showing threads have run.
    const showThenHide = (label, x) =>
      wd.execAsync(
        `const [label, x, done] = arguments;
         const send = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage({ cmd, args });
         Promise.all([send('show_note_window', { label, x, y: 200 }), send('hide_note_window', { label })]).then(() => done(true), (e) => done(String(e)));`,
        [label, x],
      );
    let stayedHidden = 0;
    const trials = 10;
    for (let i = 0; i < trials; i += 1) {
      const label = i % 3 === 2 ? 'note_6' : 'note_1';
      await showThenHide(label, 300 + i * 10);
      await call('show_note_window', { label: 'note_2', x: 900, y: 150 + i * 5 });
      await settle('note_2', (n) => n.mapped && n.y === 150 + i * 5, 'the later note shown');
      // A transient note is closed after its hide: no window is hidden too.
      const shown = (await wd.invoke('plugin:window|is_visible', { label }))?.ok === true;
      const n = label === 'note_1' ? frame(label) : null;
      if (!shown && !n?.mapped) stayedHidden += 1;
      else log(`${label} is on screen after its hide (${i + 1}): ${JSON.stringify(n)}`);
      await call('hide_note_window', { label: 'note_2' });
      await settle('note_2', (m) => !m.mapped, 'the later note hidden');
    }
    check(`a note shown and hidden at once stays hidden (${stayedHidden} of ${trials})`, stayedHidden === trials);

    // The settings file, byte for byte.
    await call('update_shortcut', { name: 'update-snip-shortcut', shortcut: ' F2 ' });
    await call('update_shortcut', { name: 'update_note_shortcut', shortcut: 'Alt+N' });
    const file = join(home, '.local/share/app.quillory.desktop.library/shortcuts.json');
    const text = readFileSync(file, 'utf8');
    check('shortcuts.json holds the exact bytes', text === '{\n  "update_note_shortcut": "Alt+N",\n  "update_snip_shortcut": "F2"\n}', JSON.stringify(text));
    const got = await call('get_shortcut', { name: 'update_snip_shortcut' });
    check('get_shortcut reads it back', got?.ok === 'F2', JSON.stringify(got));

    // Captures from main, which covers the green block: main hides first and stays out of them.
    const mainAt = frame('main');
    check('main covers the green block', mainAt && mainAt.x < 1400 && mainAt.y + mainAt.height > 660, JSON.stringify(mainAt));
    const green = await call('capture_screen_area_to_file', { x: 1410 - mainAt.x, y: 610 - mainAt.y, width: 40, height: 20 });
    let px = green?.ok ? pngColours(green.ok) : null;
    check('a capture under the main window shows what lies beneath it', px?.size === '40 20' && px.colours.join() === '22cc55', JSON.stringify(px));
    f = frame('main');
    check('the capturing window is hidden', f && !f.mapped, JSON.stringify(f));
    // Starting on the left monitor, the capture stops at its edge.
    const red = await call('capture_screen_area_absolute_to_file', { x: 1210, y: 610, width: 120, height: 20 });
    px = red?.ok ? pngColours(red.ok) : null;
    check('a capture across two monitors is cut at the first one\'s edge', px?.size === '70 20' && px.colours.join() === 'cc2233', JSON.stringify(px));
    for (let i = 0; i < 3; i += 1) {
      const again = await call('capture_screen_area_absolute_to_file', { x: 1400, y: 600, width: 60, height: 60 });
      px = again?.ok ? pngColours(again.ok) : null;
      check(`repeated captures keep their own files (${i + 1})`, again?.ok && again.ok !== green.ok && px?.colours.join() === '22cc55', JSON.stringify(again));
    }

    // Placement after moves: the square goes to one monitor while hidden, then to the other while
    // shown, and is hidden again by the mobrel. Hidden, it tells where it was last, so the mobrel,
    // the square and the strip follow it to that monitor.
    const left = MONITORS[0];
    const LEFT_AREA = { x: left.x, y: left.y, width: left.width, height: left.height };
    const retract = async () => {
      await call('set_anti_touch_lock', { locked: true });
      await call('open_mobrel', { width: 900, height: 600 });
      await call('set_anti_touch_lock', { locked: false });
      await settle('main', (m) => !m.mapped, 'main retracted');
    };
    // Beside the square: left of it unless only the right side fits, inside the work area.
    const besideSquare = (a, squareX) => {
      const x0 = a.x + a.width - 900;
      const l = squareX - 900 - 12, r = squareX + 56 + 12;
      return Math.min(Math.max(r <= x0 && l < a.x ? r : l, a.x), Math.max(x0, a.x));
    };
    const rounds = [
      { first: [1800, 300], then: [200, 300], area: LEFT_AREA, name: 'left' },
      { first: [300, 300], then: [1700, 300], area: AREA, name: 'right' },
      { first: [1900, 200], then: [600, 420], area: LEFT_AREA, name: 'left' },
    ].map((r) => ({ ...r, mainX: besideSquare(r.area, r.then[0]) }));
    for (const [i, r] of rounds.entries()) {
      await retract();
      await call('position_edge', { height: 96, mode: 'float', x: r.first[0], y: r.first[1] });
      await settle('edge', (e) => e.mapped && e.x === r.first[0], 'the square first');
      await call('position_edge', { height: 96, mode: 'float', x: r.then[0], y: r.then[1] });
      f = await settle('edge', (e) => e.mapped && e.x === r.then[0] && e.y === r.then[1], 'the square moved');
      check(`round ${i + 1}: the square moves to the ${r.name} monitor`, f?.x === r.then[0], JSON.stringify(f));
      await call('open_mobrel', { width: 900, height: 600, mode: 'float' });
      f = await settle('main', (m) => m.mapped && m.x === r.mainX, 'main beside the square');
      check(`round ${i + 1}: the mobrel opens beside the square on the ${r.name} monitor`, f?.mapped && f.x === r.mainX, JSON.stringify(f));
      await settle('edge', (e) => !e.mapped, 'the square hidden');
      await retract();
      await call('position_edge', { height: 96, mode: 'float' });
      f = await settle('edge', (e) => e.mapped, 'the square shown again');
      check(`round ${i + 1}: the square comes back where it was hidden`, f?.x === r.then[0] && f.y === r.then[1], JSON.stringify(f));
      await retract();
      await settle('edge', (e) => !e.mapped, 'the square hidden');
      await call('position_edge', { height: 96 });
      f = await settle('edge', (e) => e.mapped && e.width === 20, 'the strip');
      check(`round ${i + 1}: the strip goes to the right edge of the ${r.name} monitor`,
        f?.x === r.area.x + r.area.width - 20 && f.y >= r.area.y && f.y + f.height <= r.area.y + r.area.height, JSON.stringify(f));
    }

    // A shown mobrel opened again takes the new size where it stands, and a maximized one is
    // unmaximized first.
    await retract();
    await call('position_edge', { height: 96, mode: 'float', x: 1800, y: 300 });
    await settle('edge', (e) => e.mapped && e.x === 1800, 'the square on the right');
    await call('open_mobrel', { width: 900, height: 600, mode: 'float' });
    await settle('main', (m) => m.mapped, 'main shown');
    for (const [w, h] of [[920, 580], [960, 640], [900, 600], [984, 700]]) {
      await call('open_mobrel', { width: w, height: h, mode: 'float' });
      f = await settle('main', (m) => m.client.width === w && m.client.height === h, `main ${w} x ${h}`);
      check(`open_mobrel on a shown mobrel gives it ${w} x ${h}`, f?.client.width === w && f.client.height === h, JSON.stringify(f));
    }
    for (let i = 0; i < 2; i += 1) {
      await call('plugin:window|toggle_maximize', { label: 'main' });
      const id = frame('main')?.id;
      await until('main maximized', () => netWmState(display, id).includes('_NET_WM_STATE_MAXIMIZED_VERT'), 5_000, 50).catch(() => {});
      await call('open_mobrel', { width: 900, height: 620, mode: 'float' });
      f = await settle('main', (m) => m.client.width === 900 && m.client.height === 620, 'main unmaximized');
      const state = netWmState(display, id);
      check(`open_mobrel unmaximizes a maximized mobrel (${i + 1})`, !state.includes('MAXIMIZED') && f?.client.width === 900 && f.client.height === 620,
        `${state.trim()} ${JSON.stringify(f)}`);
    }
    await wd.close();
  } finally {
    await session.stop();
    await desktop.stop();
  }
}

run({
  checks,
  tools: ['WebKitWebDriver', ...desktopTools],
  binaries: [['application', app], ['panel', panelProgram]],
  main,
});
