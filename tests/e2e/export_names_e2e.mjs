// End-to-end test of exporting cards with long Chinese names in the real executable under Xvfb:
// the select mode, "全选", " 导出" and the GTK folder dialog, a few times over; every file is
// written under a name that fits the file system's 255 bytes, cut at a character.
//
//   node export_names_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, grabScreen, launch, passIntro, png, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-export-names-e2e.png');
const TOTAL_MS = 150_000;
const ROUNDS = 3;
const checks = new Checks('export-names-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const TEXT_NAME = '长'.repeat(150);
const IMAGE_NAME = `${'图'.repeat(100)}.png`;
// 255 bytes at most: 83 three-byte characters and the extension (the number too, for a repeat).
const EXPECTED = [`${'图'.repeat(83)}.png`, `${'长'.repeat(83)}.txt`, `${'长'.repeat(83)}_2.txt`].sort();
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;

async function main() {
  let exportDir = '';
  let imageBytes = Buffer.alloc(0);
  const prepare = (env, home) => {
    const pictures = join(home, 'Pictures');
    mkdirSync(pictures, { recursive: true });
    const image = join(pictures, 'source.png');
    imageBytes = png(320, 200, [200, 60, 30], [30, 60, 200]);
    writeFileSync(image, imageBytes);
    const at = 1_760_000_000_000;
    const assets = [
      { id: 'long-image', type: 'image', name: IMAGE_NAME, content: '图片', path: image, createdAt: at },
      { id: 'long-text-1', type: 'text', name: TEXT_NAME, content: '第一段长名字的文本', createdAt: at - 1000 },
      { id: 'long-text-2', type: 'text', name: TEXT_NAME, content: '第二段长名字的文本', createdAt: at - 2000 },
    ];
    const lines = [{ cmd: 'ensure_sqlite_asset_library', args: {} }, { cmd: 'upsert_assets', args: { assets } }];
    const setup = spawnSync(invokeTool, [], { env, input: `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
    const replies = setup.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    check('the library is set up', replies[0]?.ok?.mode === 'sqlite' && replies[1]?.ok === 3, setup.stdout + setup.stderr);
    exportDir = join(home, 'Exported');
    // The folder dialog opens in the working folder, which the application inherits.
    prepareFolderDialog(env, exportDir);
  };
  const session = await launch(app, checks, { prefix: 'quillory-export-names-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length === 3 || null;`), 30_000);
    await passIntro(wd);
    for (let round = 1; round <= ROUNDS; round++) {
      for (const name of readdirSync(exportDir)) rmSync(join(exportDir, name));
      await wd.clickWhenShown('[data-select-mode-toggle]');
      await wd.clickWhenShown('[data-select-all]');
      await until('three cards selected', () => wd.exec(`return document.querySelectorAll('[data-library-card][data-selected="true"]').length === 3 || null;`), 5_000);
      await wd.clickWhenShown('[data-select-export]');
      await answerFolderDialog(env);
      const names = await until('the exported files', () => {
        // A copy in progress shows as its temporary sibling until it is renamed into place.
        const list = readdirSync(exportDir).sort();
        return list.length === 3 && !list.some((n) => /\.tmp(-|$)/.test(n)) ? list : null;
      }, 15_000).catch(() => readdirSync(exportDir).sort());
      check(`round ${round}: the three cards are written under names cut at a character`, JSON.stringify(names) === JSON.stringify(EXPECTED), JSON.stringify(names));
      const longest = Math.max(0, ...names.map((n) => Buffer.byteLength(n)));
      check(`round ${round}: every name fits in 255 bytes`, longest <= 255 && longest >= 250, String(longest));
      const toast = await until('the export toast', () => wd.exec(TOAST), 5_000).catch(() => null);
      check(`round ${round}: the toast counts three`, toast === '已导出 3 个文件', String(toast));
      if (names.length === 3) {
        const text = readFileSync(join(exportDir, EXPECTED[1]), 'utf8');
        const image = readFileSync(join(exportDir, EXPECTED[0]));
        check(`round ${round}: the files hold the cards' contents`, text === '第一段长名字的文本' && image.equals(imageBytes), text);
      }
      await until('the select mode to end', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-select-bar]'));`)), 5_000).catch(() => false);
    }
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
