// The folder dialog of an export on the private display: set up so that it opens in a known
// folder, then answered with xdotool through its default button.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { until } from './harness.mjs';

/** Makes the file chooser start in the working folder, and makes `folder` the working folder. */
export function prepareFolderDialog(env, folder) {
  mkdirSync(folder, { recursive: true });
  env.GSETTINGS_BACKEND = 'keyfile';
  const settings = join(env.XDG_CONFIG_HOME, 'glib-2.0', 'settings');
  mkdirSync(settings, { recursive: true });
  writeFileSync(join(settings, 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  process.chdir(folder);
}

/**
 * Takes the folder the dialog titled `title` opened in (the working folder): once the dialog is on
 * screen with the keyboard focus, Return chooses the folder shown, and the dialog goes.
 */
export async function answerFolderDialog(env, title = '选择导出文件夹') {
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10_000 });
  const find = () => xdo('search', '--onlyvisible', '--name', title).stdout.trim().split('\n').filter(Boolean)[0] || null;
  const win = await until('the folder dialog on screen', find, 15_000, 300);
  // Both wait (--sync) until the window manager and the X server have made it so.
  xdo('windowactivate', '--sync', win);
  xdo('windowfocus', '--sync', win);
  xdo('key', 'Return');
  await until('the folder dialog to close', () => !xdo('search', '--name', title).stdout.trim());
}
