// A private X desktop for window-manager checks: Xorg with the dummy video driver and two
// virtual monitors side by side, openbox as the window manager and a panel that reserves a strut.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { MIN_WAIT_MS, until, which } from './harness.mjs';

export const MONITORS = [
  { name: 'DUMMY0', x: 0, y: 0, width: 1280, height: 800, mode: '1280x800' },
  { name: 'DUMMY1', x: 1280, y: 0, width: 1024, height: 768, mode: '1024x768' },
];
// Along the bottom of the right monitor, 30 pixels high. Struts count from the screen's edge and
// the right monitor is 32 pixels shorter than the screen.
export const PANEL = { side: 'bottom', start: 1280, end: 2303, thickness: 62, height: 30 };

const XORG_CONF = `
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2304 800
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
`;

// Frames without borders, so that a frame's outer edges are the client's (plus the title bar).
const THEME = [
  'border.width: 0', 'padding.width: 2', 'padding.height: 2', 'window.handle.width: 0',
  'window.client.padding.width: 0', 'window.client.padding.height: 0', '',
].join('\n');
const OPENBOX_RC = `<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><name>quillory-test</name></theme>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
`;

export const desktopTools = ['Xorg', 'openbox', 'xrandr', 'xprop', 'xdotool'];

export function xrun(display, args, program = 'xprop') {
  const r = spawnSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10_000 });
  return r.status === 0 ? r.stdout : null;
}

function startXorg(dir, children) {
  return new Promise((resolve, reject) => {
    writeFileSync(join(dir, 'xorg.conf'), XORG_CONF);
    mkdirSync(join(dir, 'conf.d'), { recursive: true });
    const xorg = spawn(
      'Xorg',
      ['-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-configdir', join(dir, 'conf.d'),
       '-noreset', '-nolisten', 'tcp', '-logfile', join(dir, 'Xorg.log'), '-quiet'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
    );
    children.push(xorg);
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xorg did not start')), MIN_WAIT_MS);
    xorg.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${out.trim()}`);
      }
    });
    xorg.on('exit', (code) => reject(new Error(`Xorg exited with ${code}`)));
  });
}

/** Gives {display, stop} or throws when the desktop cannot be set up. `blocks` are plain windows
 * of one colour each ({x, y, width, height, color: 'rrggbb'}), drawn by the panel program. */
export async function startDesktop(log, { panel = PANEL, blocks = [] } = {}) {
  const children = [];
  const dir = mkdtempSync(join(tmpdir(), 'quillory-xdesk-'));
  const stop = async () => {
    const running = children.filter((c) => c.exitCode === null && c.signalCode === null);
    const gone = Promise.all(running.map((c) => new Promise((resolve) => c.once('exit', resolve))));
    for (const child of [...running].reverse()) {
      try {
        child.kill('SIGTERM');
      } catch {}
    }
    await gone;
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const display = await startXorg(dir, children);
    const [left, right] = MONITORS;
    xrun(display, ['--addmode', right.name, right.mode], 'xrandr');
    const placed = xrun(display, ['--output', left.name, '--mode', left.mode, '--pos', `${left.x}x${left.y}`,
      '--output', right.name, '--mode', right.mode, '--pos', `${right.x}x${right.y}`], 'xrandr');
    if (placed === null) throw new Error('xrandr could not set up two monitors');
    const listed = xrun(display, ['--listmonitors'], 'xrandr') ?? '';
    if (!listed.includes('Monitors: 2')) throw new Error(`not two monitors: ${listed}`);

    const home = join(dir, 'home');
    mkdirSync(join(home, '.themes/quillory-test/openbox-3'), { recursive: true });
    writeFileSync(join(home, '.themes/quillory-test/openbox-3/themerc'), THEME);
    writeFileSync(join(dir, 'rc.xml'), OPENBOX_RC);
    const env = { ...process.env, DISPLAY: display, HOME: home };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const wm = spawn('openbox', ['--sm-disable', '--config-file', join(dir, 'rc.xml')], { env, stdio: 'ignore' });
    children.push(wm);
    await until('openbox', () => (xrun(display, ['-root', '_NET_SUPPORTING_WM_CHECK']) ?? '').includes('window id'), 10_000);
    if (panel?.program) {
      const p = spawn(panel.program, [panel.side, String(panel.start), String(panel.end), String(panel.thickness)], {
        env, stdio: ['ignore', 'pipe', 'ignore'],
      });
      children.push(p);
      await until('the panel', () => (xrun(display, ['-root', '_NET_WORKAREA']) ?? '').length > 0 &&
        (xrun(display, ['-name', 'strut-panel', '_NET_WM_STRUT_PARTIAL']) ?? '').includes('='), 10_000);
    }
    const shown = [];
    for (const b of blocks) {
      const block = spawn(panel.program, ['block', String(b.x), String(b.y), String(b.width), String(b.height), b.color], {
        env, stdio: ['ignore', 'pipe', 'ignore'],
      });
      children.push(block);
      shown.push(new Promise((resolve) => {
        let out = '';
        block.stdout.on('data', (d) => {
          out += d;
          if (out.includes('ready')) resolve(true);
        });
        block.on('exit', () => resolve(false));
      }));
    }
    if (!(await Promise.all(shown)).every(Boolean)) throw new Error('a colour block did not show');
    log(`desktop on ${display}: two monitors, openbox${panel?.program ? ', a panel' : ''}`);
    return { display, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// X window ids by WM_WINDOW_ROLE (GTK sets the window label there), scanned again on a miss.
const roles = new Map();
function windowWithRole(display, role) {
  if (roles.has(`${display}/${role}`)) return roles.get(`${display}/${role}`);
  // The application's windows first (few, found at once), then every window there is.
  const own = (xrun(display, ['search', '--class', 'quillory'], 'xdotool') ?? '').trim().split('\n').filter(Boolean);
  for (const decimal of own) {
    const id = `0x${Number(decimal).toString(16)}`;
    const m = (xrun(display, ['-id', id, 'WM_WINDOW_ROLE']) ?? '').match(/= "(.*)"/);
    if (m) roles.set(`${display}/${m[1]}`, id);
  }
  if (roles.has(`${display}/${role}`)) return roles.get(`${display}/${role}`);
  const tree = xrun(display, ['-root', '-tree'], 'xwininfo') ?? '';
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const m = (xrun(display, ['-id', id, 'WM_WINDOW_ROLE']) ?? '').match(/= "(.*)"/);
    if (m) roles.set(`${display}/${m[1]}`, id);
  }
  return roles.get(`${display}/${role}`) ?? null;
}

/** The frame geometry of the window labelled `role`: {x, y, width, height, client, mapped, id}. */
export function frameOf(display, role, again = true) {
  const id = windowWithRole(display, role);
  if (!id) return null;
  const info = xrun(display, ['-id', id], 'xwininfo');
  if (!info) {
    // A window closed and built anew under the same label has a new id.
    roles.delete(`${display}/${role}`);
    return again ? frameOf(display, role, false) : null;
  }
  const num = (k) => Number((info.match(new RegExp(`${k}:\\s+(-?\\d+)`)) ?? [])[1]);
  const extents = (xrun(display, ['-id', id, '_NET_FRAME_EXTENTS']) ?? '').match(/= (\d+), (\d+), (\d+), (\d+)/);
  const [l, r, t, b] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
  const x = num('Absolute upper-left X'), y = num('Absolute upper-left Y');
  return {
    id,
    client: { x, y, width: num('Width'), height: num('Height') },
    x: x - l, y: y - t, width: num('Width') + l + r, height: num('Height') + t + b,
    mapped: /Map State: IsViewable/.test(info),
  };
}

export function netWmState(display, id) {
  return xrun(display, ['-id', id, '_NET_WM_STATE']) ?? '';
}

export const haveDesktopTools = () => desktopTools.every((t) => which(t));
