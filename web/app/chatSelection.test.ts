import { describe, expect, it } from 'vitest';

import { selectionAttachments } from '../chat/chatAttachments';
import type { CanvasNodeRecord } from '../canvas/types';
import { canvasNodeSelection, mobrelSelectionSource } from './chatSelection';

const node = (id: string, item: Record<string, unknown>): CanvasNodeRecord => ({ id, x: 0, y: 0, width: 10, height: 10, item: { id: `item-${id}`, name: id, createdAt: 1, ...item } as CanvasNodeRecord['item'] });

describe('the selection as chat attachments', () => {
  it('takes the selected image nodes in selection order: a local path, else the address; videos and texts are left out', () => {
    const nodes = [
      node('a', { type: 'image', path: '/lib/a.png', thumbnail: '/lib/a.t.jpg', sourceItemId: 'asset-a' }),
      node('b', { type: 'image', url: 'https://h/b.png' }),
      node('v', { type: 'video', path: '/lib/v.mp4' }),
      node('t', { type: 'text', content: 'hi' }),
      node('x', { type: 'image', path: '/lib/x.png' }),
    ];
    const got = selectionAttachments(canvasNodeSelection(nodes, ['b', 'v', 't', 'a']), 100);
    expect(got.map((a) => [a.id, a.path, a.thumbnailPath, a.mimeType, a.metadataJson])).toEqual([
      ['selection-b', 'https://h/b.png', undefined, 'image/jpeg', JSON.stringify({ nodeId: 'b', sourceItemId: 'item-b' })],
      ['selection-a', '/lib/a.png', '/lib/a.t.jpg', 'image/jpeg', JSON.stringify({ nodeId: 'a', sourceItemId: 'asset-a' })],
    ]);
  });

  it('at most six', () => {
    const nodes = Array.from({ length: 8 }, (_, i) => node(`n${i}`, { type: 'image', path: `/lib/${i}.png` }));
    expect(selectionAttachments(canvasNodeSelection(nodes, nodes.map((n) => n.id)))).toHaveLength(6);
  });

  it('the mobrel selection reads the same array until it changes, also before the library is there', () => {
    const source = mobrelSelectionSource();
    expect(source.get()).toBe(source.get());
    expect(source.get()).toEqual([]);
  });
});
