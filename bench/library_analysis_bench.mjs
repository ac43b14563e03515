// The library's analysis queue and classification view, measured on the page's own code outside
// a window (bundled from web/ with esbuild):
// - the queue over 10,000 images against an instant fake library and model, on a virtual clock
//   (its idle waits and pauses take no time): the time per item beside the same calls made
//   straight to the fake (the floor), and their difference, the queue's own overhead (goal < 5 ms);
// - the grouping of a 250,000-item library with profiles for each dimension (goal: 50 ms, as every
//   library call), first and repeated, beside a plain pass over the same items (the floor).
//
//   node library_analysis_bench.mjs [items=10000] [library=250000]
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', 'web');
const require = createRequire(join(web, 'package.json'));
const esbuild = require('esbuild');

const ITEMS = Number(process.argv[2] ?? 10_000);
const LIBRARY = Number(process.argv[3] ?? 250_000);
const QUEUE_GOAL_MS = 5;
const GROUP_GOAL_MS = 50;

const entry = `
export { AnalysisQueue } from './library/analysisQueue';
export { AnalysisLibrary, image, instantReader } from './library/testing/analysisLibrary';
export { classify, itemLabels, primeLabels } from './library/classification';
export { plainLabels } from './library/testing/plainClassification';
`;

async function load() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-analysis-bench-'));
  const out = join(dir, 'bundle.mjs');
  await esbuild.build({
    stdin: { contents: entry, resolveDir: web, loader: 'ts' },
    bundle: true,
    format: 'esm',
    platform: 'node',
    outfile: out,
    logLevel: 'error',
  });
  const mod = await import(pathToFileURL(out).href);
  rmSync(dir, { recursive: true, force: true });
  return mod;
}

/** setTimeout on a virtual clock: each timer runs at once, in time order, after the microtasks. */
function virtualClock() {
  const timers = new Map();
  let id = 0;
  let now = Date.UTC(2026, 0, 1);
  const real = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };
  globalThis.setTimeout = (fn, ms = 0) => {
    id += 1;
    timers.set(id, { at: now + Math.max(0, ms), fn, id });
    return id;
  };
  globalThis.clearTimeout = (t) => timers.delete(t);
  const settle = () => new Promise((r) => setImmediate(r));
  return {
    now: () => now,
    async runUntil(done) {
      for (;;) {
        await settle();
        if (done()) return;
        if (timers.size === 0) return;
        let next = null;
        for (const t of timers.values()) if (!next || t.at < next.at || (t.at === next.at && t.id < next.id)) next = t;
        timers.delete(next.id);
        now = Math.max(now, next.at);
        next.fn();
      }
    },
    restore() {
      Object.assign(globalThis, real);
    },
  };
}

// Each figure starts after a full collection: the fixtures of 250,000 items leave garbage behind that
// would otherwise land in whatever is measured next.
setFlagsFromString('--expose-gc');
const collect = runInNewContext('gc');

const perItem = (ms, n) => (ms / n).toFixed(3);

async function queueFigures(m) {
  const images = Array.from({ length: ITEMS }, (_, i) => m.image(`img-${String(i).padStart(6, '0')}`));
  const answer = () => ({ p: [['耳机', 0.9]], c: [['黑色', '#111', 0.9]], summary: '耳机' });

  // The floor: the calls one analysed item costs, made straight to the fake in the queue's order.
  const floorLib = new m.AnalysisLibrary();
  floorLib.add(images);
  floorLib.answer = answer;
  const f0 = performance.now();
  for (const item of images) {
    await floorLib.counts();
    await floorLib.list({ file_type: 'image', glimra_status: 'unprocessed', sort: 'created_at_asc', offset: 0, limit: 200 });
    const source = await m.instantReader.prepare(item);
    await floorLib.analyze({ itemId: item.id, imageSource: source, userTags: [], userNotes: [], existingProfile: null });
    await floorLib.storeItem({ ...item, glimraProfile: { analysisVersion: 2 } }, true);
  }
  await floorLib.counts();
  await floorLib.list({ file_type: 'image', glimra_status: 'unprocessed', sort: 'created_at_asc', offset: 0, limit: 200 });
  await floorLib.list({ file_type: 'image', glimra_status: 'retryable', sort: 'updated_at_asc', offset: 0, limit: 200 });
  const floorMs = performance.now() - f0;

  const lib = new m.AnalysisLibrary();
  lib.add(images);
  lib.answer = answer;
  const clock = virtualClock();
  let held = [];
  const host = {
    mode: () => 'sqlite',
    itemsLoaded: () => true,
    windowMoving: () => false,
    items: () => held,
    replaceHeld: (items) => {
      const byId = new Map(items.map((i) => [i.id, i]));
      held = held.map((i) => byId.get(i.id) ?? i);
    },
    now: clock.now,
  };
  const queue = new m.AnalysisQueue(host, lib, m.instantReader);
  const q0 = performance.now();
  await queue.recover();
  await clock.runUntil(() => lib.analysed.length >= ITEMS && lib.active === 0 && queue.getState().progress?.completed === ITEMS);
  const queueMs = performance.now() - q0;
  const virtualS = (clock.now() - Date.UTC(2026, 0, 1)) / 1000;
  queue.dispose();
  clock.restore();
  const twice = lib.analysed.length - new Set(lib.analysed).size;
  const overhead = (queueMs - floorMs) / ITEMS;
  console.log(`queue over ${ITEMS} images (virtual clock: ${(virtualS / 3600).toFixed(1)} h of idle waits and pauses)`);
  console.log(`  per item: queue ${perItem(queueMs, ITEMS)} ms | floor (same calls to the fake) ${perItem(floorMs, ITEMS)} ms | overhead ${overhead.toFixed(3)} ms (goal < ${QUEUE_GOAL_MS} ms) ${overhead < QUEUE_GOAL_MS ? 'met' : 'MISSED'}`);
  console.log(`  analysed ${lib.analysed.length}, twice ${twice}, most at once ${lib.maxActive}`);
}

function libraryItems(n) {
  const products = ['无线耳机', '便携式音箱设备', '游戏手柄', '台灯', '智能手表', '咖啡机', '机械键盘', '加湿器', '客厅'];
  const colours = ['黑色', '白色', '深空灰', '暖色', '蓝色', '胡桃木纹', '玫瑰金'];
  const forms = ['圆润', '几何切面', '流线型', '极简风格', '方形'];
  const items = new Array(n);
  for (let i = 0; i < n; i += 1) {
    if (i % 10 === 9) {
      items[i] = { id: `a${i}`, type: 'image' };
      continue;
    }
    items[i] = {
      id: `a${i}`,
      type: 'image',
      glimraProfile: {
        analysisVersion: 2,
        category: products[i % products.length],
        objects: [products[(i + 3) % products.length]],
        form: { silhouette: [forms[i % forms.length]], geometry: [forms[(i + 2) % forms.length]], proportion: [] },
        cmf: { colors: [colours[i % colours.length]], materials: ['铝合金'], finishes: [] },
        style: ['极简'],
        aiTags: [
          { name: products[i % products.length], category: '产品类别', confidence: 0.9 },
          { name: colours[(i + 1) % colours.length], category: '色彩', confidence: 0.88 },
          { name: forms[(i + 1) % forms.length], category: '形态', confidence: 0.9 },
        ],
      },
    };
  }
  return items;
}

/** A pass reading every field the labels of one dimension are worked out from (nothing derived). */
function readEverything(items) {
  let n = 0;
  for (const item of items) {
    const p = item.glimraProfile;
    if (!p) continue;
    for (const t of p.aiTags ?? []) n += t.name.length + t.category.length + t.confidence;
    n += (p.category ?? '').length;
    for (const o of p.objects ?? []) n += o.length;
    for (const list of [p.form?.silhouette, p.form?.geometry, p.form?.proportion, p.style, p.cmf?.colors]) for (const v of list ?? []) n += v.length;
  }
  return n;
}

function groupingFigures(m) {
  const dimensions = ['product', 'form', 'color'];
  // The page has read profiles for its cards before it groups: warm the code on other records.
  for (const dimension of dimensions) m.classify(libraryItems(5000), dimension);
  const items = libraryItems(LIBRARY);
  collect();
  const t0 = performance.now();
  let touched = 0;
  for (const item of items) if (item.glimraProfile?.aiTags?.length) touched += 1;
  const floorMs = performance.now() - t0;
  const r0 = performance.now();
  readEverything(items);
  const readMs = performance.now() - r0;
  console.log(`grouping of ${LIBRARY} items (${touched} with profiles); floor (one pass reading each profile) ${floorMs.toFixed(1)} ms, goal ${GROUP_GOAL_MS} ms`);
  console.log(`  a pass reading every field the labels come from (nothing worked out): ${readMs.toFixed(1)} ms`);

  // Cold: nothing worked out before the first grouping (the labels of all three dimensions at once).
  const cold = libraryItems(LIBRARY);
  collect();
  const c0 = performance.now();
  m.classify(cold, 'product');
  const coldMs = performance.now() - c0;
  // The straightforward way, item by item, for one dimension.
  const plain = libraryItems(LIBRARY);
  collect();
  const p0 = performance.now();
  for (const item of plain) m.plainLabels(item, 'product');
  const plainMs = performance.now() - p0;
  console.log(`  unprimed first grouping ${coldMs.toFixed(1)} ms (all three dimensions worked out); straightforward labels of one dimension ${plainMs.toFixed(1)} ms`);

  // As the page does: each page of 200 rows has its labels worked out as it arrives.
  collect();
  let primeMs = 0;
  let slowest = 0;
  for (let s = 0; s < items.length; s += 200) {
    const a = performance.now();
    m.primeLabels(items.slice(s, s + 200));
    const ms = performance.now() - a;
    primeMs += ms;
    slowest = Math.max(slowest, ms);
  }
  console.log(`  labels worked out as pages of 200 arrive: ${primeMs.toFixed(1)} ms in all, ${(primeMs / (items.length / 200)).toFixed(2)} ms a page, slowest page ${slowest.toFixed(1)} ms`);
  for (const dimension of dimensions) {
    collect();
    const a = performance.now();
    const first = m.classify(items, dimension);
    const firstMs = performance.now() - a;
    const b = performance.now();
    m.classify(items, dimension);
    const againMs = performance.now() - b;
    const ok = Math.max(firstMs, againMs) <= GROUP_GOAL_MS;
    console.log(
      `  ${dimension.padEnd(7)} first ${firstMs.toFixed(1)} ms | again ${againMs.toFixed(1)} ms | floor ${floorMs.toFixed(1)} ms | goal ${GROUP_GOAL_MS} ms ${ok ? 'met' : 'MISSED'} | ${first.groups.length} groups, top ${first.groups
        .slice(0, 3)
        .map((g) => `${g.label} ${g.count}`)
        .join(', ')}`,
    );
  }
}

const m = await load();
await queueFigures(m);
groupingFigures(m);
