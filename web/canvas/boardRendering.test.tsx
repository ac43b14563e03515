// What a large board mounts: only the nodes near the view when the workbench opens, nothing new
// while a wheel zoom runs (one transform moves), and the nodes of the new view at its end (in
// slices of a bounded size when many come at once, the middle of the view first); and a marquee
// drawn by the move itself.
import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { CanvasArea } from './CanvasWorkbench';
import { CanvasModelContext } from './pageModel';
import { emptyCanvasApi } from './testing/testBoard';
import type { CanvasNodeRecord } from './types';
import { MOUNT_SLICE } from './mountSlices';
import { drawnNodes, ZOOM_END_MS } from './viewport';

const WIDTH = 800;
const HEIGHT = 600;

function bigBoard(): CanvasNodeRecord[] {
  return Array.from({ length: 5000 }, (_, i) => ({
    id: `n${i}`,
    x: (i % 100) * 280 + 40,
    y: Math.floor(i / 100) * 220 + 40,
    width: 240,
    height: 180,
    item: { id: `i${i}`, type: 'image', name: `n${i}.png`, path: `/p/${i % 50}.png`, thumbnail: `/p/${i % 50}.thumb.png`, createdAt: 1 },
  }));
}

let shell: FakeShell;
beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
beforeEach(() => {
  shell = installFakeShell({ label: 'main', fallback: () => null });
  // The surface has the size of a window; jsdom lays nothing out.
  const size = (value: number) => ({
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('canvas-surface') ? value : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', size(WIDTH));
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', size(HEIGHT));
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date', 'performance'] });
});
afterEach(() => {
  vi.useRealTimers();
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
  shell.uninstall();
});

async function mount(nodes: CanvasNodeRecord[]) {
  const api = { ...emptyCanvasApi(), listCanvasNodes: async () => nodes } as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: () => undefined });
  await model.start();
  // Every node element the page ever creates.
  let created = 0;
  const observer = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n instanceof HTMLElement && n.matches('[data-canvas-item-id]')) created += 1;
  });
  observer.observe(document.body, { childList: true, subtree: true });
  const frame = { canvasMode: true, beginRightButtonMove: () => undefined } as unknown as MobrelFrame;
  const view = render(
    <FrameContext.Provider value={frame}>
      <CanvasModelContext.Provider value={model}>
        <CanvasArea />
      </CanvasModelContext.Provider>
    </FrameContext.Provider>,
  );
  const surface = view.container.querySelector<HTMLElement>('[data-canvas-surface]')!;
  const content = view.container.querySelector<HTMLElement>('[data-canvas-content]')!;
  const mounted = () => [...content.querySelectorAll('[data-canvas-item-id]')].map((e) => e.getAttribute('data-canvas-item-id'));
  return { model, view, surface, content, mounted, created: () => created, stop: () => observer.disconnect() };
}

/** Scrolls the surface as a user's scroll does: the position, then its event. */
function scrollBoard(surface: HTMLElement, left: number, top: number) {
  surface.scrollLeft = left;
  surface.scrollTop = top;
  fireEvent.scroll(surface);
}

/** Runs the frames and timers of `ms` milliseconds, one frame at a time. */
async function frames(ms: number) {
  for (let t = 0; t < ms; t += 16) {
    await act(async () => {
      vi.advanceTimersByTime(16);
    });
  }
}

describe('a board of 5,000 nodes', () => {
  it('mounts only the nodes near the view when the workbench opens', async () => {
    const nodes = bigBoard();
    const board = await mount(nodes);
    await frames(100);
    const view = { x: 0, y: 0, width: WIDTH, height: HEIGHT };
    expect(board.mounted().sort()).toEqual(drawnNodes(nodes, view, false, new Set()).map((n) => n.id).sort());
    // Never the whole board, not even for the first frame.
    expect(board.created()).toBeLessThan(100);
    // Scrolling brings the rest as it comes into view.
    scrollBoard(board.surface, 9000, 4000);
    await frames(50);
    expect(board.mounted()).toContain('n1932'); // x 9000 + 40, y 4180 + 40
    expect(board.mounted().length).toBeLessThan(100);
    board.stop();
    board.view.unmount();
  });

  it('zooms with one transform and mounts the new view once, when the zoom ends', async () => {
    const nodes = bigBoard();
    const board = await mount(nodes);
    scrollBoard(board.surface, 9000, 4000);
    await frames(100);
    const before = board.mounted();
    const createdBefore = board.created();
    let changes = 0;
    const observer = new MutationObserver((records) => {
      if (records.some((r) => [...r.addedNodes, ...r.removedNodes].some((n) => n instanceof HTMLElement && n.matches('[data-canvas-item-id]')))) changes += 1;
    });
    observer.observe(board.content, { childList: true });

    // A user's wheel zooming out, several steps, well within one gesture.
    const transforms: string[] = [];
    for (let step = 0; step < 8; step++) {
      fireEvent.wheel(board.surface, { deltaY: 120, clientX: WIDTH / 2, clientY: HEIGHT / 2 });
      await frames(32);
      transforms.push(board.content.style.transform);
      expect(board.surface.getAttribute('data-canvas-zooming')).toBe('true');
      expect(board.content.style.willChange).toBe('transform');
    }
    await act(async () => undefined);
    expect(changes).toBe(0);
    expect(board.mounted()).toEqual(before);
    expect(board.created()).toBe(createdBefore);
    // Each step moved the one layer (a new translate and scale), nothing else.
    expect(new Set(transforms).size).toBe(8);
    for (const t of transforms) expect(t).toMatch(/^translate\(.+\) scale\(.+\)$/);
    expect(board.model.get().scale).toBe(1);

    await frames(ZOOM_END_MS + 200);
    const scale = board.model.get().scale;
    expect(scale).toBeCloseTo(Math.exp(-0.0008 * 120 * 8), 3);
    expect(board.surface.hasAttribute('data-canvas-zooming')).toBe(false);
    expect(board.content.style.willChange).toBe('');
    expect(board.content.style.transform).toBe(`scale(${scale})`);
    // The zoomed-out view holds more nodes: drawn in one redraw, then nothing more.
    const view = { x: board.surface.scrollLeft / scale, y: board.surface.scrollTop / scale, width: WIDTH / scale, height: HEIGHT / scale };
    expect(board.mounted().sort()).toEqual(drawnNodes(nodes, view, false, new Set()).map((n) => n.id).sort());
    expect(board.mounted().length).toBeGreaterThan(before.length);
    expect(changes).toBe(1);
    await frames(500);
    expect(changes).toBe(1);
    observer.disconnect();
    board.stop();
    board.view.unmount();
  });

  it('draws the marquee with the move itself, and selects on release what it overlaps', async () => {
    const board = await mount(bigBoard());
    await frames(100);
    scrollBoard(board.surface, 9000, 4000);
    await frames(50);
    const marquee = board.content.querySelector<HTMLElement>('[data-canvas-marquee]')!;
    const move = (clientX: number, clientY: number) =>
      act(() => void window.dispatchEvent(Object.assign(new Event('pointermove'), { clientX, clientY, pointerId: 1, buttons: 1 })));
    // A press between nodes (board 9260, 4200).
    act(() => void fireEvent.pointerDown(board.surface, { button: 0, clientX: 260, clientY: 200, pointerId: 1 }));
    move(263, 202);
    expect(marquee.style.display).toBe('none');
    // Drawn by the move that makes it 4 px wide, with no frame run in between (a rectangle left to
    // the frame loop trails the pointer by a frame).
    move(560, 420);
    expect([marquee.style.display, marquee.style.left, marquee.style.top, marquee.style.width, marquee.style.height]).toEqual(['block', '9260px', '4200px', '300px', '220px']);
    act(() => void window.dispatchEvent(Object.assign(new Event('pointerup'), { clientX: 560, clientY: 420, pointerId: 1 })));
    expect(marquee.style.display).toBe('none');
    // Columns at 280 k + 40 .. 280 k + 280, rows at 220 r + 40 .. 220 r + 220: one node overlaps.
    expect([...board.model.selectedIds]).toEqual(['n1933']);
    board.stop();
    board.view.unmount();
  });

  it('after a deep zoom out mounts the new view a bounded slice a frame, its middle first', async () => {
    const nodes = bigBoard();
    const board = await mount(nodes);
    scrollBoard(board.surface, 9000, 4000);
    await frames(100);
    const before = new Set(board.mounted());
    // Nodes added by each commit that mounted any.
    const slices: string[][] = [];
    const observer = new MutationObserver((records) => {
      const added = records.flatMap((r) => [...r.addedNodes]).filter((n): n is HTMLElement => n instanceof HTMLElement && n.matches('[data-canvas-item-id]'));
      if (added.length > 0) slices.push(added.map((n) => n.getAttribute('data-canvas-item-id')!));
    });
    observer.observe(board.content, { childList: true });
    for (let step = 0; step < 16; step++) {
      fireEvent.wheel(board.surface, { deltaY: 120, clientX: WIDTH / 2, clientY: HEIGHT / 2 });
      await frames(32);
    }
    expect(slices).toEqual([]);
    await frames(ZOOM_END_MS + 600);
    const scale = board.model.get().scale;
    const view = { x: board.surface.scrollLeft / scale, y: board.surface.scrollTop / scale, width: WIDTH / scale, height: HEIGHT / scale };
    const wanted = drawnNodes(nodes, view, false, new Set());
    expect(board.mounted().sort()).toEqual(wanted.map((n) => n.id).sort());
    const fresh = wanted.filter((n) => !before.has(n.id));
    expect(fresh.length).toBeGreaterThan(2 * MOUNT_SLICE);
    expect(slices.length).toBe(Math.ceil(fresh.length / MOUNT_SLICE));
    for (const slice of slices) expect(slice.length).toBeLessThanOrEqual(MOUNT_SLICE);
    // The first slice lies in the view itself; the margin's nodes come last.
    const byId = new Map(nodes.map((n) => [n.id, n]));
    const inView = (id: string) => {
      const n = byId.get(id)!;
      return n.x < view.x + view.width && view.x < n.x + n.width && n.y < view.y + view.height && view.y < n.y + n.height;
    };
    expect(slices[0].every(inView)).toBe(true);
    expect(slices.at(-1)!.some((id) => !inView(id))).toBe(true);
    const settled = slices.length;
    await frames(500);
    expect(slices.length).toBe(settled);
    observer.disconnect();
    board.stop();
    board.view.unmount();
  });
});
