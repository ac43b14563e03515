// The offline Eagle import of a 20,000-item ".library" folder in the real window, beside the floor
// measured in the same run: rows of the same shape and count written through `upsert_assets` alone
// (from the page, in the library's own slices), then deleted again. Prints both times, their
// ratio (target: at most 3x) and the longest frame while the import ran (target: under 200 ms),
// also for the first seconds of the background caching that follows.
//
//   node eagle_bench.mjs /path/to/quillory [items]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { answerFolderDialog, prepareFolderDialog } from '../tests/e2e/folder_dialog.mjs';
import { Checks, launch, passIntro, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench } from './bench_support.mjs';

const app = process.argv[2];
const ITEMS = Number(process.argv[3] ?? 20_000);
const CACHING_WATCH_MS = 5000;
const checks = new Checks('eagle-bench');
const log = (...args) => checks.log(...args);

function makeLibrary(root) {
  mkdirSync(join(root, 'images'), { recursive: true });
  const folders = Array.from({ length: 20 }, (_, i) => ({ id: `F${i}`, name: `文件夹 ${i}`, children: [] }));
  writeFileSync(join(root, 'metadata.json'), JSON.stringify({ name: 'Bench', folders }));
  for (let i = 0; i < ITEMS; i++) {
    const dir = join(root, 'images', `B${i}.info`);
    mkdirSync(dir);
    writeFileSync(join(dir, `pic ${i}.png`), `PNG${i}`);
    writeFileSync(join(dir, 'metadata.json'), JSON.stringify({ id: `B${i}`, name: `pic ${i}`, ext: 'png', folders: [`F${i % 20}`], tags: ['a', 'b'], annotation: 'x', modificationTime: 1_700_000_000_000 + i }));
  }
}

// Rows as the import makes them, for the floor.
const FLOOR = `const [count, root] = arguments;
  window.__eagleFloor = null;
  const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage({ cmd, args }).then((t) => {
    const r = typeof t === 'string' ? JSON.parse(t) : t; if (r.err !== undefined) throw new Error(cmd + ': ' + r.err); return r.ok; });
  (async () => {
    const rows = [];
    for (let i = 0; i < count; i++) {
      const path = root + '/images/B' + i + '.info/pic ' + i + '.png';
      rows.push({ id: crypto.randomUUID(), type: 'image', content: 'pic ' + i, name: 'pic ' + i, path, url: 'asset://localhost/' + encodeURIComponent(path),
        createdAt: 1700000000000 + i, isQuickAccess: false, eagleSourcePath: path, remarks: ['x', '#a #b'], remark: 'x\\n#a #b',
        folderId: 'floor-folder-' + (i % 20), eagleId: 'B' + i });
    }
    const t0 = performance.now();
    for (let i = 0; i < rows.length; i += 100) await post('upsert_assets', { assets: rows.slice(i, i + 100) });
    const ms = performance.now() - t0;
    const ids = rows.map((r) => r.id);
    for (let i = 0; i < ids.length; i += 500) await post('delete_assets_batch', { ids: ids.slice(i, i + 500) });
    return ms;
  })().then((ms) => (window.__eagleFloor = ms), (e) => (window.__eagleFloor = { error: String(e) }));
  return true;`;

// Phase changes and frame gaps, recorded in the page from now on.
const WATCH = `window.__eagleBench = { phases: [], frames: [] };
  const b = window.__eagleBench;
  let last = performance.now();
  const tick = (t) => { b.frames.push([t, t - last]); last = t; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  let phase = '';
  setInterval(() => {
    const p = document.querySelector('[data-eagle-phase]')?.dataset.eaglePhase ?? '';
    if (p !== phase) { phase = p; b.phases.push([performance.now(), p]); }
  }, 5);
  return true;`;

async function main() {
  let library = '';
  const prepare = (env, home) => {
    library = join(home, 'Eagle', 'Bench.library');
    makeLibrary(library);
    prepareFolderDialog(env, library);
  };
  log(`making a library of ${ITEMS} items`);
  const session = await launch(app, checks, { prefix: 'quillory-eagle-bench-', prepare });
  const { wd, env } = session;
  try {
    await until('the folder rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-home]'));`), 60_000);
    await passIntro(wd);
    await wd.exec(FLOOR, [ITEMS, library]);
    const floor = await until('the floor rows written and deleted', () => wd.exec('return window.__eagleFloor;'), 600_000, 250);
    if (typeof floor !== 'number') throw new Error(JSON.stringify(floor));
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
    await wd.clickWhenShown('[data-settings-section="system"] .q-settings__section-header');
    await until('the Eagle entry', () => wd.exec(`return Boolean(document.querySelector('[data-setting="eagle-offline-import"]'));`), 10_000);
    await wd.exec(WATCH);
    await wd.clickWhenShown('[data-setting="eagle-offline-import"]');
    await answerFolderDialog(env, '选择 Eagle .library 资料库目录');
    const phases = await until('the rows to be stored', async () => {
      const p = await wd.exec('return window.__eagleBench.phases;');
      return p.some(([, name]) => name === 'caching' || name === 'done' || name === 'error') ? p : null;
    }, 600_000, 200);
    const start = phases.find(([, name]) => name === 'reading')?.[0];
    const stored = phases.find(([, name]) => name === 'caching' || name === 'done' || name === 'error');
    if (start === undefined || stored[1] === 'error') throw new Error(`import failed: ${JSON.stringify(phases)}`);
    await new Promise((resolve) => setTimeout(resolve, CACHING_WATCH_MS));
    const frames = await wd.exec('return window.__eagleBench.frames;');
    const during = frames.filter(([t]) => t >= start && t <= stored[0]).map(([, gap]) => gap);
    const caching = frames.filter(([t]) => t > stored[0]).map(([, gap]) => gap);
    const importMs = stored[0] - start;
    const stats = frameStats(during);
    const cachingStats = frameStats(caching);
    log(`upsert_assets alone (floor): ${floor.toFixed(0)} ms for ${ITEMS} rows`);
    log(`offline import, read to rows stored: ${importMs.toFixed(0)} ms = ${(importMs / floor).toFixed(2)}x the floor (target <= 3x)`);
    log(`frames while importing: ${stats.frames}, median ${stats.median.toFixed(1)} ms, p95 ${stats.p95.toFixed(1)} ms, longest ${Math.max(0, ...during).toFixed(1)} ms (target < 200 ms)`);
    log(`frames in the first ${CACHING_WATCH_MS / 1000} s of caching: ${cachingStats.frames}, p95 ${cachingStats.p95.toFixed(1)} ms, longest ${Math.max(0, ...caching).toFixed(1)} ms`);
    await wd.close();
  } finally {
    await session.stop();
  }
}

runBench(main, log, 900_000);
