// The library's masonry grid: absolutely placed cards, only those near the viewport rendered,
// and the requests for the next and previous pages as the user nears either end.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';

import {
  assignSlots,
  gridColumns,
  GRID_GAP,
  layoutMasonry,
  LOAD_THRESHOLD,
  MEDIA_CARD_EXTRA,
  renderedPlacements,
  WINDOWING_FROM,
  type MasonryLayout,
} from './gridLayout';
import { libraryTexts } from './strings';
import type { LibraryItem, MediaSize } from './types';

export interface MobrelAssetGridProps {
  items: readonly LibraryItem[];
  windowOffset: number;
  hasMore: boolean;
  isLoading: boolean;
  cardWidth: number;
  mediaHeight: number;
  resetKey: string;
  scrollContainer: HTMLElement | null;
  isResizing?: boolean;
  onLoadMore: () => void;
  onLoadPrevious: () => void;
  /**
   * The number of rows of the query. Given, the grid keeps room for the rows before and after the
   * held window, so the scroll bar spans them all, and a view that lands wholly outside the held
   * cards asks for the row it shows with `onJumpTo` (one page there, not every page between).
   */
  total?: number;
  onJumpTo?: (row: number) => void;
  onWheel?: (event: WheelEvent) => void;
  onVisibleItemsChange?: (items: LibraryItem[]) => void;
  renderItem: (item: LibraryItem, largeList: boolean, reportMediaSize: (size: MediaSize) => void) => ReactNode;
}

interface Metrics {
  width: number;
  scrollTop: number;
  viewportHeight: number;
  gridTop: number;
}

// A new grid starts at the width the last one measured, so its first layout is already right.
let lastMeasuredWidth = 0;

const EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';

function availableWidth(container: HTMLElement): number {
  const style = getComputedStyle(container);
  const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  return Math.max(1, container.clientWidth - padding);
}

function sameMetrics(a: Metrics, b: Metrics): boolean {
  return a.width === b.width && a.scrollTop === b.scrollTop && a.viewportHeight === b.viewportHeight && a.gridTop === b.gridTop;
}

function firstVisible(layout: MasonryLayout, top: number): { id: string; y: number } | null {
  let best: { id: string; y: number } | null = null;
  for (const p of layout.placements) {
    if (p.y + p.height < top) continue;
    if (!best || p.y < best.y) best = { id: p.item.id, y: p.y };
  }
  return best;
}

export function MobrelAssetGrid(props: MobrelAssetGridProps) {
  const { items, cardWidth, mediaHeight, resetKey, scrollContainer, windowOffset } = props;
  const gridRef = useRef<HTMLDivElement>(null);
  const sentinelRef = useRef<HTMLDivElement>(null);
  const propsRef = useRef(props);
  propsRef.current = props;

  const [metrics, setMetrics] = useState<Metrics>({
    width: lastMeasuredWidth || 1,
    scrollTop: 0,
    viewportHeight: 0,
    gridTop: 0,
  });
  const metricsRef = useRef(metrics);
  const measured = useRef(new Map<string, number>());
  const detected = useRef(new Map<string, MediaSize>());
  const reporters = useRef(new Map<string, (size: MediaSize) => void>());
  const [measureVersion, setMeasureVersion] = useState(0);
  const requested = useRef({ more: false, previous: false, jump: false });
  // Where the held cards start and end in the grid box, and the height of a row of cards.
  const span = useRef({ top: 0, bottom: 0, after: 0, rowHeight: 1, columns: 1 });

  const measure = useCallback(() => {
    const container = scrollContainer;
    const grid = gridRef.current;
    if (!container || !grid) return;
    const width = availableWidth(container);
    lastMeasuredWidth = width;
    const gridTop =
      grid.offsetParent === container || grid.offsetParent === null
        ? grid.offsetTop
        : grid.getBoundingClientRect().top - container.getBoundingClientRect().top + container.scrollTop;
    const next: Metrics = { width, scrollTop: container.scrollTop, viewportHeight: container.clientHeight, gridTop };
    if (sameMetrics(next, metricsRef.current)) return;
    metricsRef.current = next;
    setMetrics(next);
  }, [scrollContainer]);

  const checkLoad = useCallback(() => {
    const container = scrollContainer;
    const p = propsRef.current;
    if (!container) return;
    const { top, bottom, after, rowHeight, columns: perRow } = span.current;
    const viewTop = container.scrollTop - metricsRef.current.gridTop;
    const viewBottom = viewTop + container.clientHeight;
    const reserved = top > 0 || after > 0;
    if (reserved && p.onJumpTo && !requested.current.jump && (viewBottom < top || viewTop > bottom)) {
      // No held card in view: the rows around the middle of the view, estimated by row height.
      const middle = (viewTop + viewBottom) / 2;
      const row =
        middle < top
          ? (middle / rowHeight) * perRow
          : p.windowOffset + p.items.length + ((middle - bottom) / rowHeight) * perRow;
      requested.current.jump = true;
      p.onJumpTo(Math.max(0, Math.floor(row)));
      return;
    }
    if (p.isLoading) return;
    if (p.windowOffset > 0 && viewTop <= top + LOAD_THRESHOLD) {
      if (!requested.current.previous) {
        requested.current.previous = true;
        p.onLoadPrevious();
      }
      return;
    }
    const end = after > 0 ? bottom : container.scrollHeight - metricsRef.current.gridTop;
    const nearEnd = viewBottom >= end - LOAD_THRESHOLD;
    if (nearEnd && p.hasMore && !requested.current.more) {
      requested.current.more = true;
      p.onLoadMore();
    }
  }, [scrollContainer]);

  // A finished request may be asked again.
  useEffect(() => {
    if (!props.isLoading) requested.current = { more: false, previous: false, jump: false };
  }, [props.isLoading, items]);

  const { columns, columnWidth } = gridColumns(metrics.width, cardWidth);
  const layout = useMemo(
    () => layoutMasonry(items, { columns, columnWidth, mediaHeight, measured: measured.current, detected: detected.current }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- measureVersion stands for the contents of the two maps
    [items, columns, columnWidth, mediaHeight, measureVersion],
  );
  // Room for the rows outside the held window, at a row height fixed per query and card size so
  // that measured cards do not shift the whole box.
  const rowEstimate = useRef<{ key: string; height: number; fromCards: boolean } | null>(null);
  const estimateKey = `${resetKey}\n${columns}\n${columnWidth}\n${mediaHeight}`;
  if (rowEstimate.current?.key !== estimateKey || (!rowEstimate.current.fromCards && items.length > 0)) {
    const rows = Math.ceil(items.length / columns);
    const height = rows > 0 ? (layout.height + GRID_GAP) / rows : mediaHeight + MEDIA_CARD_EXTRA + GRID_GAP;
    rowEstimate.current = { key: estimateKey, height: Math.max(1, height), fromCards: rows > 0 };
  }
  const rowHeight = rowEstimate.current!.height;
  const total = props.total;
  const before = total === undefined ? 0 : (windowOffset / columns) * rowHeight;
  const after = total === undefined ? 0 : (Math.max(0, total - windowOffset - items.length) / columns) * rowHeight;
  span.current = { top: before, bottom: before + layout.height, after, rowHeight, columns };
  const placed = useMemo<MasonryLayout>(
    () =>
      before === 0
        ? layout
        : { placements: layout.placements.map((p) => ({ ...p, y: p.y + before })), height: layout.height + before },
    [layout, before],
  );
  const rendered = useMemo(
    () => renderedPlacements(placed, metrics.scrollTop, metrics.gridTop, metrics.viewportHeight),
    [placed, metrics.scrollTop, metrics.gridTop, metrics.viewportHeight],
  );
  const largeList = items.length >= WINDOWING_FROM || rendered.length > WINDOWING_FROM;
  // A windowed grid keeps its cells: each is keyed by a slot, and a card that leaves the band hands
  // its cell (and the nodes inside it) to one that comes in. Cells made anew on every scroll step
  // left some 35 MiB of the web process behind each pass through 3,200 cards. The cells stay in
  // slot order, so that a scroll step moves no node in the document either. A short list keys its
  // cards by id, in order.
  const heldSlots = useRef(new Map<string, number>());
  const cells = useMemo(() => {
    if (placed.placements.length < WINDOWING_FROM) {
      heldSlots.current = new Map();
      return rendered.map((p) => ({ key: p.item.id, placement: p }));
    }
    const { slots, held } = assignSlots(heldSlots.current, rendered);
    heldSlots.current = held;
    return rendered
      .map((p, i) => ({ key: `slot-${slots[i]!}`, slot: slots[i]!, placement: p }))
      .sort((a, b) => a.slot - b.slot);
  }, [rendered, placed.placements.length]);
  const animate = !largeList && !props.isResizing;

  // Scroll, resize and mount-time measuring.
  useEffect(() => {
    const container = scrollContainer;
    if (!container) return undefined;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
        checkLoad();
      });
    };
    container.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', measure);
    let ro: ResizeObserver | undefined;
    if (typeof ResizeObserver !== 'undefined') {
      ro = new ResizeObserver(() => measure());
      ro.observe(container);
      if (container.parentElement) ro.observe(container.parentElement);
      if (gridRef.current) ro.observe(gridRef.current);
    }
    measure();
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(measure);
    });
    const late = setTimeout(measure, 240);
    return () => {
      container.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', measure);
      ro?.disconnect();
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
      cancelAnimationFrame(frame);
      clearTimeout(late);
    };
  }, [scrollContainer, measure, checkLoad]);

  // Card heights as rendered.
  const cardObserver = useMemo(() => {
    if (typeof ResizeObserver === 'undefined') return null;
    return new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const element = entry.target as HTMLElement;
        const id = element.dataset.itemId;
        if (!id) continue;
        const box = entry.borderBoxSize?.[0];
        const height = Math.ceil(box ? box.blockSize : element.getBoundingClientRect().height);
        if (height <= 0) continue;
        const old = measured.current.get(id);
        if (old !== undefined && Math.abs(old - height) <= 1) continue;
        measured.current.set(id, height);
        changed = true;
      }
      if (changed) setMeasureVersion((v) => v + 1);
    });
  }, []);
  useEffect(() => () => cardObserver?.disconnect(), [cardObserver]);

  const reporterFor = useCallback((id: string) => {
    let report = reporters.current.get(id);
    if (!report) {
      report = (size: MediaSize) => {
        const old = detected.current.get(id);
        if (old && old.width === size.width && old.height === size.height) return;
        detected.current.set(id, size);
        setMeasureVersion((v) => v + 1);
      };
      reporters.current.set(id, report);
    }
    return report;
  }, []);

  // What the grid learnt about cards stays bounded: ids that left the held window are forgotten
  // once the maps hold twice as many as the window.
  useEffect(() => {
    const bound = items.length * 2 + 100;
    const maps: Map<string, unknown>[] = [measured.current, detected.current, reporters.current];
    if (maps.every((m) => m.size <= bound)) return;
    const held = new Set(items.map((i) => i.id));
    for (const map of maps) for (const id of [...map.keys()]) if (!held.has(id)) map.delete(id);
  }, [items]);

  const anchor = useRef<{ id: string; y: number } | null>(null);

  // A new query starts at the top with fresh measurements.
  const lastResetKey = useRef(resetKey);
  useLayoutEffect(() => {
    if (lastResetKey.current === resetKey) return;
    lastResetKey.current = resetKey;
    measured.current.clear();
    anchor.current = null;
    if (scrollContainer) scrollContainer.scrollTop = 0;
    setMeasureVersion((v) => v + 1);
    measure();
  }, [resetKey, scrollContainer, measure]);

  // Keeps the card the user looks at in place when cards above it come or go (paging moves the
  // window at its front, and measured heights settle above the viewport).
  const lastOffset = useRef(windowOffset);
  useLayoutEffect(() => {
    const container = scrollContainer;
    if (!container) return;
    const offsetMoved = lastOffset.current !== windowOffset;
    lastOffset.current = windowOffset;
    const previous = anchor.current;
    if (previous && (offsetMoved || container.scrollTop > 0)) {
      const now = placed.placements.find((p) => p.item.id === previous.id);
      if (now && Math.abs(now.y - previous.y) > 0.5) {
        container.scrollTop += now.y - previous.y;
        measure();
      }
    }
    anchor.current = firstVisible(placed, container.scrollTop - metricsRef.current.gridTop);
  }, [placed, windowOffset, scrollContainer, measure]);

  useEffect(() => {
    const container = scrollContainer;
    if (container) anchor.current = firstVisible(placed, container.scrollTop - metrics.gridTop);
  }, [metrics.scrollTop, metrics.gridTop, placed, scrollContainer]);

  // Short content: ask for more until it fills the viewport.
  useEffect(() => {
    const container = scrollContainer;
    if (!container || !props.hasMore || props.isLoading) return;
    if (container.scrollHeight <= container.clientHeight + LOAD_THRESHOLD && !requested.current.more) {
      requested.current.more = true;
      props.onLoadMore();
    }
  });

  // Still at the top of a window that does not start at the first row once a page has arrived (the
  // kept card did not move the view): ask for the previous page again, no scroll would ever come.
  useEffect(() => {
    const container = scrollContainer;
    if (!container || props.isLoading || props.windowOffset <= 0 || requested.current.previous) return;
    const { top } = span.current;
    const viewTop = container.scrollTop - metricsRef.current.gridTop;
    // With room kept above, a view wholly in that room is a jump's, not the previous page's.
    const nearTop = top > 0 ? viewTop <= top + LOAD_THRESHOLD && viewTop + container.clientHeight >= top : container.scrollTop <= LOAD_THRESHOLD;
    if (nearTop && container.scrollHeight > container.clientHeight + LOAD_THRESHOLD) {
      requested.current.previous = true;
      props.onLoadPrevious();
    }
  });

  // With room kept for unheld rows, a page that arrived (or a window that moved) may leave the view
  // outside the held cards or near their ends without any scroll: look again.
  const reservesRows = props.total !== undefined;
  useEffect(() => {
    if (reservesRows) checkLoad();
  }, [reservesRows, placed, props.isLoading, checkLoad]);

  // The sentinel after the cards.
  useEffect(() => {
    const sentinel = sentinelRef.current;
    if (!sentinel || !scrollContainer || typeof IntersectionObserver === 'undefined') return undefined;
    const io = new IntersectionObserver(
      (entries) => {
        const p = propsRef.current;
        if (!entries.some((e) => e.isIntersecting) || p.isLoading || !p.hasMore || requested.current.more) return;
        requested.current.more = true;
        p.onLoadMore();
      },
      { root: scrollContainer, rootMargin: `0px 0px ${LOAD_THRESHOLD}px 0px` },
    );
    io.observe(sentinel);
    return () => io.disconnect();
  }, [scrollContainer]);

  // Control + wheel resizes the cards instead of scrolling.
  useEffect(() => {
    const grid = gridRef.current;
    if (!grid) return undefined;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey) return;
      if (event.target instanceof Element && event.target.closest(EDITABLE)) return;
      event.preventDefault();
      propsRef.current.onWheel?.(event);
    };
    grid.addEventListener('wheel', onWheel, { passive: false });
    return () => grid.removeEventListener('wheel', onWheel);
  }, []);

  const renderedIds = rendered.map((p) => p.item.id).join('\n');
  useEffect(() => {
    propsRef.current.onVisibleItemsChange?.(rendered.map((p) => p.item));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the id list stands for the rendered set
  }, [renderedIds]);

  return (
    <>
      <div
        ref={gridRef}
        className="library-grid"
        data-library-grid=""
        data-large-list={largeList ? 'true' : 'false'}
        style={{ height: before + layout.height + after }}
      >
        {cells.map(({ key, placement: p }) => (
          <GridCell
            key={key}
            item={p.item}
            x={p.x}
            y={p.y}
            width={p.width}
            animate={animate}
            observer={cardObserver}
            largeList={largeList}
            reportMediaSize={reporterFor(p.item.id)}
            renderItem={props.renderItem}
          />
        ))}
      </div>
      <div ref={sentinelRef} className="library-grid__sentinel" aria-hidden="true" />
      {props.isLoading && <div className="library-grid__loading">{libraryTexts.loading}</div>}
    </>
  );
}

interface GridCellProps {
  item: LibraryItem;
  x: number;
  y: number;
  width: number;
  animate: boolean;
  observer: ResizeObserver | null;
  largeList: boolean;
  reportMediaSize: (size: MediaSize) => void;
  renderItem: MobrelAssetGridProps['renderItem'];
}

// A cell renders again only when its own card or place changed: a page arriving, a thumbnail
// batch or a scroll step leaves the other cards of the band alone.
const GridCell = memo(function GridCell({ item, x, y, width, animate, observer, largeList, reportMediaSize, renderItem }: GridCellProps) {
  const ref = useRef<HTMLDivElement>(null);
  // Observed again for each card the cell shows: the observer reports a new target's size, so a
  // card of the same height as the one before is measured too.
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element || !observer) return undefined;
    observer.observe(element);
    return () => observer.unobserve(element);
  }, [observer, item.id]);
  return (
    <div
      ref={ref}
      className="library-grid__cell"
      data-item-id={item.id}
      style={{
        width,
        transform: `translate(${x}px, ${y}px)`,
        transition: animate ? 'transform 180ms ease' : 'none',
      }}
    >
      {renderItem(item, largeList, reportMediaSize)}
    </div>
  );
});
