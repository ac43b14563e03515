import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import {
  estimateCardHeight,
  gridColumns,
  layoutMasonry,
  renderedPlacements,
  storedSize,
  wheelResize,
} from './gridLayout';
import { MobrelAssetGrid, type MobrelAssetGridProps } from './MobrelAssetGrid';
import type { LibraryItem } from './types';
import { scrollBox } from './testing/scrollBox';

describe('columns', () => {
  it.each([
    [1000, 320, 3, 322.67],
    [1000, 100, 8, 111],
    [200, 320, 1, 200],
    [0, 320, 1, 1],
  ])('%i pixels with cards of %i give %i columns of %f', (width, card, columns, columnWidth) => {
    const result = gridColumns(width, card);
    expect(result.columns).toBe(columns);
    expect(result.columnWidth).toBeCloseTo(columnWidth, 2);
  });
});

describe('card heights and placement', () => {
  it.each([
    [{ id: 'a', type: 'image', width: 1600, height: 900 }, 320 / (16 / 9) + 38],
    [{ id: 'a', type: 'video' }, 180 + 38],
    [{ id: 'a', type: 'text' }, 180 + 118],
    [{ id: 'a', type: 'image', width: 0, height: 900 }, 180 + 38],
  ])('%o is estimated at %f', (item, height) => {
    expect(estimateCardHeight(item as LibraryItem, 320, 180)).toBeCloseTo(height, 5);
  });

  it('puts each card into the shortest column, measured heights first', () => {
    const items: LibraryItem[] = ['a', 'b', 'c', 'd'].map((id) => ({ id, type: 'text' }));
    const layout = layoutMasonry(items, {
      columns: 2,
      columnWidth: 100,
      mediaHeight: 100,
      measured: new Map([['a', 500]]),
      detected: new Map(),
    });
    expect(layout.placements.map((p) => [p.item.id, p.x, p.y])).toEqual([
      ['a', 0, 0],
      ['b', 116, 0],
      ['c', 116, 234],
      ['d', 116, 468],
    ]);
    expect(layout.height).toBe(686);
    expect(layoutMasonry([], { columns: 2, columnWidth: 1, mediaHeight: 1, measured: new Map(), detected: new Map() }).height).toBe(0);
  });

  it('renders only the band around the viewport from 80 cards on', () => {
    const make = (n: number) => Array.from({ length: n }, (_, i): LibraryItem => ({ id: `${i}`, type: 'text' }));
    const input = { columns: 1, columnWidth: 100, mediaHeight: 82, measured: new Map(), detected: new Map() };
    expect(renderedPlacements(layoutMasonry(make(79), input), 5000, 0, 100)).toHaveLength(79);
    const band = renderedPlacements(layoutMasonry(make(200), input), 5000, 0, 100);
    // cards are 200 high with a gap of 16: the band 4100..6000 meets cards 19 to 27
    expect(band.map((p) => p.index)).toEqual([19, 20, 21, 22, 23, 24, 25, 26, 27]);
  });
});

describe('card sizes', () => {
  it.each([
    [320, 180, -100, 361, 203],
    [790, 180, -500, 800, 205],
    [320, 180, 5000, 282, 158],
    [100, 40, 1000, 100, 40],
  ])('%i x %i with a wheel step of %i becomes %i x %i', (width, height, delta, w, h) => {
    expect(wheelResize(width, height, delta)).toEqual({ cardWidth: w, mediaHeight: h });
  });

  it.each([
    [null, 320],
    ['0', 320],
    ['wide', 320],
    ['450', 450],
    ['2000', 800],
  ])('a stored width of %s reads as %i', (text, width) => {
    expect(storedSize(text, 320, [100, 800])).toBe(width);
  });
});

function renderGrid(box: HTMLElement, props: Partial<MobrelAssetGridProps> & { items: LibraryItem[] }) {
  const all: MobrelAssetGridProps = {
    windowOffset: 0,
    hasMore: false,
    isLoading: false,
    cardWidth: 320,
    mediaHeight: 180,
    resetKey: 'q',
    scrollContainer: box,
    onLoadMore: vi.fn(),
    onLoadPrevious: vi.fn(),
    renderItem: (item) => <div data-testid="card">{item.id}</div>,
    ...props,
  };
  const view = render(<MobrelAssetGrid {...all} />, { container: box });
  return { ...view, props: all, rerenderWith: (patch: Partial<MobrelAssetGridProps>) => view.rerender(<MobrelAssetGrid {...all} {...patch} />) };
}

const textItems = (n: number) => Array.from({ length: n }, (_, i): LibraryItem => ({ id: `t${i}`, type: 'text' }));
const shownIds = (box: HTMLElement) => [...box.querySelectorAll<HTMLElement>('[data-item-id]')].map((e) => e.dataset.itemId);

describe('MobrelAssetGrid', () => {
  it('lays out 3 columns in 1,000 pixels and renders the cards near the viewport', async () => {
    const box = scrollBox();
    const onVisibleItemsChange = vi.fn();
    renderGrid(box, { items: textItems(300), onVisibleItemsChange });
    // rows of 298 + 16: y = 0, 314, ... up to the band's end at 600 + 900
    await waitFor(() => expect(shownIds(box)).toHaveLength(15));
    const cell = box.querySelector<HTMLElement>('[data-item-id="t4"]')!;
    expect(cell.style.width).toBe(`${(1000 - 32) / 3}px`);
    expect(cell.style.transform).toBe(`translate(${(1000 - 32) / 3 + 16}px, 314px)`);
    expect(onVisibleItemsChange).toHaveBeenLastCalledWith(expect.arrayContaining([expect.objectContaining({ id: 't0' })]));
    expect(box.querySelector('[data-library-grid]')!.getAttribute('data-large-list')).toBe('true');

    box.scrollTop = 3000;
    fireEvent.scroll(box);
    await waitFor(() => expect(shownIds(box)).toContain('t40'));
    expect(shownIds(box)).not.toContain('t0');
    expect(shownIds(box)).toHaveLength(27);
  });

  it('after a jump to the end of 2,000 held rows renders only the band there, and a page arriving renders no card again', async () => {
    const box = scrollBox({ content: 300_000 });
    const items = textItems(2000);
    const renderItem = vi.fn((item: LibraryItem) => <div data-testid="card">{item.id}</div>);
    const view = renderGrid(box, { items, renderItem });
    await waitFor(() => expect(shownIds(box)).toContain('t0'));
    // 667 rows of 314 pixels
    box.scrollTop = 667 * 314 - 600;
    fireEvent.scroll(box);
    await waitFor(() => expect(shownIds(box)).toContain('t1999'));
    const band = shownIds(box);
    expect(band.length).toBeGreaterThan(3);
    expect(band.length).toBeLessThanOrEqual(30);
    expect(band).not.toContain('t0');

    renderItem.mockClear();
    const more = textItems(2200);
    view.rerenderWith({ items: [...items, ...more.slice(2000)], renderItem });
    await waitFor(() => expect(box.querySelector('[data-library-grid]')!.getAttribute('style')).toContain(`${734 * 314 - 16}px`));
    // Only cards that came into the band render; the ones in place stay as they were.
    const rendered = renderItem.mock.calls.map(([item]) => item.id);
    expect(rendered.filter((id) => band.includes(id))).toEqual([]);
    expect(rendered.length).toBeLessThanOrEqual(30);
  });

  it('renders every card of a short list and animates their moves', async () => {
    const box = scrollBox();
    renderGrid(box, { items: textItems(20) });
    await waitFor(() => expect(shownIds(box)).toHaveLength(20));
    expect(box.querySelector<HTMLElement>('[data-item-id]')!.style.transition).toContain('180ms');
  });

  it('asks for more while the content does not fill the viewport, once per request', async () => {
    const box = scrollBox({ content: 900 });
    const onLoadMore = vi.fn();
    const view = renderGrid(box, { items: textItems(3), hasMore: true, onLoadMore });
    await waitFor(() => expect(onLoadMore).toHaveBeenCalledTimes(1));
    view.rerenderWith({ isLoading: true, onLoadMore });
    view.rerenderWith({ isLoading: false, onLoadMore, hasMore: false });
    expect(onLoadMore).toHaveBeenCalledTimes(1);
  });

  it('asks for the previous page near the top when the window does not start at the first row', async () => {
    const box = scrollBox({ content: 20_000 });
    const onLoadPrevious = vi.fn();
    const onLoadMore = vi.fn();
    renderGrid(box, { items: textItems(100), windowOffset: 200, hasMore: true, onLoadPrevious, onLoadMore });
    box.scrollTop = 300;
    fireEvent.scroll(box);
    await waitFor(() => expect(onLoadPrevious).toHaveBeenCalledTimes(1));
    expect(onLoadMore).not.toHaveBeenCalled();
  });

  it('at the top of a window that does not start at the first row asks for the previous page without a scroll, once per request', async () => {
    const box = scrollBox({ content: 20_000 });
    const onLoadPrevious = vi.fn();
    const view = renderGrid(box, { items: textItems(100), windowOffset: 400, onLoadPrevious });
    await waitFor(() => expect(onLoadPrevious).toHaveBeenCalledTimes(1));
    view.rerenderWith({ isLoading: true, onLoadPrevious });
    expect(onLoadPrevious).toHaveBeenCalledTimes(1);
    // The page arrived and the view stayed at the top: the next one is asked for.
    view.rerenderWith({ isLoading: false, items: textItems(300), windowOffset: 200, onLoadPrevious });
    await waitFor(() => expect(onLoadPrevious).toHaveBeenCalledTimes(2));
    view.rerenderWith({ isLoading: false, items: textItems(300), windowOffset: 0, onLoadPrevious });
    expect(onLoadPrevious).toHaveBeenCalledTimes(2);
  });

  it('keeps the card in view in place when the window gains rows in front', async () => {
    const box = scrollBox({ content: 50_000 });
    const items = textItems(200).slice(100);
    const view = renderGrid(box, { items, windowOffset: 300 });
    box.scrollTop = 2000;
    fireEvent.scroll(box);
    await waitFor(() => expect(shownIds(box)).toContain('t120'));
    view.rerenderWith({ items: textItems(200), windowOffset: 200 });
    // The first card in view, t118, moves from row 6 to row 39 (rows of 314 pixels); the view follows it.
    await waitFor(() => expect(box.scrollTop).toBe(2000 + 33 * 314));
    const cell = box.querySelector<HTMLElement>('[data-item-id="t118"]')!;
    expect(cell.style.transform).toContain(`${39 * 314}px`);
  });

  it('keeps room for the rows of the whole list and asks for the end alone when the view jumps there', async () => {
    // 3 columns of text cards 298 high: rows of 314 pixels.
    const box = scrollBox({ content: 400_000 });
    const onJumpTo = vi.fn();
    const onLoadMore = vi.fn();
    const first = textItems(200);
    const view = renderGrid(box, { items: first, total: 3201, hasMore: true, onJumpTo, onLoadMore });
    const grid = box.querySelector<HTMLElement>('[data-library-grid]')!;
    const height = parseFloat(grid.style.height);
    // Within a row of the list's full height (the held window ends in a part row).
    expect(Math.abs(height - (3201 / 3) * 314)).toBeLessThan(314);
    box.scrollTop = height - 600;
    fireEvent.scroll(box);
    await waitFor(() => expect(onJumpTo).toHaveBeenCalledTimes(1));
    const row = onJumpTo.mock.calls[0]![0] as number;
    expect(row).toBeGreaterThan(3150);
    expect(row).toBeLessThanOrEqual(3201);
    expect(onLoadMore).not.toHaveBeenCalled();
    // While the page is on its way, more scrolling asks nothing again.
    view.rerenderWith({ items: first, total: 3201, hasMore: true, onJumpTo, onLoadMore, isLoading: true });
    box.scrollTop = height - 700;
    fireEvent.scroll(box);
    await new Promise((r) => requestAnimationFrame(r));
    expect(onJumpTo).toHaveBeenCalledTimes(1);

    // The last page lands where the view is: the last cards are rendered, and only a band of them.
    const last = Array.from({ length: 200 }, (_, i): LibraryItem => ({ id: `t${3001 + i}`, type: 'text' }));
    view.rerenderWith({ items: last, windowOffset: 3001, total: 3201, hasMore: false, onJumpTo, onLoadMore, isLoading: false });
    await waitFor(() => expect(shownIds(box)).toContain('t3200'));
    expect(shownIds(box).length).toBeLessThan(40);
    expect(onJumpTo).toHaveBeenCalledTimes(1);
    expect(Math.abs(parseFloat(grid.style.height) - height)).toBeLessThan(314);

    // Back to the top: the first rows are asked for, not the pages before the window one by one.
    const onLoadPrevious = vi.fn();
    view.rerenderWith({ items: last, windowOffset: 3001, total: 3201, onJumpTo, onLoadPrevious });
    box.scrollTop = 0;
    fireEvent.scroll(box);
    await waitFor(() => expect(onJumpTo).toHaveBeenCalledTimes(2));
    expect(onJumpTo.mock.calls[1]![0]).toBeLessThan(20);
    expect(onLoadPrevious).not.toHaveBeenCalled();
  });

  it('scrolls to the top on a new query', async () => {
    const box = scrollBox();
    const view = renderGrid(box, { items: textItems(10) });
    box.scrollTop = 400;
    view.rerenderWith({ resetKey: 'other' });
    await waitFor(() => expect(box.scrollTop).toBe(0));
  });

  it('turns Control + wheel into a resize instead of a scroll', async () => {
    const box = scrollBox();
    const onWheel = vi.fn();
    renderGrid(box, { items: textItems(3), onWheel, renderItem: (item) => <input aria-label={item.id} /> });
    const grid = box.querySelector('[data-library-grid]')!;
    const zoom = new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
    act(() => {
      grid.dispatchEvent(zoom);
    });
    expect(zoom.defaultPrevented).toBe(true);
    expect(onWheel).toHaveBeenCalledTimes(1);
    const plain = new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true });
    grid.dispatchEvent(plain);
    const overInput = new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
    box.querySelector('input')!.dispatchEvent(overInput);
    expect(onWheel).toHaveBeenCalledTimes(1);
    expect(plain.defaultPrevented || overInput.defaultPrevented).toBe(false);
  });
});
