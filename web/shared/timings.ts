// Timings of the page's own work, for the page benchmarks: recorded only while a page script has
// put an array at `window.__canvasTimings`, so a normal session pays one property read per step.
export interface TimingEntry {
  name: string;
  start: number;
  duration: number;
}

type TimingHost = { __canvasTimings?: TimingEntry[] };

function sink(): TimingEntry[] | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as TimingHost).__canvasTimings;
}

/** Runs fn and, while timings are recorded, notes how long it took under name. */
export function timed<T>(name: string, fn: () => T): T {
  const out = sink();
  if (!out) return fn();
  const start = performance.now();
  try {
    return fn();
  } finally {
    out.push({ name, start, duration: performance.now() - start });
  }
}

/** Notes a span that began at start (a performance.now() reading), while timings are recorded. */
export function noteSpan(name: string, start: number): void {
  const out = sink();
  if (out) out.push({ name, start, duration: performance.now() - start });
}

export function recordingTimings(): boolean {
  return sink() !== undefined;
}
