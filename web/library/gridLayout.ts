// The masonry grid's arithmetic: columns, card heights, placement, the rendered band and sizing.
import type { LibraryItem, MediaSize } from './types';

export const GRID_GAP = 16;
export const LOAD_THRESHOLD = 640;
export const WINDOWING_FROM = 80;
export const OVERSCAN = 900;
export const MEDIA_CARD_EXTRA = 38;
export const OTHER_CARD_EXTRA = 118;

export const CARD_WIDTH_KEY = 'mobrel_card_width';
export const MEDIA_HEIGHT_KEY = 'mobrel_media_height';
export const DEFAULT_CARD_WIDTH = 320;
export const DEFAULT_MEDIA_HEIGHT = 180;
export const CARD_WIDTH_RANGE = [100, 800] as const;
export const MEDIA_HEIGHT_RANGE = [40, 600] as const;

export function clampNumber(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** A stored size setting: missing, 0 or not a number gives the default. */
export function storedSize(text: string | null, fallback: number, range: readonly [number, number]): number {
  const value = Number(text);
  if (text === null || !Number.isFinite(value) || value === 0) return fallback;
  return clampNumber(value, range[0], range[1]);
}

export function gridColumns(width: number, cardWidth: number): { columns: number; columnWidth: number } {
  const columns = Math.max(1, Math.floor((width + GRID_GAP) / (cardWidth + GRID_GAP)));
  const columnWidth = Math.max(1, (width - GRID_GAP * (columns - 1)) / columns);
  return { columns, columnWidth };
}

export function isMediaItem(item: LibraryItem): boolean {
  return item.type === 'image' || item.type === 'video';
}

/** The item's own size (rounded, both positive), else the size a card detected, else none. */
export function knownMediaSize(item: LibraryItem, detected?: MediaSize): MediaSize | undefined {
  const width = Math.round(Number(item.width));
  const height = Math.round(Number(item.height));
  if (width > 0 && height > 0) return { width, height };
  if (detected && detected.width > 0 && detected.height > 0) return detected;
  return undefined;
}

export function estimateCardHeight(
  item: LibraryItem,
  columnWidth: number,
  mediaHeight: number,
  detected?: MediaSize,
): number {
  if (!isMediaItem(item)) return mediaHeight + OTHER_CARD_EXTRA;
  const size = knownMediaSize(item, detected);
  if (size) return columnWidth / (size.width / size.height) + MEDIA_CARD_EXTRA;
  return mediaHeight + MEDIA_CARD_EXTRA;
}

export interface Placement {
  item: LibraryItem;
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MasonryInput {
  columns: number;
  columnWidth: number;
  mediaHeight: number;
  measured: ReadonlyMap<string, number>;
  detected: ReadonlyMap<string, MediaSize>;
}

export interface MasonryLayout {
  placements: Placement[];
  height: number;
}

/** Each item in list order into the shortest column (the first of equal ones). */
export function layoutMasonry(items: readonly LibraryItem[], input: MasonryInput): MasonryLayout {
  const tops = new Array<number>(input.columns).fill(0);
  const placements: Placement[] = [];
  items.forEach((item, index) => {
    let column = 0;
    for (let c = 1; c < tops.length; c++) if (tops[c]! < tops[column]!) column = c;
    const height =
      input.measured.get(item.id) ??
      estimateCardHeight(item, input.columnWidth, input.mediaHeight, input.detected.get(item.id));
    const y = tops[column]!;
    placements.push({ item, index, x: column * (input.columnWidth + GRID_GAP), y, width: input.columnWidth, height });
    tops[column] = y + height + GRID_GAP;
  });
  const tallest = Math.max(0, ...tops);
  return { placements, height: items.length === 0 ? 0 : tallest - GRID_GAP };
}

/** The cards to render: all below the windowing size, else those meeting the band around the viewport. */
export function renderedPlacements(
  layout: MasonryLayout,
  scrollTop: number,
  gridTop: number,
  viewportHeight: number,
): Placement[] {
  if (layout.placements.length < WINDOWING_FROM) return layout.placements;
  const top = scrollTop - gridTop - OVERSCAN;
  const bottom = scrollTop - gridTop + viewportHeight + OVERSCAN;
  return layout.placements.filter((p) => p.y + p.height >= top && p.y <= bottom);
}

/** Control + wheel: both sizes scaled by one factor within their ranges. */
export function wheelResize(cardWidth: number, mediaHeight: number, deltaY: number): { cardWidth: number; mediaHeight: number } {
  const factor = clampNumber(Math.exp(-0.0012 * deltaY), 0.88, 1.14);
  return {
    cardWidth: Math.round(clampNumber(cardWidth * factor, CARD_WIDTH_RANGE[0], CARD_WIDTH_RANGE[1])),
    mediaHeight: Math.round(clampNumber(mediaHeight * factor, MEDIA_HEIGHT_RANGE[0], MEDIA_HEIGHT_RANGE[1])),
  };
}

/**
 * The cell each rendered placement takes in a windowed grid: a card still rendered keeps the cell
 * it had, one coming into the band takes the lowest cell no one holds (those of cards that left).
 * The grid keys its cells by this number, so a scroll step rewrites the cells that left the band
 * instead of making new ones. Gives the cell of each placement, in order, and what to remember
 * for the next layout (ids to cells).
 */
export function assignSlots(
  previous: ReadonlyMap<string, number>,
  placements: readonly Placement[],
): { slots: number[]; held: Map<string, number> } {
  const held = new Map<string, number>();
  const taken = new Set<number>();
  const slots = new Array<number>(placements.length).fill(-1);
  placements.forEach((p, i) => {
    const slot = previous.get(p.item.id);
    if (slot === undefined || held.has(p.item.id)) return;
    held.set(p.item.id, slot);
    taken.add(slot);
    slots[i] = slot;
  });
  let free = 0;
  placements.forEach((p, i) => {
    if (slots[i] !== -1) return;
    while (taken.has(free)) free += 1;
    taken.add(free);
    slots[i] = free;
    if (!held.has(p.item.id)) held.set(p.item.id, free);
  });
  return { slots, held };
}
