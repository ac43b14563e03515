// The offline Eagle import of a 20,000-item ".library" folder in the real window, beside the floor
// measured in the same run: rows of the same shape and count written through `upsert_assets` alone
// (from the page, in the library's own slices), then deleted again. Prints both times and their
// ratio (target: at most 3x), and the longest frame (target: under 200 ms) while the library is
// read, while its rows are mapped and added, and while the background caching runs to its end.
//
//   node eagle_bench.mjs /path/to/quillory [items]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { answerFolderDialog, prepareFolderDialog } from '../tests/e2e/folder_dialog.mjs';
import { Checks, launch, passIntro, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench, settleFrames } from './bench_support.mjs';

const app = process.argv[2];
const ITEMS = Number(process.argv[3] ?? 20_000);
const CACHING_LIMIT_MS = 300_000;
const FRAME_TARGET_MS = 200;
const RATIO_TARGET = 3;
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
    window.__eagleFloorSpan = [t0, t0 + ms];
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
    // Frames are watched from a settled page on (the first frames after start-up lay out the whole
    // window): those of the floor show what the busy machine alone costs.
    if (!(await settleFrames(wd))) log('the page did not settle within 20 s; watching anyway');
    await wd.exec(WATCH);
    await wd.exec(FLOOR, [ITEMS, library]);
    const floor = await until('the floor rows written and deleted', () => wd.exec('return window.__eagleFloor;'), 600_000, 250);
    if (typeof floor !== 'number') throw new Error(JSON.stringify(floor));
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
    await wd.clickWhenShown('[data-settings-section="system"] .q-settings__section-header');
    await until('the Eagle entry', () => wd.exec(`return Boolean(document.querySelector('[data-setting="eagle-offline-import"]'));`), 10_000);
    await wd.clickWhenShown('[data-setting="eagle-offline-import"]');
    await answerFolderDialog(env, '选择 Eagle .library 资料库目录');
    const phases = await until('the rows to be stored', async () => {
      const p = await wd.exec('return window.__eagleBench.phases;');
      return p.some(([, name]) => name === 'caching' || name === 'done' || name === 'error') ? p : null;
    }, 600_000, 200);
    const at = (list, name) => list.find(([, p]) => p === name)?.[0];
    const start = at(phases, 'reading');
    const stored = phases.find(([, name]) => name === 'caching' || name === 'done' || name === 'error');
    if (start === undefined || stored[1] === 'error') throw new Error(`import failed: ${JSON.stringify(phases)}`);
    // The caching runs on to its end (or the limit): its frames count as much as the import's.
    const ended = await until('the caching to end', async () => {
      const p = await wd.exec('return window.__eagleBench.phases;');
      return p.some(([, name]) => name === 'done' || name === 'error') ? p : null;
    }, CACHING_LIMIT_MS, 500).catch(() => null);
    const final = ended ?? (await wd.exec('return window.__eagleBench.phases;'));
    const frames = await wd.exec('return window.__eagleBench.frames;');
    const cachingEnd = at(final, 'done') ?? at(final, 'error') ?? Infinity;
    const mapped = at(phases, 'importing') ?? stored[0];
    const between = (from, to) => frames.filter(([t]) => t > from && t <= to).map(([, gap]) => gap);
    const importMs = stored[0] - start;
    const ratio = importMs / floor;
    const verdict = (met) => (met ? 'met' : 'MISSED');
    // The count of long frames per minute sets a stage beside the floor's, which has no page work:
    // on a busy machine the floor alone shows long frames.
    const frameLine = (label, gaps) => {
      const stats = frameStats(gaps);
      const longest = Math.max(0, ...gaps);
      const long = gaps.filter((gap) => gap >= FRAME_TARGET_MS).length;
      const minutes = gaps.reduce((a, b) => a + b, 0) / 60_000;
      log(`${label}: ${stats.frames} frames, median ${stats.median.toFixed(1)} ms, p95 ${stats.p95.toFixed(1)} ms, ` +
        `longest ${longest.toFixed(1)} ms (target < ${FRAME_TARGET_MS} ms: ${verdict(longest < FRAME_TARGET_MS)}), ` +
        `${long} at or over ${FRAME_TARGET_MS} ms (${minutes > 0 ? (long / minutes).toFixed(1) : '0'} a minute)`);
      return longest;
    };
    log(`upsert_assets alone (floor): ${floor.toFixed(0)} ms for ${ITEMS} rows`);
    const [floorFrom, floorTo] = await wd.exec('return window.__eagleFloorSpan;');
    frameLine('frames while upsert_assets alone runs (no import)', between(floorFrom, floorTo));
    log(`offline import, read to rows stored: ${importMs.toFixed(0)} ms = ${ratio.toFixed(2)}x the floor ` +
      `(target <= ${RATIO_TARGET}x: ${verdict(ratio <= RATIO_TARGET)})`);
    log(`  reading the library: ${(mapped - start).toFixed(0)} ms; mapping and adding the rows: ${(stored[0] - mapped).toFixed(0)} ms`);
    frameLine('frames while the library is read', between(start, mapped));
    frameLine('frames while rows are mapped and added', between(mapped, stored[0]));
    frameLine('frames while importing (both)', between(start, stored[0]));
    const cachingMs = Math.min(cachingEnd, frames.at(-1)?.[0] ?? 0) - stored[0];
    log(`caching: ${ended ? 'ended after' : 'still running, watched for'} ${cachingMs.toFixed(0)} ms`);
    frameLine('frames while caching', between(stored[0], cachingEnd));
    await wd.close();
  } finally {
    await session.stop();
  }
}

runBench(main, log, 2_100_000);
