// Driving the X display from outside the page, as the end-to-end tests do: the clipboard (xclip), the
// main window's place (xdotool), and files dragged from the small GTK drag source with the real pointer.
import { spawn, spawnSync } from 'node:child_process';

import { sleep } from './harness.mjs';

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
 * Drags files from the drag source onto a screen point with the real pointer; gives whether the
 * drag source showed. A file may also be given as a file: URL (its name's bytes escaped).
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
  try {
    const ready = new Promise((resolve) => {
      let out = '';
      source.stdout.on('data', (d) => {
        out += d;
        if (out.includes('ready')) resolve(true);
      });
      source.on('exit', () => resolve(false));
    });
    const shown = await Promise.race([ready, sleep(10_000).then(() => false)]);
    if (!shown) return false;
    await sleep(300);
    const step = (x, y) => sh('xdotool', ['mousemove', String(x), String(y)], env);
    step(80, 80);
    await sleep(150);
    sh('xdotool', ['mousedown', '1'], env);
    for (let i = 1; i <= 12; i++) {
      step(80 + Math.round(((target.x - 80) * i) / 12), 80 + Math.round(((target.y - 80) * i) / 12));
      await sleep(60);
    }
    await sleep(300);
    step(target.x + 2, target.y + 2);
    await sleep(300);
    if (away) {
      for (let i = 1; i <= 12; i++) {
        step(target.x + Math.round(((away.x - target.x) * i) / 12), target.y + Math.round(((away.y - target.y) * i) / 12));
        await sleep(60);
      }
      await sleep(300);
    }
    sh('xdotool', ['mouseup', '1'], env);
    await sleep(800);
    return true;
  } finally {
    source.kill('SIGTERM');
  }
}
