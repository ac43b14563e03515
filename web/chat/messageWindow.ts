// The geometry of the windowed message list: where each message sits (from the heights measured
// so far, an estimate for the rest) and which of them are near enough to the viewport to mount.

/** Height given to a message never measured: the mean of those measured, else this. */
export const DEFAULT_ESTIMATE = 96;

export class HeightCache {
  private readonly heights = new Map<string, number>();
  private sum = 0;

  get(id: string): number | undefined {
    return this.heights.get(id);
  }

  /** Records a measured height; true when it differs from the one known. */
  set(id: string, height: number): boolean {
    const before = this.heights.get(id);
    if (before === height) return false;
    this.sum += height - (before ?? 0);
    this.heights.set(id, height);
    return true;
  }

  get estimate(): number {
    return this.heights.size > 0 ? this.sum / this.heights.size : DEFAULT_ESTIMATE;
  }

  /** Forgets the heights of messages no longer listed (another conversation was opened). */
  keepOnly(ids: ReadonlySet<string>): void {
    for (const [id, h] of this.heights) {
      if (ids.has(id)) continue;
      this.sum -= h;
      this.heights.delete(id);
    }
  }
}

/** Offsets of the messages' tops from the first one's, with the total height as the last entry. */
export function messageOffsets(ids: readonly string[], cache: HeightCache): Float64Array {
  const offsets = new Float64Array(ids.length + 1);
  const estimate = cache.estimate;
  for (let i = 0; i < ids.length; i++) offsets[i + 1] = offsets[i] + (cache.get(ids[i]) ?? estimate);
  return offsets;
}

/** The index of the message that holds position y (0 above the first, the last one below it). */
export function indexAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export interface MessageRange {
  start: number;
  end: number;
}

/** The messages overlapping [top, bottom] (positions within the list of messages). */
export function rangeFor(offsets: Float64Array, top: number, bottom: number): MessageRange {
  const n = offsets.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  return { start: indexAt(offsets, Math.max(0, top)), end: Math.min(n, indexAt(offsets, Math.max(0, bottom)) + 1) };
}

export function contains(outer: MessageRange, inner: MessageRange): boolean {
  return outer.start <= inner.start && outer.end >= inner.end;
}

/**
 * What to mount on the way to `full` from what is mounted (`mounted`, null for nothing): all that
 * the viewport shows (`seen`), and beyond it at most `step` pixels more on each side per frame. A
 * jump (nothing mounted is in view) mounts what is in view alone, so no frame draws several
 * screens of new messages at once.
 */
export function growRange(full: MessageRange, seen: MessageRange, mounted: MessageRange | null, offsets: Float64Array, step: number): MessageRange {
  if (!mounted || mounted.end <= seen.start || mounted.start >= seen.end) return seen;
  const start = Math.max(full.start, Math.min(seen.start, indexAt(offsets, offsets[mounted.start] - step)));
  const end = Math.min(full.end, Math.max(seen.end, indexAt(offsets, offsets[mounted.end] + step) + 1));
  return { start, end };
}
