import { afterEach, describe, expect, it, vi } from 'vitest';

import { saveStateArgs } from './canvasApi';
import type { CanvasNodeRecord, CanvasState } from './types';

const items: CanvasNodeRecord[] = [
  { id: 'a', x: 1, y: 2, width: 3, height: 4, item: { id: 'i', type: 'image', name: '海报 "one"\n' } },
  { id: 'b', x: 0, y: 0, width: 10, height: 10, item: { id: 'j', type: 'text', content: '' }, inputs: ['a'] },
];

function state(list: CanvasNodeRecord[], left: number): CanvasState {
  return { items: list, size: { width: 3200, height: 2200 }, scale: 0.5, scroll: { left, top: 7 }, updatedAt: 1_760_000_000_000 + left };
}

afterEach(() => vi.restoreAllMocks());

describe('the saved state as JSON text', () => {
  it.each([
    ['two nodes', items],
    ['no nodes', []],
  ])('reads back as the state itself (%s)', (_name, list) => {
    const s = state(list, 40);
    expect(JSON.parse(saveStateArgs(s))).toEqual({ state: s });
  });

  it('writes a node list once, however often its view is saved', () => {
    const list = items.map((n) => ({ ...n }));
    const stringify = vi.spyOn(JSON, 'stringify');
    const texts = [40, 80, 120].map((left) => saveStateArgs(state(list, left)));
    expect(stringify.mock.calls.filter(([value]) => value === list)).toHaveLength(1);
    expect(texts.map((t) => JSON.parse(t).state.scroll.left)).toEqual([40, 80, 120]);
    // Another list (the nodes changed) is written anew.
    const next = [{ ...list[0], x: 99 }, list[1]];
    expect(JSON.parse(saveStateArgs(state(next, 40))).state.items[0].x).toBe(99);
    expect(stringify.mock.calls.filter(([value]) => value === next)).toHaveLength(1);
  });
});
