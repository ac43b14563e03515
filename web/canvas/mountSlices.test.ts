import { describe, expect, it } from 'vitest';

import { MOUNT_SLICE, nextSlice } from './mountSlices';
import type { CanvasNodeRecord } from './types';
import { drawnNodes } from './viewport';

function grid(count: number): CanvasNodeRecord[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `n${i}`,
    x: (i % 100) * 280 + 40,
    y: Math.floor(i / 100) * 220 + 40,
    width: 240,
    height: 180,
    item: { id: `i${i}`, type: 'image' },
  }));
}

const never = () => false;
const ids = (nodes: readonly CanvasNodeRecord[]) => nodes.map((n) => n.id);
const overlaps = (n: CanvasNodeRecord, v: { x: number; y: number; width: number; height: number }) =>
  n.x < v.x + v.width && v.x < n.x + n.width && n.y < v.y + v.height && v.y < n.y + n.height;

describe('mounting the drawn window in slices', () => {
  const nodes = grid(5000);

  it('mounts a few new nodes at once, in list order', () => {
    const view = { x: 9000, y: 4000, width: 800, height: 600 };
    const wanted = drawnNodes(nodes, view, false, new Set());
    const mounted = new Set(ids(wanted).slice(0, wanted.length - MOUNT_SLICE));
    const slice = nextSlice(wanted, mounted, view, never);
    expect(slice).toEqual({ nodes: wanted, pending: 0 });
  });

  it('after a zoom out, mounts the view first, nearest its centre, a slice a frame, until all are in', () => {
    const before = { x: 9000, y: 4000, width: 1280, height: 1000 };
    let mounted = new Set(ids(drawnNodes(nodes, before, false, new Set())));
    const scale = 0.32;
    const view = { x: 9000 - 1400, y: 4000 - 1100, width: 1280 / scale, height: 1000 / scale };
    const wanted = drawnNodes(nodes, view, false, new Set());
    const fresh = wanted.filter((n) => !mounted.has(n.id));
    expect(fresh.length).toBeGreaterThan(3 * MOUNT_SLICE);
    const firstNew: CanvasNodeRecord[] = [];
    let frames = 0;
    for (;;) {
      const slice = nextSlice(wanted, mounted, view, never);
      frames += 1;
      const added = slice.nodes.filter((n) => !mounted.has(n.id));
      expect(added.length).toBeLessThanOrEqual(MOUNT_SLICE);
      // Always a subsequence of the wanted list: drawing order is kept.
      const order = ids(wanted);
      expect(ids(slice.nodes)).toEqual(order.filter((id) => slice.nodes.some((n) => n.id === id)));
      if (frames === 1) firstNew.push(...added);
      mounted = new Set(ids(slice.nodes));
      if (slice.pending === 0) break;
      expect(frames).toBeLessThan(100);
    }
    expect([...mounted].sort()).toEqual(ids(wanted).sort());
    expect(frames).toBe(Math.ceil(fresh.length / MOUNT_SLICE));
    // The first slice is the middle of the view: every node of it lies in the view, none in the margin.
    for (const n of firstNew) expect(overlaps(n, view)).toBe(true);
    const cx = view.x + view.width / 2;
    const cy = view.y + view.height / 2;
    const far = (n: CanvasNodeRecord) => Math.hypot(n.x + n.width / 2 - cx, n.y + n.height / 2 - cy);
    const firstFar = Math.max(...firstNew.map(far));
    const rest = fresh.filter((n) => overlaps(n, view) && !firstNew.includes(n));
    for (const n of rest) expect(far(n)).toBeGreaterThanOrEqual(firstFar);
  });

  it('never holds back selected or pinned nodes', () => {
    const view = { x: 0, y: 0, width: 1280, height: 1000 };
    const selected = new Set(ids(nodes.slice(4000, 4200)));
    const wanted = drawnNodes(nodes, view, false, selected);
    const slice = nextSlice(wanted, new Set(), view, (id) => selected.has(id));
    const shown = new Set(ids(slice.nodes));
    for (const id of selected) expect(shown.has(id)).toBe(true);
    expect(slice.nodes.length).toBe(selected.size + MOUNT_SLICE);
    expect(slice.pending).toBe(wanted.length - selected.size - MOUNT_SLICE);
  });

  it('drops the nodes that left the window at once', () => {
    const a = { x: 0, y: 0, width: 1280, height: 1000 };
    const b = { x: 20000, y: 8000, width: 1280, height: 1000 };
    const mounted = new Set(ids(drawnNodes(nodes, a, false, new Set())));
    const wanted = drawnNodes(nodes, b, false, new Set());
    const slice = nextSlice(wanted, mounted, b, never);
    expect(slice.nodes.every((n) => !mounted.has(n.id))).toBe(true);
    expect(slice.nodes.length).toBe(Math.min(MOUNT_SLICE, wanted.length));
  });
});
