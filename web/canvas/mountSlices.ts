// The drawn window reaches the page in slices: when a view change brings many nodes at once (the end
// of a zoom out, a jump, the first view of a large board), each frame mounts a bounded number of
// them, those in the view nearest its centre first, so that no single frame lays out and paints
// hundreds of new nodes.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';

import type { CanvasNodeRecord, ViewRect } from './types';

/** New nodes mounted per frame at most (selected and pinned nodes are never held back). */
export const MOUNT_SLICE = 48;

export interface MountSlice {
  /** What to mount now, in list order. */
  nodes: CanvasNodeRecord[];
  /** Wanted nodes still held back for the next frames. */
  pending: number;
}

function rank(n: CanvasNodeRecord, view: ViewRect | null): [number, number] {
  if (!view) return [0, 0];
  const inView = n.x < view.x + view.width && view.x < n.x + n.width && n.y < view.y + view.height && view.y < n.y + n.height;
  const dx = n.x + n.width / 2 - (view.x + view.width / 2);
  const dy = n.y + n.height / 2 - (view.y + view.height / 2);
  return [inView ? 0 : 1, dx * dx + dy * dy];
}

/**
 * The next slice of the wanted nodes: those already mounted stay, the ones `always` names join at
 * once, and of the other new ones at most `slice` (in the view first, then nearest its centre).
 */
export function nextSlice(
  wanted: readonly CanvasNodeRecord[],
  mounted: ReadonlySet<string>,
  view: ViewRect | null,
  always: (id: string) => boolean,
  slice = MOUNT_SLICE,
): MountSlice {
  const fresh: CanvasNodeRecord[] = [];
  for (const n of wanted) if (!mounted.has(n.id) && !always(n.id)) fresh.push(n);
  if (fresh.length <= slice) return { nodes: wanted as CanvasNodeRecord[], pending: 0 };
  const ranked = fresh.map((n) => ({ n, r: rank(n, view) }));
  ranked.sort((a, b) => a.r[0] - b.r[0] || a.r[1] - b.r[1]);
  const taken = new Set(ranked.slice(0, slice).map((e) => e.n.id));
  const nodes = wanted.filter((n) => mounted.has(n.id) || always(n.id) || taken.has(n.id));
  return { nodes, pending: fresh.length - slice };
}

/** The wanted nodes as mounted this frame; the rest follow one slice per animation frame. */
export function useMountSlices(wanted: readonly CanvasNodeRecord[], view: ViewRect | null, always: (id: string) => boolean): CanvasNodeRecord[] {
  // What the last commit mounted: each render slices from there, so a repeated render gives the same slice.
  const mounted = useRef<ReadonlySet<string>>(new Set());
  const [frame, setFrame] = useState(0);
  const slice = useMemo(
    () => nextSlice(wanted, mounted.current, view, always),
    // `frame` is the next frame's turn: the same wanted nodes, sliced from the newer mounted set.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [wanted, view, always, frame],
  );
  useLayoutEffect(() => {
    mounted.current = new Set(slice.nodes.map((n) => n.id));
  }, [slice]);
  useEffect(() => {
    if (slice.pending === 0) return;
    const id = requestAnimationFrame(() => setFrame((f) => f + 1));
    return () => cancelAnimationFrame(id);
  }, [slice]);
  return slice.nodes;
}
