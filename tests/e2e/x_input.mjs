// Driving the X display from outside the page, as the end-to-end tests do: the clipboard (xclip), the
// main window's place (xdotool), and files dragged from the small GTK drag source with the real pointer.
import { spawn, spawnSync } from 'node:child_process';

import { until } from './harness.mjs';

export function sh(program, args, env, input) {
  return spawnSync(program, args, { env, input, encoding: 'utf8', timeout: 20_000 });
}

/** Puts `file` (or `text`) on the X clipboard; xclip keeps serving it until it is stopped. */
export function setClipboard(env, { text, file, type }) {
  const args = ['-selection', 'clipboard'];
  if (type) args.push('-t', type);
  if (file) args.push('-i', file);
  const child = spawn('xclip', args, { env, stdio: ['pipe', 'ignore', 'ignore'], detached: false });
  if (text !== undefined) child.stdin.end(text);
  else child.stdin.end();
  return child;
}

/** What the X clipboard offers now: the text, or (with `type`) whether that type is among its targets. */
function clipboardHolds(env, { text, type }) {
  if (type) {
    const targets = sh('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], env).stdout ?? '';
    return targets.split('\n').includes(type);
  }
  return sh('xclip', ['-selection', 'clipboard', '-o'], env).stdout === text;
}

/**
 * Puts `text` (or `file` of `type`) on the X clipboard and waits until the clipboard serves it;
 * gives the xclip process, which serves it until `stopClipboard`.
 */
export async function putOnClipboard(env, spec) {
  const child = setClipboard(env, spec);
  await until('the X clipboard to hold the new content', () => clipboardHolds(env, spec));
  return child;
}

/** Stops a clipboard server and waits until it has gone. */
export async function stopClipboard(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  await gone;
}

/** The main window's place on the screen, read from the X server (the largest visible window). */
export function mainWindowGeometry(env) {
  const found = sh('xdotool', ['search', '--onlyvisible', '--class', 'quillory'], env);
  let best = null;
  for (const id of found.stdout.trim().split('\n').filter(Boolean)) {
    const g = sh('xdotool', ['getwindowgeometry', '--shell', id], env).stdout;
    const v = Object.fromEntries(g.trim().split('\n').map((l) => l.split('=')));
    const w = Number(v.WIDTH);
    const h = Number(v.HEIGHT);
    if (!best || w * h > best.w * best.h) best = { id, x: Number(v.X), y: Number(v.Y), w, h };
  }
  return best;
}

/**
 * Drags files from the drag source onto a screen point with the real pointer, as a user would:
 * press on the source, move until its drag has begun, go to the point, release once the window
 * there has answered the drag, and wait for the drag to end. Gives whether the drag ended
 * (false when the source never showed or its drag never began). A file may also be given as a
 * file: URL (its name's bytes escaped).
 */
export function dropFiles(env, dragSource, files, target) {
  return dragFromSource(env, dragSource, ['20', '20', ...files], target);
}

/**
 * Drags an image address as a web browser offers it onto a screen point, as dropFiles does; with
 * `away`, the pointer goes on from there to that point and lets go there instead.
 */
export function dropWebImage(env, dragSource, url, target, away) {
  return dragFromSource(env, dragSource, ['--web', '20', '20', url], target, away);
}

async function dragFromSource(env, dragSource, args, target, away) {
  const source = spawn(dragSource, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const said = [];
  source.stdout.on('data', (d) => said.push(...String(d).split('\n').filter(Boolean)));
  const heard = (test) => said.some(test);
  const move = (x, y) => sh('xdotool', ['mousemove', String(x), String(y)], env);
  try {
    const shown = await until('the drag source', () => heard((l) => l === 'ready') || source.exitCode !== null).then(() => heard((l) => l === 'ready'));
    if (!shown) return false;
    move(80, 80);
    sh('xdotool', ['mousedown', '1'], env);
    // Past the drag threshold, a step at a time, until the source says its drag began.
    let step = 0;
    const begun = await until('the drag to begin', () => {
      if (heard((l) => l === 'begin')) return true;
      step = Math.min(step + 1, 40);
      move(80 + step * 2, 80 + step);
      return false;
    }).catch(() => false);
    if (!begun) {
      sh('xdotool', ['mouseup', '1'], env);
      return false;
    }
    const from = { x: 80 + step * 2, y: 80 + step };
    for (let i = 1; i <= 12; i++) {
      move(from.x + Math.round(((target.x - from.x) * i) / 12), from.y + Math.round(((target.y - from.y) * i) / 12));
    }
    // The window under the pointer answers the moves; the drop is made once it takes the drag.
    move(target.x + 2, target.y + 2);
    const latest = () => said.filter((l) => l.startsWith('action ')).at(-1);
    await until('the window under the pointer to take the drag', () => latest() !== undefined && latest() !== 'action 0');
    if (away) {
      // On from the window to a place that may refuse the drag; the drag ends there either way.
      for (let i = 1; i <= 12; i++) {
        move(target.x + Math.round(((away.x - target.x) * i) / 12), target.y + Math.round(((away.y - target.y) * i) / 12));
      }
    }
    sh('xdotool', ['mouseup', '1'], env);
    return await until('the drag to end', () => heard((l) => l === 'end'));
  } finally {
    source.kill('SIGTERM');
  }
}
