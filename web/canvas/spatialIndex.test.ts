// The grid of the board's nodes: what it finds near a rectangle, and that it follows the model's
// moves, additions, removals, board growth and undo.
import { describe, expect, it } from 'vitest';

import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { marqueeSelection } from './gestures';
import { SpatialIndex } from './spatialIndex';
import { emptyCanvasApi } from './testing/testBoard';
import type { Box, CanvasNodeRecord } from './types';

function image(id: string, x: number, y: number, width = 240, height = 180): CanvasNodeRecord {
  return { id, x, y, width, height, item: { id: `i-${id}`, type: 'image', name: `${id}.png`, path: `/p/${id}.png` } };
}

/** 5,000 nodes in rows of 100, as a large board holds them. */
function bigBoard(): CanvasNodeRecord[] {
  return Array.from({ length: 5000 }, (_, i) => image(`n${i}`, (i % 100) * 280 + 40, Math.floor(i / 100) * 220 + 40));
}

const overlapping = (nodes: readonly CanvasNodeRecord[], r: Box) =>
  nodes.filter((n) => n.x < r.x + r.width && r.x < n.x + n.width && n.y < r.y + r.height && r.y < n.y + n.height).map((n) => n.id);

async function boardModel(nodes: CanvasNodeRecord[]): Promise<CanvasModel> {
  const api = { ...emptyCanvasApi(), listCanvasNodes: async () => nodes } as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: () => undefined });
  await model.start();
  model.setWorkbenchOpen(true);
  return model;
}

describe('SpatialIndex', () => {
  const nodes = bigBoard();
  const index = new SpatialIndex();
  index.rebuild(nodes);

  it.each<[string, Box]>([
    ['a marquee inside the view', { x: 9100, y: 4100, width: 300, height: 200 }],
    ['a rectangle in the gaps between nodes', { x: 285, y: 225, width: 30, height: 30 }],
    ['the board corner', { x: 0, y: 0, width: 50, height: 50 }],
    ['edges that only touch (no strict overlap)', { x: 280, y: 220, width: 40, height: 40 }],
    ['a wide view at a small zoom', { x: 2000, y: 1000, width: 9000, height: 6000 }],
    ['beyond the last node', { x: 40000, y: 20000, width: 500, height: 500 }],
  ])('finds exactly the nodes overlapping %s, in list order', (_name, rect) => {
    expect(index.query(rect).map((n) => n.id)).toEqual(overlapping(nodes, rect));
  });

  it('looks only at the nodes of the cells under the rectangle', () => {
    const hits = index.query({ x: 9100, y: 4100, width: 300, height: 200 });
    expect(hits.length).toBeGreaterThan(0);
    // A 512-pixel cell holds a few nodes of this board; 5,000 would mean a scan.
    expect(index.lastTested).toBeLessThan(40);
  });

  it('files a node that spans several cells once, and a node of no size in its cell', () => {
    const own = new SpatialIndex();
    const wide = image('wide', 100, 100, 3000, 50);
    const dot = image('dot', 700, 700, 0, 0);
    own.rebuild([wide, dot]);
    expect(own.query({ x: 0, y: 0, width: 4000, height: 4000 }).map((n) => n.id)).toEqual(['wide', 'dot']);
    expect(own.query({ x: 2900, y: 120, width: 10, height: 10 }).map((n) => n.id)).toEqual(['wide']);
    expect(own.query({ x: 690, y: 690, width: 20, height: 20 }).map((n) => n.id)).toEqual(['dot']);
    expect(own.size).toBe(2);
  });
});

describe('the model keeps the grid in step', () => {
  const around = (n: { x: number; y: number }): Box => ({ x: n.x + 10, y: n.y + 10, width: 20, height: 20 });
  const ids = (model: CanvasModel, r: Box) => model.spatial.query(r).map((n) => n.id);

  it('after a loaded canvas and a gesture that moves nodes', async () => {
    const model = await boardModel([image('a', 40, 40), image('b', 400, 40), image('c', 4000, 3000)]);
    expect(ids(model, around({ x: 40, y: 40 }))).toEqual(['a']);
    model.commitGesture(new Map([['a', { x: 5000, y: 5000 }]]));
    expect(ids(model, around({ x: 40, y: 40 }))).toEqual([]);
    expect(ids(model, around({ x: 5000, y: 5000 }))).toEqual(['a']);
    // A resize is a move of its far edges.
    model.commitGesture(new Map([['b', { x: 400, y: 40, width: 1000, height: 750 }]]));
    expect(ids(model, around({ x: 1300, y: 700 }))).toEqual(['b']);
    // An edit that keeps the box keeps the newest record.
    model.editNodes(['c'], (n) => ({ ...n, item: { ...n.item, name: 'renamed.png' } }));
    expect(model.spatial.query(around({ x: 4000, y: 3000 }))[0].item.name).toBe('renamed.png');
  });

  it('after additions, removals, board growth and undo', async () => {
    const model = await boardModel([image('a', 40, 40), image('b', 400, 40)]);
    model.addNodes([image('new', 2000, 2000)], { select: false });
    expect(ids(model, around({ x: 2000, y: 2000 }))).toEqual(['new']);
    model.pushUndo('remove');
    model.removeNodes(['b']);
    expect(ids(model, around({ x: 400, y: 40 }))).toEqual([]);
    expect(model.spatial.size).toBe(2);
    model.growBoardLeftTop(1400, 0);
    expect(ids(model, around({ x: 40, y: 40 }))).toEqual([]);
    expect(ids(model, around({ x: 1440, y: 40 }))).toEqual(['a']);
    // Undo plays the growth and the removal back.
    while (model.undoCanvas()) {
      // every step
    }
    expect(ids(model, around({ x: 400, y: 40 })).length + ids(model, around({ x: 1800, y: 40 })).length).toBe(1);
    expect(model.spatial.size).toBe(model.nodes.length);
    for (const n of model.nodes) expect(ids(model, around(n))).toContain(n.id);
  });

  it('after a reordered list (the whole list replaced)', async () => {
    const model = await boardModel([image('a', 40, 40), image('b', 400, 40)]);
    model.updateCanvasNodes((nodes) => [...nodes].reverse());
    expect(model.spatial.size).toBe(2);
    expect(ids(model, { x: 0, y: 0, width: 1000, height: 400 })).toEqual(['b', 'a']);
  });
});

describe('marqueeSelection with the grid', () => {
  const nodes = bigBoard();
  const index = new SpatialIndex();
  index.rebuild(nodes);

  it('selects what the plain rule selects, asking only for the marquee', () => {
    const rect = { x: 9100, y: 4100, width: 600, height: 400 };
    const asked: Box[] = [];
    const near = (r: Box) => {
      asked.push(r);
      return index.query(r);
    };
    const view = { x: 9000, y: 4000, width: 800, height: 600 };
    expect(marqueeSelection(nodes, rect, [], false, view, near)).toEqual(marqueeSelection(nodes, rect, [], false, view));
    expect(asked).toEqual([rect]);
  });

  it('keeps only the nodes that also overlap the published view', () => {
    const rect = { x: 9100, y: 4100, width: 600, height: 400 };
    const view = { x: 9000, y: 4000, width: 380, height: 600 };
    const picked = marqueeSelection(nodes, rect, [], false, view, (r) => index.query(r));
    expect(picked.length).toBeGreaterThan(0);
    for (const id of picked) {
      const n = nodes.find((m) => m.id === id)!;
      expect(n.x).toBeLessThan(view.x + view.width);
    }
    expect(picked).toEqual(marqueeSelection(nodes, rect, [], false, view));
  });

  it('adds to the base selection with the modifier, and a click keeps or clears it', () => {
    const rect = { x: 40, y: 40, width: 100, height: 100 };
    expect(marqueeSelection(nodes, rect, ['n99'], true, null, (r) => index.query(r))).toEqual(['n99', 'n0']);
    expect(marqueeSelection(nodes, { x: 40, y: 40, width: 3, height: 3 }, ['n99'], true, null, (r) => index.query(r))).toEqual(['n99']);
    expect(marqueeSelection(nodes, { x: 40, y: 40, width: 3, height: 3 }, ['n99'], false, null, (r) => index.query(r))).toEqual([]);
  });
});
