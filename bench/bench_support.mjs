// What the page benchmarks share: frame-time figures and the bounded run of a benchmark's main.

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
