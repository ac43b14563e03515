// Board coordinates, zoom, growth and the window of drawn nodes: the pure maths of the viewport.
import { BOARD_STEP, clampNumber, clampScale, isImageNode, layoutBox } from './nodes';
import type { BoardSize, Box, CanvasNodeRecord, ScrollPosition, ViewRect } from './types';

export const ZOOM_FACTOR = 0.0008;
export const ZOOM_END_MS = 220;
export const WHEEL_STEP_LIMIT = 120;
export const WHEEL_PENDING_LIMIT = 240;
export const ZOOM_BUTTON_DELTA = 360;
export const DRAW_MARGIN = 480;
export const DRAW_MARGIN_GESTURE = 680;
export const VIEW_EPSILON = 2;
export const FIT_PADDING = 160;
export const FIT_MAX_SCALE = 1.6;
export const PREVIEW_SIZE = 1024;
export const PREVIEW_MIN_SCALE = 1.15;
export const PREVIEW_MIN_SCREEN_SIDE = 480;
export const QUALITY_MIN_SCALE = 0.65;
export const QUALITY_SLOTS = 3;
export const QUALITY_JOB_DELAY_MS = 90;

export interface SurfaceMetrics {
  left: number;
  top: number;
  scrollLeft: number;
  scrollTop: number;
  clientWidth: number;
  clientHeight: number;
}

export function clientToBoard(clientX: number, clientY: number, m: SurfaceMetrics, scale: number) {
  return {
    x: Math.max(0, (clientX - m.left + m.scrollLeft) / scale),
    y: Math.max(0, (clientY - m.top + m.scrollTop) / scale),
  };
}

export function visibleView(m: SurfaceMetrics, scale: number, side = 0): ViewRect {
  return {
    x: m.scrollLeft / scale,
    y: m.scrollTop / scale,
    width: Math.max(1, m.clientWidth - side) / scale,
    height: m.clientHeight / scale,
  };
}

export function viewChanged(a: ViewRect | null, b: ViewRect): boolean {
  if (!a) return true;
  return (
    Math.abs(a.x - b.x) >= VIEW_EPSILON ||
    Math.abs(a.y - b.y) >= VIEW_EPSILON ||
    Math.abs(a.width - b.width) >= VIEW_EPSILON ||
    Math.abs(a.height - b.height) >= VIEW_EPSILON
  );
}

export function clampScroll(left: number, top: number, scale: number, size: BoardSize, client: { width: number; height: number }): ScrollPosition {
  return {
    left: clampNumber(left, 0, Math.max(0, size.width * scale - client.width)),
    top: clampNumber(top, 0, Math.max(0, size.height * scale - client.height)),
  };
}

/** The board grown in steps of 1400 so that (x, y) lies 0.45 steps inside it. */
export function boardCovering(size: BoardSize, x: number, y: number, reach = 0.45): BoardSize {
  const width = Math.max(size.width, Math.ceil((x + BOARD_STEP * reach) / BOARD_STEP) * BOARD_STEP);
  const height = Math.max(size.height, Math.ceil((y + BOARD_STEP * reach) / BOARD_STEP) * BOARD_STEP);
  return width === size.width && height === size.height ? size : { width, height };
}

/** A wheel event's delta in pixels: lines x 40, pages x the surface height, clamped to 120. */
export function wheelDelta(deltaY: number, deltaMode: number, surfaceHeight: number): number {
  let d = deltaY;
  if (deltaMode === 1) d *= 40;
  else if (deltaMode === 2) d *= Math.max(160, surfaceHeight || 800);
  if (!Number.isFinite(d)) return 0;
  return clampNumber(d, -WHEEL_STEP_LIMIT, WHEEL_STEP_LIMIT);
}

export function zoomedScale(scale: number, delta: number): number {
  return clampScale(scale * Math.exp(-ZOOM_FACTOR * delta));
}

export interface ZoomAnchor {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ZoomStepResult {
  scale: number;
  anchor: ZoomAnchor;
  /** The board size the zoomed view needs (never smaller than the given one). */
  size: BoardSize;
}

/**
 * One zoom step around the pointer p (surface coordinates): the board point under p stays under
 * it. `anchor` is the running zoom's view, or null to start from the scroll position.
 */
export function zoomStep(
  scale: number,
  delta: number,
  p: { x: number; y: number },
  anchor: ZoomAnchor | null,
  scroll: ScrollPosition,
  client: { width: number; height: number },
  size: BoardSize,
): ZoomStepResult | null {
  const next = zoomedScale(scale, delta);
  if (Math.abs(next - scale) < 0.001) return null;
  const px = clampNumber(p.x, 0, client.width);
  const py = clampNumber(p.y, 0, client.height);
  const originX = anchor ? anchor.x : scroll.left / scale;
  const originY = anchor ? anchor.y : scroll.top / scale;
  const pointX = originX + px / scale;
  const pointY = originY + py / scale;
  const left = Math.max(0, pointX * next - px);
  const top = Math.max(0, pointY * next - py);
  const needW = (left + client.width) / next + BOARD_STEP * 0.4;
  const needH = (top + client.height) / next + BOARD_STEP * 0.4;
  const grown = {
    width: Math.max(size.width, Math.ceil(needW / BOARD_STEP) * BOARD_STEP),
    height: Math.max(size.height, Math.ceil(needH / BOARD_STEP) * BOARD_STEP),
  };
  return {
    scale: next,
    anchor: { x: left / next, y: top / next, width: client.width / next, height: client.height / next },
    size: grown.width === size.width && grown.height === size.height ? size : grown,
  };
}

/** The far-edge growth margin in screen pixels. */
export function growthMargin(scale: number): number {
  return clampNumber(BOARD_STEP * scale * 0.28, 180, 520);
}

/** The board after scrolling near its right or bottom end (null: no growth). */
export function farEdgeGrowth(size: BoardSize, scroll: ScrollPosition, scale: number, client: { width: number; height: number }): BoardSize | null {
  const margin = growthMargin(scale);
  const right = size.width * scale - (scroll.left + client.width);
  const bottom = size.height * scale - (scroll.top + client.height);
  const width = right <= margin ? size.width + BOARD_STEP : size.width;
  const height = bottom <= margin ? size.height + BOARD_STEP : size.height;
  return width === size.width && height === size.height ? null : { width, height };
}

export function boundsOf(boxes: readonly Box[]): Box | null {
  if (boxes.length === 0) return null;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const b of boxes) {
    minX = Math.min(minX, b.x);
    minY = Math.min(minY, b.y);
    maxX = Math.max(maxX, b.x + b.width);
    maxY = Math.max(maxY, b.y + b.height);
  }
  return { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
}

export interface FitResult {
  scale: number;
  /** The padded box, in board pixels. */
  box: Box;
  center: { x: number; y: number };
}

export function fitBoxes(boxes: readonly Box[], client: { width: number; height: number }): FitResult | null {
  const b = boundsOf(boxes);
  if (!b) return null;
  const box = { x: b.x - FIT_PADDING, y: b.y - FIT_PADDING, width: b.width + 2 * FIT_PADDING, height: b.height + 2 * FIT_PADDING };
  const scale = clampNumber(
    Math.min((client.width - 56) / (b.width + 2 * FIT_PADDING), (client.height - 56) / (b.height + 2 * FIT_PADDING)),
    0.08,
    FIT_MAX_SCALE,
  );
  return { scale, box, center: { x: b.x + b.width / 2, y: b.y + b.height / 2 } };
}

export function intersects(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export function grow(rect: Box, margin: number): Box {
  return { x: rect.x - margin, y: rect.y - margin, width: rect.width + 2 * margin, height: rect.height + 2 * margin };
}

/**
 * The nodes to mount: those near the view, the pinned ones and the selected ones, in list order.
 * Without a published view everything is drawn.
 */
export function drawnNodes(
  nodes: readonly CanvasNodeRecord[],
  view: ViewRect | null,
  gesture: boolean,
  selected: ReadonlySet<string>,
  pinned: ReadonlySet<string> = new Set(),
): CanvasNodeRecord[] {
  if (!view) return nodes as CanvasNodeRecord[];
  const rect = grow(view, gesture ? DRAW_MARGIN_GESTURE : DRAW_MARGIN);
  const rx2 = rect.x + rect.width;
  const ry2 = rect.y + rect.height;
  const out: CanvasNodeRecord[] = [];
  for (const n of nodes) {
    const inside = n.x < rx2 && rect.x < n.x + n.width && n.y < ry2 && rect.y < n.y + n.height;
    if (inside || selected.has(n.id) || pinned.has(n.id)) out.push(n);
  }
  return out;
}

/** The node nearest to the view: rectangle distance squared, ties by centre distance squared. */
export function nearestNode(nodes: readonly CanvasNodeRecord[], view: ViewRect): CanvasNodeRecord | null {
  let best: CanvasNodeRecord | null = null;
  let bestD = Infinity;
  let bestC = Infinity;
  const vcx = view.x + view.width / 2;
  const vcy = view.y + view.height / 2;
  for (const n of nodes) {
    const dx = Math.max(0, view.x - (n.x + n.width), n.x - (view.x + view.width));
    const dy = Math.max(0, view.y - (n.y + n.height), n.y - (view.y + view.height));
    const d = dx * dx + dy * dy;
    const cx = n.x + n.width / 2 - vcx;
    const cy = n.y + n.height / 2 - vcy;
    const c = cx * cx + cy * cy;
    if (d < bestD || (d === bestD && c < bestC)) {
      best = n;
      bestD = d;
      bestC = c;
    }
  }
  return best;
}

export function anyVisible(nodes: readonly CanvasNodeRecord[], view: ViewRect): boolean {
  return nodes.some((n) => intersects(layoutBox(n), view));
}

/** The scroll that puts a board point at the surface's centre. */
export function scrollToCenter(x: number, y: number, scale: number, client: { width: number; height: number }): ScrollPosition {
  return { left: Math.max(0, x * scale - client.width / 2), top: Math.max(0, y * scale - client.height / 2) };
}

const NON_LOCAL = /^(?:https?|data|asset|file|blob):/i;

export function isPlainLocalPath(path: unknown): path is string {
  return typeof path === 'string' && path.trim() !== '' && !NON_LOCAL.test(path.trim());
}

export type ImageQuality = 'thumb' | 'preview' | 'original';

/** Whether an image node would gain from the 1024 preview at this zoom. */
export function wantsPreview(
  node: CanvasNodeRecord,
  scale: number,
  shown: ImageQuality | undefined,
  failed: ReadonlySet<string>,
): boolean {
  if (!isImageNode(node)) return false;
  if (node.ai && node.ai.status !== undefined && node.ai.status !== 'success') return false;
  if (!node.item.thumbnail) return false;
  if (!isPlainLocalPath(node.item.path)) return false;
  if (failed.has(previewKey(node))) return false;
  if (shown === 'original' || shown === 'preview') return false;
  return scale > PREVIEW_MIN_SCALE && Math.max(node.width, node.height) * scale > PREVIEW_MIN_SCREEN_SIDE;
}

export function previewKey(node: CanvasNodeRecord): string {
  return `${node.id}:${node.item.path ?? ''}:${PREVIEW_SIZE}`;
}

/** The preview candidates in the view: selected first, then the hovered one, then nearest the centre. */
export function previewCandidates(
  nodes: readonly CanvasNodeRecord[],
  view: ViewRect,
  scale: number,
  selected: ReadonlySet<string>,
  hovered: string | null,
  shownQuality: (id: string) => ImageQuality | undefined,
  failed: ReadonlySet<string>,
): CanvasNodeRecord[] {
  if (scale < QUALITY_MIN_SCALE && !hovered && selected.size === 0) return [];
  const cx = view.x + view.width / 2;
  const cy = view.y + view.height / 2;
  const rank = (n: CanvasNodeRecord) => (selected.has(n.id) ? 0 : n.id === hovered ? 1 : 2);
  const dist = (n: CanvasNodeRecord) => (n.x + n.width / 2 - cx) ** 2 + (n.y + n.height / 2 - cy) ** 2;
  return nodes
    .filter((n) => intersects(layoutBox(n), view) && wantsPreview(n, scale, shownQuality(n.id), failed))
    .sort((a, b) => rank(a) - rank(b) || dist(a) - dist(b))
    .slice(0, QUALITY_SLOTS);
}
