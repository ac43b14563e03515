// The folder dialog of an export on the private display: set up so that it opens in a known
// folder, then answered with xdotool through its default button.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sleep, until } from './harness.mjs';

/** Makes the file chooser start in the working folder, and makes `folder` the working folder. */
export function prepareFolderDialog(env, folder) {
  mkdirSync(folder, { recursive: true });
  env.GSETTINGS_BACKEND = 'keyfile';
  const settings = join(env.XDG_CONFIG_HOME, 'glib-2.0', 'settings');
  mkdirSync(settings, { recursive: true });
  writeFileSync(join(settings, 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  process.chdir(folder);
}

/** Takes the folder the dialog titled `title` opened in (the working folder). */
export async function answerFolderDialog(env, title = '选择导出文件夹') {
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10_000 });
  const win = await until('the folder dialog', () => {
    const r = xdo('search', '--name', title);
    return r.stdout.trim().split('\n').filter(Boolean)[0] || null;
  }, 15_000, 300);
  await sleep(1000);
  xdo('windowactivate', '--sync', win);
  xdo('windowfocus', '--sync', win);
  for (const keys of ['Return', 'alt+o', 'alt+s', 'Return']) {
    await sleep(300);
    xdo('key', keys);
    await sleep(700);
    if (!xdo('search', '--name', title).stdout.trim()) return;
  }
}
