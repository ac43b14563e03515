// End-to-end test of the offline Eagle import in the real executable under Xvfb: a 300-item
// ".library" folder made here is chosen through the GTK folder dialog (answered with xdotool),
// lands in folders with its counts and is copied into the cache; importing it again, several
// times, finds nothing new; a restart keeps folders, counts and the cached files.
//
//   node eagle_import_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, grabScreen, launch, passIntro, png, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-eagle-import-e2e.png');
const TOTAL_MS = 300_000;
const ITEMS = 300;
const REPEATS = 3;
const TITLE = '选择 Eagle .library 资料库目录';
const checks = new Checks('eagle-import-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

// 风景 holds 150 of its own and 山's 100; 人物 50.
const FOLDERS = [
  { id: 'FA', name: '风景', children: [{ id: 'FB', name: '山', children: [] }] },
  { id: 'FC', name: '人物', children: [] },
];
const folderOf = (i) => (i < 150 ? 'FA' : i < 250 ? 'FB' : 'FC');
const EXPECTED_COUNTS = { 风景: '250', 山: '100', 人物: '50' };

function makeLibrary(root) {
  mkdirSync(join(root, 'images'), { recursive: true });
  writeFileSync(join(root, 'metadata.json'), JSON.stringify({ name: 'Sample', folders: FOLDERS }));
  for (let i = 0; i < ITEMS; i++) {
    const dir = join(root, 'images', `K${String(i).padStart(4, '0')}.info`);
    mkdirSync(dir);
    const name = `图 ${i}`;
    writeFileSync(join(dir, `${name}.png`), png(8, 8, [i % 256, 10, 20], [20, (i * 7) % 256, 200]));
    writeFileSync(join(dir, `${name}_thumbnail.png`), png(4, 4, [1, 2, 3], [4, 5, 6]));
    writeFileSync(
      join(dir, 'metadata.json'),
      JSON.stringify({ id: `K${i}`, name, ext: 'png', folders: [folderOf(i)], tags: ['eagle'], modificationTime: 1_700_000_000_000 + i }),
    );
  }
}

const STATUS = `const box = document.querySelector('[data-eagle-phase]');
  return box ? { phase: box.dataset.eaglePhase, message: box.querySelector('[data-eagle-message]')?.textContent ?? '',
                 cache: box.querySelector('[data-eagle-cache]')?.textContent ?? '' } : null;`;
const RAIL = `const out = {};
  for (const e of document.querySelectorAll('[data-folder-row]')) {
    out[e.querySelector('.folder-rail__name')?.textContent ?? ''] = e.querySelector('[data-folder-count]')?.textContent ?? '';
  }
  return out;`;

// The entries sit in the settings panel's system section; the panel may have closed meanwhile.
async function showEntries(wd) {
  if (await wd.exec(`return Boolean(document.querySelector('[data-setting="eagle-offline-import"]'));`)) return;
  if (!(await wd.exec(`return Boolean(document.querySelector('[data-settings-section="system"]'));`))) {
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  }
  await until('the system section', () => wd.exec(`return Boolean(document.querySelector('[data-settings-section="system"]'));`), 10_000);
  if (!(await wd.exec(`return Boolean(document.querySelector('[data-setting="eagle-offline-import"]'));`))) {
    await wd.clickWhenShown('[data-settings-section="system"] .q-settings__section-header');
  }
  await until('the Eagle entries', () => wd.exec(`return Boolean(document.querySelector('[data-setting="eagle-offline-import"]'));`), 10_000);
}

async function status(wd) {
  await showEntries(wd);
  return wd.exec(STATUS);
}

async function importOnce(wd, env) {
  await showEntries(wd);
  await wd.clickWhenShown('[data-setting="eagle-offline-import"]');
  await answerFolderDialog(env, TITLE);
  return until('the import to end', async () => {
    const s = await status(wd);
    return s && (s.phase === 'done' || s.phase === 'error') ? s : null;
  }, 180_000, 250);
}

async function railMatches(wd) {
  const rail = await wd.exec(RAIL);
  return Object.entries(EXPECTED_COUNTS).every(([name, count]) => rail[name] === count) ? rail : null;
}

async function main() {
  let library = '';
  const prepare = (env, home) => {
    library = join(home, 'Eagle', 'Sample.library');
    makeLibrary(library);
    // The folder dialog opens in the working folder, which the application inherits.
    prepareFolderDialog(env, library);
  };
  const session = await launch(app, checks, { prefix: 'quillory-eagle-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the folder rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-home]'));`), 60_000);
    await passIntro(wd);

    const first = await importOnce(wd, env);
    check('the first import copies all 300 files', first.phase === 'done' && first.message === `Eagle 导入完成：${ITEMS} 个素材，缓存 ${ITEMS} 个`, JSON.stringify(first));
    check('the status box counts the cached files', first.cache === `后台缓存：${ITEMS} 成功`, first.cache);
    const rail = await until('the imported folders with their counts', () => railMatches(wd), 30_000).catch(() => null);
    check('the folders show their counts', rail !== null, JSON.stringify(rail ?? (await wd.exec(RAIL))));

    for (let round = 1; round <= REPEATS; round++) {
      const again = await importOnce(wd, env);
      check(`import ${round + 1} finds nothing new`, again.phase === 'done' && again.message === 'Eagle 离线库「Sample」 没有新的可导入素材', JSON.stringify(again));
      const after = await railMatches(wd);
      check(`import ${round + 1} adds no folder and no item`, after !== null && Object.keys(after).length === 3, JSON.stringify(await wd.exec(RAIL)));
    }

    await session.restart();
    await until('the folder rail after the restart', () => wd.exec(`return Boolean(document.querySelector('[data-folder-home]'));`), 60_000);
    const kept = await until('the folders after the restart', () => railMatches(wd), 30_000).catch(() => null);
    check('a restart keeps the folders and their counts', kept !== null, JSON.stringify(await wd.exec(RAIL)));
    const afterRestart = await importOnce(wd, env);
    check('after the restart the library still knows every item', afterRestart.message === 'Eagle 离线库「Sample」 没有新的可导入素材', JSON.stringify(afterRestart));

    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
    await wd.close();

    // The stored rows point at the cached copies, never into the Eagle library.
    const lines = [
      { cmd: 'list_assets', args: { options: { limit: 1000, offset: 0 } } },
      { cmd: 'get_web_image_cache_dir', args: {} },
    ];
    const result = spawnSync(invokeTool, [], { env, input: `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
    const replies = result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const rows = Array.isArray(replies[0]?.ok) ? replies[0].ok : [];
    const cacheDir = String(replies[1]?.ok ?? '');
    const cached = rows.filter((r) => typeof r.path === 'string' && cacheDir && r.path.startsWith(cacheDir) && !r.eagleSourcePath);
    check('300 rows, each repointed at its cached copy', rows.length === ITEMS && cached.length === ITEMS, `${rows.length} rows, ${cached.length} cached, ${result.stderr}`);
    check('every row keeps its Eagle id', new Set(rows.map((r) => r.eagleId)).size === ITEMS, '');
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
