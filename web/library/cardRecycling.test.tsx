// The windowed grid hands the cells of cards that left the band to the cards coming in: the same
// nodes, rewritten, and nothing of the item a cell showed before.
import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { assignSlots, type Placement } from './gridLayout';
import { resetLazyImageObserverForTests } from './LazyImage';
import { LibraryAssetCard, type LibraryAssetCardProps } from './LibraryAssetCard';
import { MobrelAssetGrid, type MobrelAssetGridProps } from './MobrelAssetGrid';
import { cardTexts } from './strings';
import type { LibraryItem } from './types';
import { scrollBox as sharedScrollBox } from './testing/scrollBox';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
});
afterEach(() => {
  shell.uninstall();
  vi.unstubAllGlobals();
  resetLazyImageObserverForTests();
});

const at = (...ids: string[]): Placement[] =>
  ids.map((id, index) => ({ item: { id, type: 'text' }, index, x: 0, y: 0, width: 1, height: 1 }));

describe('slots', () => {
  it.each([
    ['a first band takes slots in order', [], ['a', 'b', 'c'], [0, 1, 2]],
    ['cards that stay keep theirs, newcomers take those that left', [['a', 0], ['b', 1], ['c', 2]], ['b', 'c', 'd'], [1, 2, 0]],
    ['a growing band adds slots after the held ones', [['a', 0], ['b', 1]], ['b', 'c', 'd'], [1, 0, 2]],
    ['a new query reuses every slot', [['a', 0], ['b', 1]], ['x', 'y'], [0, 1]],
    ['an id listed twice gets a slot of its own the second time', [['a', 0]], ['a', 'a', 'b'], [0, 1, 2]],
  ] as const)('%s', (_, previous, ids, slots) => {
    const result = assignSlots(new Map(previous.map(([id, slot]) => [id, slot])), at(...ids));
    expect(result.slots).toEqual(slots);
    expect(new Set(result.slots).size).toBe(result.slots.length);
    // Only what is rendered is remembered.
    expect([...result.held.keys()].sort()).toEqual([...new Set(ids)].sort());
  });
});

function scrollBox(options: Parameters<typeof sharedScrollBox>[0] = {}) {
  return sharedScrollBox({ content: 200_000, ...options });
}

const noop = () => undefined;

function cardProps(item: LibraryItem, patch: Partial<LibraryAssetCardProps>): LibraryAssetCardProps {
  return {
    item,
    cardWidth: 320,
    mediaHeight: 180,
    isResizing: false,
    onResizeStart: noop,
    onResize: noop,
    onResizeEnd: noop,
    onRemove: noop,
    onRemoveFromFolder: noop,
    onTogglePin: noop,
    onImageClick: noop,
    onVideoClick: noop,
    isSelectMode: false,
    isSelected: false,
    onToggleSelect: noop,
    onUpdateRemark: noop,
    onUpdateText: noop,
    onTextEditStart: noop,
    onTextEditEnd: noop,
    showToast: noop,
    onEnsureThumbnail: noop,
    onMediaDimensionsResolved: noop,
    ...patch,
  };
}

// Text cards of 298 pixels in 3 columns: rows of 314. At a scroll top of 3,000 the band holds rows
// 6 to 14, at 3,628 rows 8 to 16: the same number of cards, six of them new.
const texts = (n: number) =>
  Array.from({ length: n }, (_, i): LibraryItem => ({ id: `t${i}`, type: 'text', content: `${'the text of card '.repeat(6)}t${i}.` }));

function renderGrid(box: HTMLElement, renderItem: MobrelAssetGridProps['renderItem'], items = texts(300)) {
  const props: MobrelAssetGridProps = {
    items,
    windowOffset: 0,
    hasMore: false,
    isLoading: false,
    cardWidth: 320,
    mediaHeight: 180,
    resetKey: 'q',
    scrollContainer: box,
    onLoadMore: noop,
    onLoadPrevious: noop,
    renderItem,
  };
  return render(<MobrelAssetGrid {...props} />, { container: box });
}

async function scrollTo(box: HTMLElement, top: number, shows: string) {
  box.scrollTop = top;
  fireEvent.scroll(box);
  await waitFor(() => expect(box.querySelector(`[data-item-id="${shows}"]`)).not.toBeNull());
}

const cellIds = (box: HTMLElement) => [...box.querySelectorAll<HTMLElement>('.library-grid__cell')].map((c) => c.dataset.itemId);

describe('the windowed grid keeps its cells', () => {
  it('a scroll step rewrites the cells of the cards that left, in place, and makes no new node', async () => {
    const box = scrollBox();
    renderGrid(box, (item) => <div data-library-card={item.id}>{item.content}</div>);
    await scrollTo(box, 3000, 't18');
    const grid = box.querySelector('[data-library-grid]')!;
    const before = [...grid.children];
    const inner = before.map((cell) => cell.firstElementChild);
    expect(before).toHaveLength(27);
    await scrollTo(box, 3628, 't50');
    expect(cellIds(box)).not.toContain('t18');
    // The same cells in the same order (none moved in the document), the same card nodes inside.
    expect([...grid.children]).toEqual(before);
    expect([...grid.children].map((cell) => cell.firstElementChild)).toEqual(inner);
    // Each shows its own card.
    for (const cell of grid.querySelectorAll<HTMLElement>('.library-grid__cell')) {
      expect(cell.firstElementChild!.getAttribute('data-library-card')).toBe(cell.dataset.itemId);
    }
    // And back: the cards of the first place come back into cells that showed others.
    await scrollTo(box, 3000, 't18');
    expect([...grid.children]).toEqual(before);
  });

  it('keeps cards by id and in list order in a short list', async () => {
    const box = scrollBox({ content: 5000 });
    const view = renderGrid(box, (item) => <div>{item.id}</div>, texts(6));
    await waitFor(() => expect(cellIds(box)).toEqual(['t0', 't1', 't2', 't3', 't4', 't5']));
    const t3 = box.querySelector('[data-item-id="t3"]');
    const items = texts(7);
    view.rerender(
      <MobrelAssetGrid
        items={[items[6]!, ...items.slice(0, 6)]}
        windowOffset={0}
        hasMore={false}
        isLoading={false}
        cardWidth={320}
        mediaHeight={180}
        resetKey="q"
        scrollContainer={box}
        onLoadMore={noop}
        onLoadPrevious={noop}
        renderItem={(item) => <div>{item.id}</div>}
      />,
    );
    await waitFor(() => expect(cellIds(box)).toEqual(['t6', 't0', 't1', 't2', 't3', 't4', 't5']));
    expect(box.querySelector('[data-item-id="t3"]')).toBe(t3);
  });

  // What a card held of the item it showed, set up on card t18 (which leaves the band in the step).
  const SETUPS: [string, (card: HTMLElement) => void, { selectMode?: boolean; editsText?: boolean }][] = [
    ['its text editor', (card) => fireEvent.doubleClick(card.querySelector('.library-card__text')!), { editsText: true }],
    ['its unfolded text', (card) => fireEvent.click(card.querySelector('.library-card__more')!), {}],
    ['its toolbar under the pointer', (card) => fireEvent.mouseEnter(card), {}],
    [
      'its remark editor',
      (card) => {
        fireEvent.mouseEnter(card);
        fireEvent.click(card.querySelector(`button[aria-label="${cardTexts.addRemark}"]`)!);
      },
      {},
    ],
    ['its selection', () => undefined, { selectMode: true }],
  ];

  it.each(SETUPS)('a cell handed to another card shows nothing of %s', async (_, setUp, { selectMode = false, editsText = false }) => {
    const box = scrollBox();
    const onTextEditEnd = vi.fn();
    const selected = new Set(['t18']);
    renderGrid(box, (item) => (
      <LibraryAssetCard {...cardProps(item, { isSelectMode: selectMode, isSelected: selected.has(item.id), onTextEditEnd })} />
    ));
    await scrollTo(box, 3000, 't18');
    const cell = box.querySelector<HTMLElement>('[data-item-id="t18"]')!;
    const card = () => cell.querySelector<HTMLElement>('[data-library-card]')!;
    setUp(card());
    const held = card().outerHTML;
    // The reader scrolls with the pointer on the scroll bar.
    fireEvent.mouseOver(box);
    await scrollTo(box, 3628, 't50');

    expect(cell.isConnected).toBe(true);
    const now = cell.dataset.itemId!;
    expect(now).not.toBe('t18');
    expect(card().dataset.libraryCard).toBe(now);
    expect(card().textContent).toContain(`${now}.`);
    expect(card().textContent).not.toContain('t18.');
    expect(card().querySelector('textarea')).toBeNull();
    expect(card().querySelector('.library-card__toolbar')).toBeNull();
    expect(card().querySelector('.library-card__text--expanded')).toBeNull();
    expect(card().dataset.selected).toBe('false');
    expect(card().outerHTML).not.toBe(held);
    // An edit the card had open is ended for its item, so the item's undo entries are not held open.
    expect(onTextEditEnd.mock.calls).toEqual(editsText ? [['t18']] : []);
  });
});

/** An IntersectionObserver the test answers: `show(element, visible)` reports an entry. */
function fakeObserver() {
  const observed = new Map<Element, number>();
  let callback: IntersectionObserverCallback = () => undefined;
  class FakeIntersectionObserver {
    constructor(cb: IntersectionObserverCallback) {
      callback = cb;
    }
    observe(element: Element) {
      observed.set(element, (observed.get(element) ?? 0) + 1);
    }
    unobserve() {}
    disconnect() {}
  }
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver);
  return {
    observed,
    show: (target: Element, isIntersecting: boolean) =>
      act(() => callback([{ target, isIntersecting } as IntersectionObserverEntry], {} as IntersectionObserver)),
  };
}

describe('a card handed to another item', () => {
  it('keeps its toolbar when the pointer rests on it, for the new item', () => {
    const view = render(<LibraryAssetCard {...cardProps(texts(2)[0]!, {})} />);
    fireEvent.mouseEnter(view.container.querySelector('[data-library-card]')!);
    view.rerender(<LibraryAssetCard {...cardProps(texts(2)[1]!, {})} />);
    const card = view.container.querySelector<HTMLElement>('[data-library-card]')!;
    expect(card.dataset.libraryCard).toBe('t1');
    expect(card.querySelector('.library-card__toolbar')).not.toBeNull();
  });

  const image = (id: string): LibraryItem => ({ id, type: 'image', name: `${id}.jpg`, thumbnail: `/thumbs/${id}.jpg`, width: 40, height: 30 });

  it('an image drops the old source at once and shows the new one only when the observer finds it in view', () => {
    const io = fakeObserver();
    const onEnsureThumbnail = vi.fn();
    const view = render(<LibraryAssetCard {...cardProps(image('a'), { onEnsureThumbnail })} />);
    const img = view.container.querySelector('img')!;
    io.show(img, true);
    expect(img.getAttribute('src')).toContain('thumbs%2Fa.jpg');

    view.rerender(<LibraryAssetCard {...cardProps(image('b'), { onEnsureThumbnail })} />);
    // The same element, emptied, and observed anew (a new target is always reported once).
    expect(view.container.querySelector('img')).toBe(img);
    expect(img.hasAttribute('src')).toBe(false);
    expect(img.getAttribute('alt')).toBe('b.jpg');
    expect(io.observed.get(img)).toBe(2);
    io.show(img, true);
    expect(img.getAttribute('src')).toContain('thumbs%2Fb.jpg');
    expect(onEnsureThumbnail).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'b' }));
  });

  it('an image learns no size from a load the element made for the item before', () => {
    fakeObserver();
    const onMediaDimensionsResolved = vi.fn();
    const unsized = (id: string): LibraryItem => ({ id, type: 'image', name: `${id}.jpg`, thumbnail: `/thumbs/${id}.jpg` });
    const view = render(<LibraryAssetCard {...cardProps(unsized('a'), { onMediaDimensionsResolved })} />);
    const img = view.container.querySelector('img')!;
    view.rerender(<LibraryAssetCard {...cardProps(unsized('b'), { onMediaDimensionsResolved })} />);
    // A load event that comes while the element holds no source of the new item.
    Object.defineProperty(img, 'naturalWidth', { configurable: true, value: 640 });
    Object.defineProperty(img, 'naturalHeight', { configurable: true, value: 480 });
    fireEvent.load(img);
    expect(onMediaDimensionsResolved).not.toHaveBeenCalled();
  });
});
