// @vitest-environment jsdom
// A node the user brings into view (the navigator, the generated list) keeps the view: a focus
// request still retrying from the board's opening must not scroll back to its own node.
import { afterEach, describe, expect, it, vi } from 'vitest';

import { SurfaceController } from './surface';
import { openTestBoard } from './testing/testBoard';
import type { CanvasNodeRecord } from './types';

const node = (id: string, x: number, y: number): CanvasNodeRecord => ({ id, x, y, width: 200, height: 100, item: { id, type: 'image', path: `/${id}.png` } });

afterEach(() => {
  vi.useRealTimers();
});

describe('centring a node', () => {
  it('cancels the retries of an earlier focus request', async () => {
    const { model } = await openTestBoard();
    model.addNodes([node('a', 3000, 200), node('b', 200, 1600)], { select: false });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    const controller = new SurfaceController(model, { publishView: () => undefined, closeMenus: () => undefined });
    const surface = document.createElement('div');
    Object.defineProperty(surface, 'clientWidth', { value: 800 });
    Object.defineProperty(surface, 'clientHeight', { value: 600 });
    controller.surface = surface;
    controller.spacer = document.createElement('div');
    controller.content = document.createElement('div');
    const scrolls: Array<[number, number]> = [];
    const setScroll = controller.setScroll.bind(controller);
    controller.setScroll = (left, top, remember) => {
      scrolls.push([Math.round(left), Math.round(top)]);
      setScroll(left, top, remember);
    };
    // Opening: "a" is asked for but not drawn yet, so the request keeps retrying.
    controller.focusNode('a');
    await vi.advanceTimersByTimeAsync(100);
    expect(scrolls.at(-1)).toEqual([3100 - 400, 0]);
    // The user centres "b" before the last retry (220 ms).
    controller.centerNode(model.nodes.find((n) => n.id === 'b')!, { select: true });
    await vi.advanceTimersByTimeAsync(400);
    expect(scrolls.at(-1)).toEqual([0, 1650 - 300]);
    expect(model.selectedIds).toEqual(['b']);
  });
});
