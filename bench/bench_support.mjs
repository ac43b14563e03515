// What the page benchmarks share: frame-time figures, the board's own timings matched with the
// frames they ran in, the processor time of the session's processes, and the bounded run of a
// benchmark's main.
import { readdirSync, readFileSync } from 'node:fs';

import { groupProcesses } from '../tests/e2e/harness.mjs';

/** Frame count, median and 95th percentile of the positive frame times. */
export function frameStats(frames) {
  const sorted = [...frames].filter((f) => f > 0).sort((a, b) => a - b);
  if (sorted.length === 0) return { frames: 0, median: NaN, p95: NaN };
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { frames: sorted.length, median: at(0.5), p95: at(0.95) };
}

/** Runs main, giving up after limitMs; exits 0 when it finished, 1 on an error or the time-out. */
export function runBench(main, log, limitMs = 240_000) {
  const watchdog = setTimeout(() => {
    log(`gave up after ${Math.round(limitMs / 1000)} s`);
    process.exit(1);
  }, limitMs);
  main()
    .then(() => {
      clearTimeout(watchdog);
      process.exit(0);
    })
    .catch((e) => {
      log(`error: ${e.stack ?? e}`);
      process.exit(1);
    });
}

// Starts recording frame times; the page keeps them in window.__frames.
export const START_FRAMES = `
  window.__frames = [];
  let last = 0;
  const step = (t) => {
    if (last) window.__frames.push(t - last);
    last = t;
    if (window.__recording) requestAnimationFrame(step);
  };
  window.__recording = true;
  requestAnimationFrame(step);
  return true;`;
export const STOP_FRAMES = `window.__recording = false; return window.__frames;`;

/** Waits until the page draws `count` frames in a row, each within `gapMs` (its first frames after
 * start-up can take a second): a bench that watches frames starts from a settled page. Resolves
 * true once settled, false when it did not settle within limitMs. */
export function settleFrames(wd, { count = 30, gapMs = 50, limitMs = 20_000 } = {}) {
  return wd.execAsync(
    `const [count, gapMs, limitMs, done] = arguments;
     const start = performance.now();
     let last = start, run = 0;
     const tick = (t) => {
       run = t - last <= gapMs ? run + 1 : 0;
       last = t;
       if (run >= count) done(true);
       else if (t - start > limitMs) done(false);
       else requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);`,
    [count, gapMs, limitMs],
  );
}

// The board's own timings (web/shared/timings.ts records them while this array exists) and the
// time of each frame, so that a long frame can be matched with the work that ran in it.
export const START_TIMINGS = `
  window.__canvasTimings = [];
  window.__frameStamps = [];
  const stamp = (t) => { window.__frameStamps.push(t); if (window.__canvasTimings) requestAnimationFrame(stamp); };
  requestAnimationFrame(stamp);
  return true;`;
export const STOP_TIMINGS = `
  const out = { timings: window.__canvasTimings || [], stamps: window.__frameStamps || [] };
  delete window.__canvasTimings;
  return out;`;

/** Per name: count, total and longest; then the longest frames with the work that ran in them. */
export function timingReport(kind, { timings, stamps }) {
  const lines = [];
  const byName = new Map();
  for (const t of timings) {
    const e = byName.get(t.name) ?? { count: 0, total: 0, max: 0 };
    e.count += 1;
    e.total += t.duration;
    e.max = Math.max(e.max, t.duration);
    byName.set(t.name, e);
  }
  const span = stamps.length > 1 ? stamps[stamps.length - 1] - stamps[0] : 0;
  lines.push(`${kind}: ${stamps.length} frames over ${Math.round(span)} ms; page work by name (count, total ms, longest ms):`);
  for (const [name, e] of [...byName].sort((a, b) => b[1].total - a[1].total)) {
    lines.push(`  ${name.padEnd(18)} ${String(e.count).padStart(5)} ${e.total.toFixed(1).padStart(9)} ${e.max.toFixed(1).padStart(8)}`);
  }
  const frames = [];
  for (let i = 1; i < stamps.length; i++) frames.push({ from: stamps[i - 1], to: stamps[i], ms: stamps[i] - stamps[i - 1] });
  frames.sort((a, b) => b.ms - a.ms);
  for (const f of frames.slice(0, 8)) {
    const inside = timings.filter((t) => t.start < f.to && t.start + t.duration > f.from);
    const work = inside.map((t) => `${t.name} ${t.duration.toFixed(1)}`).join(', ');
    lines.push(`  frame ${f.ms.toFixed(1)} ms at ${Math.round(f.from - stamps[0])}: ${work || 'no recorded page work'}`);
  }
  return lines.join('\n');
}

/** Processor time (ms) the session's processes named `name` have used so far. */
function cpuMs(group, name) {
  let ticks = 0;
  for (const pid of groupProcesses(group, name)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // the process ended meanwhile
    }
  }
  return ticks * 10; // USER_HZ is 100 on Linux
}

/** The web process (its name is cut to 15 characters) and the application, in ms so far. */
export const cpuNow = (group) => ({ web: cpuMs(group, 'WebKitWebProces'), app: cpuMs(group, 'quillory'), at: Date.now() });
export const cpuPerSecond = (a, b) => {
  const s = (b.at - a.at) / 1000;
  return { web: (b.web - a.web) / s, app: (b.app - a.app) / s };
};

/** Processor time (ms) so far of each thread of the session's processes named after one of
 * `names`, keyed "process/thread" (threads of one name summed), and the time the threads stood
 * ready to run but waited for a processor (schedstat), under the same keys. */
export function threadCpuNow(group, names = ['WebKitWebProces', 'quillory']) {
  const out = new Map();
  const waits = new Map();
  for (const name of names) {
    for (const pid of groupProcesses(group, name)) {
      let tids = [];
      try {
        tids = readdirSync(`/proc/${pid}/task`);
      } catch {
        continue;
      }
      for (const tid of tids) {
        try {
          const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
          const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
          const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          const key = `${name}/${Number(tid) === pid ? 'main' : comm}`;
          out.set(key, (out.get(key) ?? 0) + (Number(fields[11]) + Number(fields[12])) * 10);
          const wait = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[1]) / 1e6;
          waits.set(key, (waits.get(key) ?? 0) + wait);
        } catch {
          // the thread ended meanwhile
        }
      }
    }
  }
  return { threads: out, waits, at: Date.now() };
}

/** Per thread, ms of processor time and of waiting for a processor per second between two
 * readings: [key, {cpu, wait}], busiest first. */
export function threadCpuPerSecond(a, b, min = 10) {
  const s = (b.at - a.at) / 1000;
  const rows = [];
  for (const [key, ms] of b.threads) {
    const cpu = (ms - (a.threads.get(key) ?? 0)) / s;
    const wait = ((b.waits.get(key) ?? 0) - (a.waits.get(key) ?? 0)) / s;
    if (cpu >= min) rows.push([key, { cpu, wait }]);
  }
  return rows.sort((x, y) => y[1].cpu - x[1].cpu);
}
