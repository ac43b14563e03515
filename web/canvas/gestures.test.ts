import { describe, expect, it } from 'vitest';

import {
  autoscrollSpeed,
  expandWithGroups,
  marqueeSelection,
  pasteCopies,
  pressSelection,
  resizeGroup,
  resizeSingle,
} from './gestures';
import type { CanvasNodeRecord } from './types';

function node(id: string, x = 0, y = 0, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y, width: 100, height: 100, item: { id: `i-${id}`, type: 'image', createdAt: 1 }, ...extra };
}

describe('resize', () => {
  const start = { x: 500, y: 500, width: 400, height: 200 };
  it.each([
    ['se far right', 'se', 1000, 0, { x: 500, y: 500, width: 1200, height: 600 }],
    ['se far up and left', 'se', -5000, -5000, { x: 500, y: 500, width: 80, height: 40 }],
    ['se left only keeps the height candidate', 'se', -5000, 0, { x: 500, y: 500, width: 400, height: 200 }],
    ['nw keeps the south-east corner', 'nw', 100, 100, { x: 600, y: 550, width: 300, height: 150 }],
    ['sw by height', 'sw', 0, 100, { x: 300, y: 500, width: 600, height: 300 }],
  ] as const)('%s', (_label, corner, dx, dy, expected) => {
    expect(resizeSingle(start, corner, dx, dy)).toEqual(expected);
  });

  it('never leaves the board', () => {
    expect(resizeSingle({ x: 10, y: 10, width: 100, height: 100 }, 'nw', -500, -500)).toMatchObject({ x: 0, y: 0 });
  });

  it('scales a group around the opposite corner, with minimum sizes', () => {
    const boxes = new Map([
      ['a', { x: 0, y: 0, width: 100, height: 100 }],
      ['b', { x: 100, y: 100, width: 100, height: 100 }],
    ]);
    const bounds = { x: 0, y: 0, width: 200, height: 200 };
    const bigger = resizeGroup(bounds, boxes, 'se', 200, 0);
    expect(bigger.get('b')).toEqual({ x: 200, y: 200, width: 200, height: 200 });
    const smallest = resizeGroup(bounds, boxes, 'se', -1000, -1000);
    expect(smallest.get('a')).toEqual({ x: 0, y: 0, width: 60, height: 60 });
    expect(smallest.get('b')).toEqual({ x: 60, y: 60, width: 60, height: 60 });
  });
});

describe('selection', () => {
  const g = { id: 'g1', name: 'G' };
  const nodes = [node('a', 0, 0, { canvasGroup: g }), node('b', 200, 0, { canvasGroup: g }), node('c', 400, 0), node('d', 600, 0)];

  it('expands with groups and workflow modules', () => {
    const wf = [node('w1', 0, 0, { workflowGroup: { id: 'W' } }), node('w2', 0, 0, { workflowGroup: { id: 'W' } }), node('w3', 0, 0, { workflowGroup: { id: 'X', singleNodeEditing: true } })];
    expect(expandWithGroups(nodes, ['a']).sort()).toEqual(['a', 'b']);
    expect(expandWithGroups(wf, ['w1']).sort()).toEqual(['w1', 'w2']);
    expect(expandWithGroups(wf, ['w3'])).toEqual(['w3']);
  });

  it('follows modules and groups through each other until nothing joins, keeping unknown ids', () => {
    // m1 -> module M -> m2, whose group H brings h1, whose module N brings n1.
    const chain = [
      node('m1', 0, 0, { workflowGroup: { id: 'M' } }),
      node('n1', 0, 0, { workflowGroup: { id: 'N' } }),
      node('h1', 0, 0, { canvasGroup: { id: 'H', name: 'H' }, workflowGroup: { id: 'N' } }),
      node('m2', 0, 0, { workflowGroup: { id: 'M' }, canvasGroup: { id: 'H', name: 'H' } }),
      node('z', 0, 0),
    ];
    expect(expandWithGroups(chain, ['m1', 'gone'])).toEqual(['m1', 'gone', 'm2', 'h1', 'n1']);
    expect(expandWithGroups(chain, [])).toEqual([]);
  });

  it.each([
    ['a plain press selects the group', [], 'a', false, ['a', 'b']],
    ['a press inside the selection keeps it', ['a', 'b', 'c'], 'a', false, ['a', 'b', 'c']],
    ['shift on a selected group member removes the group', ['a', 'b', 'c'], 'b', true, ['c']],
    ['shift adds', ['c'], 'd', true, ['c', 'd']],
    ['a plain press elsewhere replaces', ['c'], 'd', false, ['d']],
  ])('%s', (_label, current, id, additive, expected) => {
    expect(pressSelection(nodes, current, id, additive)).toEqual(expected);
  });

  it.each([
    ['a 3 x 3 marquee clears', { x: 0, y: 0, width: 3, height: 3 }, false, []],
    ['with the modifier it keeps', { x: 0, y: 0, width: 3, height: 3 }, true, ['d']],
    ['hits strictly overlapping nodes, with groups', { x: 150, y: 50, width: 300, height: 10 }, false, ['b', 'c', 'a']],
    ['additive adds to the base', { x: 450, y: 0, width: 10, height: 10 }, true, ['d', 'c']],
    ['touching an edge is no hit', { x: 500, y: 0, width: 100, height: 10 }, false, []],
  ])('%s', (_label, rect, additive, expected) => {
    expect(marqueeSelection(nodes, rect, ['d'], additive, null)).toEqual(expected);
  });

  it('tests only nodes in the published view', () => {
    expect(marqueeSelection(nodes, { x: 0, y: 0, width: 800, height: 10 }, [], false, { x: 350, y: 0, width: 100, height: 100 })).toEqual(['c']);
  });
});

describe('autoscroll', () => {
  it('speeds up towards the edges, about 14.3 at most', () => {
    expect(autoscrollSpeed(0, 0, 800)).toBeCloseTo(-14.28, 2);
    expect(autoscrollSpeed(38, 0, 800)).toBeCloseTo(-14.28 / 4, 2);
    expect(autoscrollSpeed(400, 0, 800)).toBe(0);
    expect(autoscrollSpeed(800, 0, 800)).toBeCloseTo(14.28, 2);
  });
});

describe('paste', () => {
  const g = { id: 'g1', name: '编组' };
  const clip = [
    node('canvas_ai_x', 100, 100, { ai: { type: 'image-generator', status: 'error', error: 'bad' }, canvasGroup: g }),
    node('n2', 300, 100, { inputs: ['canvas_ai_x', 'missing'], canvasGroup: g }),
    node('n3', 500, 120),
  ];

  it('offsets by 54, 60 and 66 without a point', () => {
    const copies = pasteCopies(clip, 'c1', null, 1000);
    expect(copies.map((c) => [c.x, c.y])).toEqual([[154, 154], [360, 160], [566, 186]]);
    expect(copies.map((c) => c.item.createdAt)).toEqual([1000, 1001, 1002]);
  });

  it('moves the box origin to the point, at least 24', () => {
    const copies = pasteCopies(clip, 'c1', { x: 0, y: 1000 });
    expect(copies.map((c) => [c.x, c.y])).toEqual([[24, 1000], [200, 1000], [400, 1020]]);
  });

  it('gives new ids, new groups and remapped inputs, and resets AI state', () => {
    const copies = pasteCopies(clip, 'c1', null);
    const ids = new Set(copies.map((c) => c.id));
    expect(ids.size).toBe(3);
    expect(copies[0].id.startsWith('canvas_ai_c1_')).toBe(true);
    expect(copies[1].id.startsWith('canvas_node_c1_')).toBe(true);
    expect(copies[1].inputs).toEqual([copies[0].id]);
    expect(copies[0].canvasGroup?.id).toBe(copies[1].canvasGroup?.id);
    expect(copies[0].canvasGroup?.id).not.toBe('g1');
    expect(copies[0].canvasGroup?.name).toBe('编组');
    expect(copies[0].ai).toEqual({ type: 'image-generator', status: 'idle' });
    expect(copies[0].item.id).not.toBe(clip[0].item.id);
    // The clipboard itself is untouched.
    expect(clip[1].inputs).toEqual(['canvas_ai_x', 'missing']);
  });
});
