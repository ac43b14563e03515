// Start-up of the application beside one bare WebKitGTK window (bench/bare_webview) showing the
// same built page over the same custom scheme: the time from the launch of the process to the
// main page's first contentful paint, and the proportional set size of every process each one
// runs (UI, web, network, ...), summed from /proc/*/smaps_rollup once it has settled. Then the
// application's memory again once each hidden window has been shown (and its page loaded).
//
//   node startup_bench.mjs /path/to/quillory /path/to/bare_webview /path/to/web/dist [runs]
import { readdirSync, readFileSync } from 'node:fs';
import { basename } from 'node:path';

import { Checks, launch, run, sleep, until } from '../tests/e2e/harness.mjs';

const app = process.argv[2];
const bare = process.argv[3];
const dist = process.argv[4];
const RUNS = Number(process.argv[5] ?? 3);
const TARGET_PAINT = 1.2;
const TARGET_PSS = 1.5;
// The memory has settled when its sum moved less than this over STEADY_MS.
const STEADY_SHARE = 0.01;
const STEADY_MS = 3000;
const SETTLE_LIMIT_MS = 30_000;
const checks = new Checks('startup-bench');

const CLOCK_TICKS = 100; // USER_HZ on Linux
const bootMs = () => Number(/^btime (\d+)/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

// The processes started for this HOME (the driver, the X server and node left out).
function ownProcesses(home) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (!env.includes(`HOME=${home}`)) continue;
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (comm === 'WebKitWebDriver' || comm.startsWith('Xvfb') || comm === 'node') continue;
      found.push({ pid, comm });
    } catch {
      // The process ended meanwhile, or is not ours to read.
    }
  }
  return found;
}

// PSS in KiB by command name, and the number of processes of each name.
function pssByProcess(home) {
  const pss = {};
  const count = {};
  for (const { pid, comm } of ownProcesses(home)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (!m) continue;
      pss[comm] = (pss[comm] ?? 0) + Number(m[1]);
      count[comm] = (count[comm] ?? 0) + 1;
    } catch {
      // see above
    }
  }
  return { pss, count };
}

const total = (pss) => Object.values(pss).reduce((a, b) => a + b, 0);

// The wall-clock time (ms since the epoch) the process named `name` started at.
function startedAt(home, name) {
  const own = ownProcesses(home).find((p) => p.comm === name.slice(0, 15));
  if (!own) return null;
  const stat = readFileSync(`/proc/${own.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootMs() + (Number(fields[19]) * 1000) / CLOCK_TICKS;
}

// Samples the memory until it stopped moving (every page loaded and its first work done), at
// most SETTLE_LIMIT_MS: the last sample.
async function settledPss(home) {
  const samples = [];
  const settleStart = Date.now();
  for (;;) {
    const now = Date.now();
    samples.push({ at: now, ...pssByProcess(home) });
    const old = samples.find((s) => now - s.at <= STEADY_MS);
    const span = now - old.at;
    const moved = Math.abs(total(samples.at(-1).pss) - total(old.pss)) / Math.max(1, total(old.pss));
    if ((span >= STEADY_MS - 600 && moved < STEADY_SHARE) || now - settleStart > SETTLE_LIMIT_MS) return samples.at(-1);
    await sleep(500);
  }
}

// The application's hidden windows, each shown once (its page loads) and hidden again.
const HIDDEN_WINDOWS = ['edge', 'snip', 'note_1', 'note_2'];

async function showEveryWindow(wd) {
  for (const label of HIDDEN_WINDOWS) {
    const shown = await wd.invoke('plugin:window|show', { label });
    if (!shown || !('ok' in shown)) throw new Error(`showing ${label}: ${JSON.stringify(shown)}`);
    const handle = await wd.pageOf(label, 60_000);
    const back = await wd.currentWindow();
    await wd.switchTo(handle);
    await until(`the page of ${label} to load`, () => wd.exec('return document.readyState === "complete" && document.getElementById("root")?.childElementCount > 0 || null;'), 60_000);
    await wd.switchTo(back);
    await wd.invoke('plugin:window|hide', { label });
  }
}

async function measure(binary, args, { everyWindow = false } = {}) {
  const session = await launch(binary, checks, { prefix: 'quillory-startup-bench-', args });
  const { wd, home } = session;
  try {
    const { paint, origin } = await until(
      'the first contentful paint',
      () =>
        wd.exec(`const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
                 return p ? { paint: performance.timeOrigin + p.startTime, origin: performance.timeOrigin } : null;`),
      60_000,
    );
    const launched = startedAt(home, basename(binary));
    if (launched === null) throw new Error(`no process ${basename(binary)} for ${home}`);
    const last = await settledPss(home);
    const result = { firstPaintMs: paint - launched, navigationMs: origin - launched, pss: last.pss, count: last.count };
    if (everyWindow) {
      await showEveryWindow(wd);
      const shown = await settledPss(home);
      result.everyWindow = { firstPaintMs: result.firstPaintMs, pss: shown.pss, count: shown.count };
    }
    return result;
  } finally {
    await session.stop();
  }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

async function main() {
  const results = { app: [], bare: [] };
  for (let r = 0; r < RUNS; r++) {
    results.app.push(await measure(app, [], { everyWindow: true }));
    results.bare.push(await measure(bare, [`--dist=${dist}`]));
  }
  const summary = (list) => {
    const names = [...new Set(list.flatMap((x) => Object.keys(x.pss)))].sort();
    const parts = names.map((n) => {
      const count = median(list.map((x) => x.count[n] ?? 0));
      return `${n}${count > 1 ? ` x${count}` : ''} ${mib(median(list.map((x) => x.pss[n] ?? 0)))}`;
    });
    return { paint: median(list.map((x) => x.firstPaintMs)), navigation: median(list.map((x) => x.navigationMs ?? 0)), total: median(list.map((x) => total(x.pss))), parts };
  };
  const a = summary(results.app);
  const all = summary(results.app.map((x) => x.everyWindow));
  const b = summary(results.bare);
  const paintRatio = a.paint / b.paint;
  const pssRatio = a.total / b.total;
  console.log(`start-up, median of ${RUNS} runs (first paint from the launch of the process; PSS of all its processes once settled)`);
  console.log(`${''.padEnd(30)} ${'first paint ms'.padStart(15)} ${'PSS MiB'.padStart(9)}`);
  console.log(`${'application (all windows)'.padEnd(30)} ${a.paint.toFixed(0).padStart(15)} ${mib(a.total).padStart(9)}`);
  console.log(`${'bare WebKitGTK window'.padEnd(30)} ${b.paint.toFixed(0).padStart(15)} ${mib(b.total).padStart(9)}`);
  console.log(`navigation start from launch: application ${a.navigation.toFixed(0)} ms, bare window ${b.navigation.toFixed(0)} ms; first paint from navigation start: application ${(a.paint - a.navigation).toFixed(0)} ms, bare window ${(b.paint - b.navigation).toFixed(0)} ms`);
  console.log(`${'ratio'.padEnd(30)} ${paintRatio.toFixed(2).padStart(14)}x ${pssRatio.toFixed(2).padStart(8)}x`);
  console.log(`${'target'.padEnd(30)} ${`<= ${TARGET_PAINT}`.padStart(14)}x ${`<= ${TARGET_PSS}`.padStart(8)}x`);
  console.log(`${'every window shown once'.padEnd(30)} ${''.padStart(15)} ${mib(all.total).padStart(9)}  (${(all.total / b.total).toFixed(2)}x the bare window)`);
  console.log(`application by process (MiB): ${a.parts.join(', ')}`);
  console.log(`every window shown once, by process (MiB): ${all.parts.join(', ')}`);
  console.log(`bare window by process (MiB): ${b.parts.join(', ')}`);
  checks.check('both measured', a.total > 0 && b.total > 0 && a.paint > 0 && b.paint > 0, JSON.stringify({ a, b }));
}

run({
  checks,
  totalMs: 900_000,
  tools: ['WebKitWebDriver', 'Xvfb'],
  binaries: [['application', app], ['bare window', bare]],
  main,
});
