import { describe, expect, it } from 'vitest';

import { canApplyCrop, cropRect, editingSize, HISTORY_LIMIT, MarkupHistory, markupNode, shapeBox } from './markupRules';

describe('editing size', () => {
  it.each([
    [4000, 3000, 2048, 1536],
    [3000, 4000, 1536, 2048],
    [800, 600, 800, 600],
    [2048, 10, 2048, 10],
  ])('%i x %i edits at %i x %i', (w, h, ew, eh) => {
    expect(editingSize(w, h)).toEqual({ width: ew, height: eh });
  });
});

describe('shapes', () => {
  it.each<['rectangle' | 'circle' | 'ellipse', number, number, number]>([
    ['rectangle', 26, 26, 26],
    ['ellipse', 26, 26, 16.12],
    ['circle', 4, 16, 16],
    ['rectangle', 4, 16, 16],
  ])('a tap with %s at size %i is %i x %f, centred', (tool, size, w, h) => {
    const box = shapeBox(tool, { x: 100, y: 100 }, { x: 101, y: 100.5 }, size);
    expect(box.width).toBeCloseTo(w, 6);
    expect(box.height).toBeCloseTo(h, 6);
    expect(box.x + box.width / 2).toBeCloseTo(100, 6);
    expect(box.y + box.height / 2).toBeCloseTo(100, 6);
  });
  it('a circle is a square towards the drag; rectangles span both points', () => {
    expect(shapeBox('circle', { x: 100, y: 100 }, { x: 40, y: 180 }, 26)).toEqual({ x: 40, y: 100, width: 60, height: 60 });
    expect(shapeBox('rectangle', { x: 100, y: 100 }, { x: 40, y: 180 }, 26)).toEqual({ x: 40, y: 100, width: 60, height: 80 });
  });
});

describe('crop', () => {
  it('needs 4 pixels a side, clamps to the image and rounds', () => {
    expect(cropRect({ x: 10, y: 10 }, { x: 13, y: 60 }, 200, 100)).toBeNull();
    expect(canApplyCrop(null)).toBe(false);
    expect(cropRect({ x: 150.4, y: -20 }, { x: 400, y: 50.6 }, 200, 100)).toEqual({ x: 150, y: 0, width: 50, height: 51 });
    expect(canApplyCrop({ x: 0, y: 0, width: 3, height: 50 })).toBe(false);
  });
});

describe('history', () => {
  it('keeps the last 24 states after 30 strokes and redoes what was undone', () => {
    const h = new MarkupHistory();
    h.reset('s0');
    for (let i = 1; i <= 30; i++) h.record(`s${i}`);
    expect(h.entries).toHaveLength(HISTORY_LIMIT);
    let undone = 0;
    while (h.undo()) undone += 1;
    expect(undone).toBe(23);
    expect(h.entries).toEqual(['s7']);
    expect(h.redoStep()).toBe('s8');
    h.record('new');
    expect(h.redo).toEqual([]);
    h.record('new');
    expect(h.entries).toEqual(['s7', 's8', 'new']);
  });
});

describe('saved node', () => {
  it('sits beside the source with the fitted size', () => {
    const edit = { targetId: 't', source: '/p/a.png', baseDataUrl: '', name: 'a', x: 100, y: 50, nodeWidth: 400, nodeHeight: 300, width: 2048, height: 1536 };
    const a = markupNode(edit, 'data:image/png;base64,AA', 'c1', 7);
    const b = markupNode(edit, 'data:image/png;base64,AA', 'c1', 7);
    expect(a.id).not.toBe(b.id);
    expect(a).toMatchObject({ x: 460, y: 78, width: 720, height: 540 });
    expect(a.item).toMatchObject({ type: 'image', name: 'a 标记.png', content: 'a 标记', sourceUrl: '/p/a.png', originalUrl: '/p/a.png', path: 'data:image/png;base64,AA' });
  });
});
