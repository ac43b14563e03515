// Start-up of the application beside a bare WebKitGTK window (MiniBrowser) showing the same page:
// time from launch to the main page's first contentful paint, and the proportional set size of
// every process each one runs (UI, web, network), after the pages have settled.
//
//   node startup_bench.mjs /path/to/quillory /path/to/web/dist [runs]
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, run, sleep, until } from '../tests/e2e/harness.mjs';

const app = process.argv[2];
const dist = process.argv[3];
const RUNS = Number(process.argv[4] ?? 3);
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SETTLE_MS = 5000;
const checks = new Checks('startup-bench');

// PSS in KiB of every process started for this HOME, by command name (the driver and the X
// server are left out).
function pssByProcess(home) {
  const out = {};
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (!env.includes(`HOME=${home}`)) continue;
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (comm === 'WebKitWebDriver' || comm.startsWith('Xvfb') || comm === 'node') continue;
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) out[comm] = (out[comm] ?? 0) + Number(m[1]);
    } catch {
      // The process ended meanwhile, or is not ours to read.
    }
  }
  return out;
}

async function measure(binary, url) {
  const launched = Date.now();
  const session = await launch(binary, checks, { prefix: 'quillory-startup-bench-' });
  const { wd, home } = session;
  try {
    if (url) await wd.request('POST', wd.s('/url'), { url });
    const paint = await until(
      'the first contentful paint',
      () =>
        wd.exec(`const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
                 return p ? performance.timeOrigin + p.startTime : null;`),
      60_000,
    );
    await sleep(SETTLE_MS);
    const pss = pssByProcess(home);
    return { firstPaintMs: paint - launched, pss };
  } finally {
    await session.stop();
  }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

async function main() {
  const results = { app: [], bare: [] };
  for (let r = 0; r < RUNS; r++) {
    results.app.push(await measure(app, null));
    results.bare.push(await measure(MINIBROWSER, `file://${join(dist, 'index.html')}`));
  }
  const summary = (list) => {
    const total = median(list.map((x) => Object.values(x.pss).reduce((a, b) => a + b, 0)));
    const names = [...new Set(list.flatMap((x) => Object.keys(x.pss)))].sort();
    const parts = names.map((n) => `${n} ${mib(median(list.map((x) => x.pss[n] ?? 0)))}`);
    return { paint: median(list.map((x) => x.firstPaintMs)), total, parts };
  };
  const a = summary(results.app);
  const b = summary(results.bare);
  console.log(`start-up, median of ${RUNS} runs (PSS after the pages settled ${SETTLE_MS / 1000} s)`);
  console.log(`${''.padEnd(30)} ${'first paint ms'.padStart(15)} ${'PSS MiB'.padStart(9)}`);
  console.log(`${'application (5 windows)'.padEnd(30)} ${a.paint.toFixed(0).padStart(15)} ${mib(a.total).padStart(9)}`);
  console.log(`${'bare WebKitGTK window'.padEnd(30)} ${b.paint.toFixed(0).padStart(15)} ${mib(b.total).padStart(9)}`);
  console.log(`${'ratio'.padEnd(30)} ${(a.paint / b.paint).toFixed(2).padStart(14)}x ${(a.total / b.total).toFixed(2).padStart(8)}x`);
  console.log(`application by process (MiB): ${a.parts.join(', ')}`);
  console.log(`bare window by process (MiB): ${b.parts.join(', ')}`);
  checks.check('both measured', a.total > 0 && b.total > 0, JSON.stringify({ a, b }));
}

run({ checks, totalMs: 600_000, tools: ['WebKitWebDriver', 'Xvfb'], binaries: [['application', app], ['MiniBrowser', MINIBROWSER]], main });
