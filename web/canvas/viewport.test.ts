import { describe, expect, it } from 'vitest';

import { boardSizeForNodes, normalizeCanvasState } from './nodes';
import type { CanvasNodeRecord } from './types';
import {
  clampScroll,
  clientToBoard,
  drawnNodes,
  farEdgeGrowth,
  fitBoxes,
  growthMargin,
  nearestNode,
  wantsPreview,
  wheelDelta,
  zoomedScale,
  zoomStep,
  type ZoomAnchor,
  type ZoomStepResult,
} from './viewport';

function node(id: string, x: number, y: number, width = 100, height = 100, item: Partial<CanvasNodeRecord['item']> = {}): CanvasNodeRecord {
  return { id, x, y, width, height, item: { id: `i-${id}`, type: 'image', thumbnail: '/t.jpg', path: '/p.png', ...item } };
}

const client = { width: 800, height: 600 };

describe('zoom', () => {
  it.each([
    [1, 120, 0.9085],
    [1, -120, 1.1008],
    [4, -120, 4],
  ])('a wheel step at scale %s with delta %s gives %s', (scale, delta, expected) => {
    expect(zoomedScale(scale, delta)).toBeCloseTo(expected, 4);
  });

  it('ignores a zoom out at the smallest scale', () => {
    expect(zoomStep(0.08, 120, { x: 10, y: 10 }, null, { left: 0, top: 0 }, client, { width: 3200, height: 2200 })).toBeNull();
  });

  it('keeps the board point under the pointer through several steps', () => {
    const p = { x: 300, y: 200 };
    const scroll = { left: 500, top: 400 };
    const before = { x: (scroll.left + p.x) / 1, y: (scroll.top + p.y) / 1 };
    let scale = 1;
    let anchor: ZoomAnchor | null = null;
    let size = { width: 3200, height: 2200 };
    for (const delta of [-120, -120, -60, 120]) {
      const step: ZoomStepResult = zoomStep(scale, delta, p, anchor, scroll, client, size)!;
      scale = step.scale;
      anchor = step.anchor;
      size = step.size;
    }
    expect(anchor!.x + p.x / scale).toBeCloseTo(before.x, 6);
    expect(anchor!.y + p.y / scale).toBeCloseTo(before.y, 6);
    // The board covers the zoomed view plus growth room.
    expect(size.width * scale).toBeGreaterThanOrEqual(anchor!.x * scale + client.width);
  });

  it.each([
    [100, 0, 100],
    [400, 0, 120],
    [3, 1, 120],
    [-1, 1, -40],
    [1, 2, 600],
    [Number.NaN, 0, 0],
  ])('normalises wheel delta %s (mode %s) to %s', (delta, mode, expected) => {
    expect(wheelDelta(delta, mode, 600)).toBe(Math.min(120, Math.max(-120, expected)));
  });
});

describe('board geometry', () => {
  it('maps client points to board points, never below 0', () => {
    const m = { left: 10, top: 20, scrollLeft: 100, scrollTop: 50, clientWidth: 800, clientHeight: 600 };
    expect(clientToBoard(110, 70, m, 2)).toEqual({ x: 100, y: 50 });
    expect(clientToBoard(-500, -500, { ...m, scrollLeft: 0, scrollTop: 0 }, 1)).toEqual({ x: 0, y: 0 });
  });

  it('clamps the scroll to the scaled board', () => {
    expect(clampScroll(5000, -3, 1, { width: 3200, height: 2200 }, client)).toEqual({ left: 2400, top: 0 });
    expect(clampScroll(10, 10, 0.1, { width: 3200, height: 2200 }, client)).toEqual({ left: 0, top: 0 });
  });

  it('grows the far edge within the margin (196 screen pixels at scale 0.5)', () => {
    expect(growthMargin(0.5)).toBeCloseTo(196);
    expect(growthMargin(0.1)).toBe(180);
    expect(growthMargin(4)).toBe(520);
    const size = { width: 3200, height: 2200 };
    // Board right end at 1600 screen pixels; the view ends at 1404 (196 away) -> grows.
    expect(farEdgeGrowth(size, { left: 604, top: 0 }, 0.5, client)).toEqual({ width: 4600, height: 2200 });
    expect(farEdgeGrowth(size, { left: 600, top: 0 }, 0.5, client)).toBeNull();
  });

  it.each([
    [[node('a', 3900, 0, 100, 100)], 5600, 2200],
    [[node('a', 1900, 0, 100, 100)], 3200, 2200],
    [[], 3200, 2200],
  ])('sizes a loaded board from its nodes', (nodes, width, height) => {
    expect(boardSizeForNodes(nodes)).toEqual({ width, height });
  });

  it('loads a stored size of 100 x 100 at scale 10 as 3200 x 2200 at scale 4', () => {
    const s = normalizeCanvasState({ size: { width: 100, height: 100 }, scale: 10, scroll: { left: -5, top: 'x' }, items: 'no' });
    expect(s.size).toEqual({ width: 3200, height: 2200 });
    expect(s.scale).toBe(4);
    expect(s.scroll).toEqual({ left: 0, top: 0 });
    expect(s.items).toEqual([]);
  });

  it('fits one 100 x 100 node in 856 x 656 at 1.4286', () => {
    const fit = fitBoxes([{ x: 500, y: 500, width: 100, height: 100 }], { width: 856, height: 656 })!;
    expect(fit.scale).toBeCloseTo(1.4286, 4);
    expect(fit.center).toEqual({ x: 550, y: 550 });
    expect(fitBoxes([], client)).toBeNull();
  });

  it('picks the nearest node to the view', () => {
    const view = { x: 0, y: 0, width: 100, height: 100 };
    expect(nearestNode([node('far', 900, 900), node('near', 300, 0), node('nearer', 150, 150)], view)?.id).toBe('nearer');
  });
});

describe('drawn window', () => {
  const nodes = [node('in', 100, 100), node('edge', 1000, 100), node('out', 3000, 100), node('sel', 5000, 5000)];
  const view = { x: 0, y: 0, width: 800, height: 600 };

  it('draws everything before a view is published', () => {
    expect(drawnNodes(nodes, null, false, new Set())).toHaveLength(4);
  });

  it('draws nodes near the view and the selected ones, in list order', () => {
    expect(drawnNodes(nodes, view, false, new Set(['sel'])).map((n) => n.id)).toEqual(['in', 'edge', 'sel']);
    // 800 + 480 misses a node at 1400, 800 + 680 covers it during a gesture.
    const during = [node('x', 1400, 100)];
    expect(drawnNodes(during, view, false, new Set())).toHaveLength(0);
    expect(drawnNodes(during, view, true, new Set())).toHaveLength(1);
  });

  it('draws 5,000 nodes as a small window', () => {
    const many = Array.from({ length: 5000 }, (_, i) => node(`n${i}`, (i % 100) * 300, Math.floor(i / 100) * 300, 240, 240));
    const drawn = drawnNodes(many, view, false, new Set());
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(60);
  });
});

describe('image previews', () => {
  it.each([
    ['at 1.2 a 500 x 300 local image', 1.2, {}, true],
    ['at 1.1', 1.1, {}, false],
    ['an http path', 1.2, { path: 'https://example.invalid/a.png' }, false],
    ['without a thumbnail', 1.2, { thumbnail: '' }, false],
    ['a text node', 1.2, { type: 'text' }, false],
  ])('%s asks for a preview: %s', (_label, scale, item, expected) => {
    expect(wantsPreview(node('a', 0, 0, 500, 300, item), scale, undefined, new Set())).toBe(expected);
  });

  it('never asks again after a failure or while shown larger', () => {
    const n = node('a', 0, 0, 500, 300);
    expect(wantsPreview(n, 2, undefined, new Set(['a:/p.png:1024']))).toBe(false);
    expect(wantsPreview(n, 2, 'original', new Set())).toBe(false);
  });
});
