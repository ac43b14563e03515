import { describe, expect, it } from 'vitest';

import { layoutCanvasNodes, layoutInput, normalizeSource, snap, type LayoutNode } from './arrange';
import type { CanvasNodeRecord } from './types';

const at = (r: ReturnType<typeof layoutCanvasNodes>, id: string) => r.placements.get(id);

function n(id: string, width = 400, height = 300, extra: Partial<LayoutNode> = {}): LayoutNode {
  return { id, x: 0, y: 0, width, height, ...extra };
}

describe('layoutCanvasNodes', () => {
  it('places two unconnected images side by side in a masonry of two columns', () => {
    const r = layoutCanvasNodes([n('a'), n('b')], { startX: 104, startY: 104 });
    expect(at(r, 'a')).toEqual({ x: 104, y: 104 });
    expect(at(r, 'b')).toEqual({ x: 560, y: 104 });
    expect(r.bounds).toEqual({ x: 104, y: 104, width: 856, height: 300 });
  });

  it('lays an image into an agent node out as two layers 104 apart', () => {
    const r = layoutCanvasNodes([n('agent', 500, 400, { inputs: ['img'] }), n('img')], { startX: 104, startY: 104 });
    expect(at(r, 'img')).toEqual({ x: 104, y: 104 });
    expect(at(r, 'agent')).toEqual({ x: 104 + 400 + 104, y: 104 });
  });

  it('forms one block of references, generator and copy, centred vertically', () => {
    const nodes = [
      n('ref1', 300, 200),
      n('ref2', 300, 200),
      n('gen', 400, 600, { inputs: ['ref1', 'ref2'], layoutRole: 'generator' }),
      n('copy', 300, 300, { layoutRole: 'output', outputOf: 'gen' }),
    ];
    const r = layoutCanvasNodes(nodes, { startX: 100, startY: 100 });
    // References side by side (a grid of two has two columns), then the generator, then the copy.
    expect(at(r, 'ref1')).toEqual({ x: 104, y: snap(100 + 200) });
    expect(at(r, 'ref2')).toEqual({ x: snap(100 + 356), y: snap(100 + 200) });
    expect(at(r, 'gen')).toEqual({ x: snap(100 + 656 + 104), y: 104 });
    expect(at(r, 'copy')).toEqual({ x: snap(100 + 656 + 104 + 400 + 104), y: snap(100 + 150) });
  });

  it('packs ten loose images beside a generator into blocks of nine and one', () => {
    const nodes = [n('gen', 400, 400, { layoutRole: 'generator' }), ...Array.from({ length: 10 }, (_, i) => n(`img${i}`, 200, 200))];
    const r = layoutCanvasNodes(nodes, { startX: 100, startY: 100 });
    const xs = new Set(Array.from({ length: 9 }, (_, i) => at(r, `img${i}`)!.x));
    expect(xs.size).toBe(3); // a 3 x 3 block
    const last = at(r, 'img9')!;
    const block = Array.from({ length: 9 }, (_, i) => at(r, `img${i}`)!);
    expect(block.some((p) => p.x === last.x && p.y === last.y)).toBe(false);
    expect(r.placements.size).toBe(11);
  });

  it.each([
    [[n('a', 0, Number.NaN), n('b', -5, 10)], 2],
    [[n('c1', 100, 100, { inputs: ['c2'] }), n('c2', 100, 100, { inputs: ['c1'] })], 2],
    [[n('self', 100, 100, { inputs: ['self'] })], 1],
  ])('places every node, whatever its sizes and cycles (%#)', (nodes, count) => {
    const r = layoutCanvasNodes(nodes, { startX: 72, startY: 72 });
    expect(r.placements.size).toBe(count);
    for (const p of r.placements.values()) {
      expect(p.x % 8).toBe(0);
      expect(p.x).toBeGreaterThanOrEqual(24);
    }
  });

  it('wraps a layer taller than 1800 into columns', () => {
    const tall = Array.from({ length: 4 }, (_, i) => n(`t${i}`, 300, 800, { inputs: ['src'] }));
    const r = layoutCanvasNodes([n('src', 300, 300), ...tall], { startX: 104, startY: 104 });
    expect(new Set(tall.map((t) => at(r, t.id)!.x)).size).toBe(2);
  });
});

describe('layout roles', () => {
  const node = (id: string, extra: Partial<CanvasNodeRecord>): CanvasNodeRecord => ({ id, x: 0, y: 0, width: 100, height: 100, item: { id, type: 'image' }, ...extra });
  it('makes AI nodes generators and matching copies their outputs', () => {
    const input = layoutInput([
      node('copy', { y: 50, ai: { type: 'generated-image' }, item: { id: 'c', type: 'image', path: 'C:\\Out\\A.png' } }),
      node('gen', { y: 10, ai: { type: 'image-generator', outputs: [{ path: 'c:/out/a.png' }] } }),
      node('plain', { y: 30 }),
    ]);
    expect(input.map((i) => [i.id, i.layoutRole, i.outputOf])).toEqual([
      ['gen', 'generator', undefined],
      ['plain', undefined, undefined],
      ['copy', 'output', 'gen'],
    ]);
    expect(normalizeSource('  /a/B.png ')).toBe('/a/B.png');
  });
});
