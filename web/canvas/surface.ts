// Longer than 600 lines on purpose: every pointer gesture of the board (pan, zoom, drag, resize,
// marquee, board growth) shares one frame loop, one interaction lock and the same direct DOM
// writes; split apart, each part would reach into the others' state.
// The board's surface: scroll and zoom (one transform while a zoom runs), pans, board growth,
// the published view, node drags, resizes and the marquee. Gestures write to the
// DOM directly (drags and resizes each frame, the marquee with each move) and commit their data
// once, at release. Which image each node shows is imageQuality's.
import type { CanvasModel, CanvasSurfaceHost } from './CanvasModel';
import type { PlacementView } from './additions';
import {
  autoscrollSpeed,
  expandWithGroups,
  marqueeSelection,
  MOVE_THRESHOLD,
  pressSelection,
  rectFromPoints,
  resizeGroup,
  resizeSingle,
  type Corner,
} from './gestures';
import { BOARD_STEP, clampScale, layoutBox } from './nodes';
import { ImageQualityScheduler } from './imageQuality';
import { undoLabels } from './strings';
import { timed } from './timings';
import type { BoardSize, Box, CanvasNodeRecord, ScrollPosition, ViewRect } from './types';
import {
  anyVisible,
  boundsOf,
  clampScroll,
  clientToBoard,
  farEdgeGrowth,
  fitBoxes,
  nearestNode,
  scrollToCenter,
  viewChanged,
  visibleView,
  wheelDelta,
  WHEEL_PENDING_LIMIT,
  ZOOM_BUTTON_DELTA,
  ZOOM_END_MS,
  zoomStep,
  type ImageQuality,
  type SurfaceMetrics,
  type ZoomAnchor,
} from './viewport';

/** How far (board pixels) the view may move during an interaction before the drawn window follows. */
const INTERACTION_REDRAW_STEP = 240;

const NO_GESTURE_TARGETS =
  '[data-no-drag="true"], textarea, input, button, select, [contenteditable]:not([contenteditable="false"])';

export function startsGesture(target: EventTarget | null): boolean {
  return !(target instanceof Element && target.closest(NO_GESTURE_TARGETS));
}

interface DragGesture {
  pointerId: number;
  ids: string[];
  startX: number;
  startY: number;
  startScroll: ScrollPosition;
  startBoxes: Map<string, Box>;
  dx: number;
  dy: number;
  moved: boolean;
  lastClientX: number;
  lastClientY: number;
  /** The frames of groups moving whole, with their members' top-left corner. */
  frames: Array<{ el: HTMLElement; x: number; y: number }>;
}

interface ResizeGesture {
  pointerId: number;
  corner: Corner;
  group: boolean;
  startX: number;
  startY: number;
  startBounds: Box;
  startBoxes: Map<string, Box>;
  latest: Map<string, Box>;
  resized: boolean;
}

interface MarqueeGesture {
  pointerId: number;
  start: { x: number; y: number };
  current: { x: number; y: number };
  additive: boolean;
  base: string[];
  shown: boolean;
  lastClientX: number;
  lastClientY: number;
}

interface PanGesture {
  pointerId: number;
  button: number;
  startX: number;
  startY: number;
  startScroll: ScrollPosition;
  /** Where the pan has taken the view. */
  position: ScrollPosition;
  /** The surface's scroll the pan set (any other scroll during the pan is undone). */
  real: ScrollPosition;
}

/** Told when a node drag or resize moves nodes (connection curves and handles follow). */
export interface GestureObserver {
  gestureStarted(ids: readonly string[]): void;
  gestureMoved(boxes: ReadonlyMap<string, Box>): void;
  gestureEnded(): void;
}

export interface SurfaceCallbacks {
  /** The published view reached page state (drives the drawn window). */
  publishView(view: ViewRect | null, gesture: boolean): void;
  /** The context menu closes (any press on the board). */
  closeMenus(): void;
}

export class SurfaceController implements CanvasSurfaceHost {
  surface: HTMLDivElement | null = null;
  spacer: HTMLDivElement | null = null;
  content: HTMLDivElement | null = null;
  marqueeEl: HTMLDivElement | null = null;
  selectionFrameEl: HTMLDivElement | null = null;
  readonly nodeElements = new Map<string, HTMLElement>();

  scale: number;

  private anchor: ZoomAnchor | null = null;
  zooming = false;
  /** The board size a running zoom needs; the model takes it when the zoom ends (one layout). */
  private zoomSize: BoardSize | null = null;
  private pendingDelta = 0;
  private pendingPointer = { x: 0, y: 0 };
  private zoomFrame = 0;
  private zoomEndTimer: ReturnType<typeof setTimeout> | undefined;
  private ownScroll = false;
  private ownScrollFrame = 0;
  private refreshFrame = 0;
  private refreshPending = false;
  published: ViewRect | null = null;
  spaceHeld = false;
  private pan: PanGesture | null = null;
  drag: DragGesture | null = null;
  private resize: ResizeGesture | null = null;
  private marquee: MarqueeGesture | null = null;
  private gestureFrame = 0;
  private focusToken = 0;
  hovered: string | null = null;
  gestureObserver: GestureObserver | null = null;

  readonly imageQuality: ImageQualityScheduler;
  private selectionFrame = 0;
  private readonly pendingSelectionChanges = new Set<string>();

  constructor(
    readonly model: CanvasModel,
    private readonly callbacks: SurfaceCallbacks,
  ) {
    this.scale = model.get().scale;
    this.imageQuality = new ImageQualityScheduler({
      nodes: () => this.model.nodes,
      nodesIn: (view) => this.model.spatial.query(view),
      selectedIds: () => this.model.selectedIds,
      interacting: () => this.interacting,
      isDrawn: (id) => this.nodeElements.has(id),
      setImageSource: (id, src) => this.setImageSource(id, src),
      ensurePreview: (path, size) => this.model.api.ensureImageThumbnailFile(path, size),
    });
  }

  // ---- metrics ----

  metrics(): SurfaceMetrics {
    const s = this.surface;
    if (!s) return { left: 0, top: 0, scrollLeft: 0, scrollTop: 0, clientWidth: 0, clientHeight: 0 };
    const r = s.getBoundingClientRect();
    return { left: r.left, top: r.top, scrollLeft: s.scrollLeft, scrollTop: s.scrollTop, clientWidth: s.clientWidth, clientHeight: s.clientHeight };
  }

  private client() {
    const s = this.surface;
    return s ? { width: s.clientWidth, height: s.clientHeight } : { width: 0, height: 0 };
  }

  get interacting(): boolean {
    return this.zooming || this.pan !== null || this.drag !== null || this.resize !== null || this.marquee !== null;
  }

  // ---- CanvasSurfaceHost ----

  scroll(): ScrollPosition {
    if (!this.surface) return this.model.lastScroll;
    if (this.zooming && this.anchor) return { left: this.anchor.x * this.scale, top: this.anchor.y * this.scale };
    if (this.pan) return { ...this.pan.position };
    return { left: this.surface.scrollLeft, top: this.surface.scrollTop };
  }

  restoreScroll(scroll: ScrollPosition): void {
    requestAnimationFrame(() => {
      const c = clampScroll(scroll.left, scroll.top, this.scale, this.model.get().size, this.client());
      this.setScroll(c.left, c.top);
    });
  }

  selectionChanged(previous: ReadonlySet<string>, next: ReadonlySet<string>): void {
    for (const id of previous) if (!next.has(id)) this.applySelectedDom(id, false);
    for (const id of next) if (!previous.has(id)) this.applySelectedDom(id, true);
    this.surface?.setAttribute('data-canvas-selection-pending', 'true');
    for (const id of previous) if (!next.has(id)) this.pendingSelectionChanges.add(id);
    for (const id of next) if (!previous.has(id)) this.pendingSelectionChanges.add(id);
    if (!this.selectionFrame) {
      this.selectionFrame = requestAnimationFrame(() => {
        this.selectionFrame = 0;
        this.applySelectionQuality();
      });
    }
  }

  applySelectedDom(id: string, selected: boolean): void {
    const el = this.nodeElements.get(id);
    if (!el) return;
    if (selected) el.setAttribute('data-canvas-selected-state', 'true');
    else el.removeAttribute('data-canvas-selected-state');
    el.style.zIndex = selected ? '2' : '0';
  }

  resetImageQuality(): void {
    this.imageQuality.reset();
  }

  cancelTransient(): void {
    this.cancelGestures();
    this.callbacks.closeMenus();
  }

  revealNearestNode(canvasId: string): void {
    let frames = 0;
    const attempt = () => {
      frames += 1;
      const c = this.client();
      if ((c.width === 0 || c.height === 0) && frames < 8) {
        requestAnimationFrame(attempt);
        return;
      }
      if (this.model.activeCanvasId !== canvasId || this.interacting) return;
      const view = visibleView(this.metrics(), this.scale);
      const nodes = this.model.nodes;
      if (nodes.length === 0 || anyVisible(nodes, view)) return;
      const nearest = nearestNode(nodes, view);
      if (nearest) this.centerNode(nearest);
    };
    requestAnimationFrame(attempt);
  }

  interactionEnded(): void {
    if (this.refreshPending) this.requestViewRefresh();
    this.refreshImageQuality();
  }

  placementView(): PlacementView | null {
    const s = this.surface;
    if (!s) return null;
    return { scrollLeft: s.scrollLeft, scrollTop: s.scrollTop, clientWidth: s.clientWidth, clientHeight: s.clientHeight, scale: this.scale };
  }

  clientToBoard(clientX: number, clientY: number) {
    return clientToBoard(clientX, clientY, this.metrics(), this.scale);
  }

  // ---- rendering ----

  /** Lays the board out at a scale; while a zoom runs only the content's transform changes. */
  renderBoard(scale: number, size: BoardSize, { updateViewport = true }: { updateViewport?: boolean } = {}): void {

    const content = this.content;
    const spacer = this.spacer;
    if (!content || !spacer) return;
    content.style.width = `${size.width}px`;
    content.style.height = `${size.height}px`;
    if (this.zooming && this.anchor && this.surface) {
      const tx = this.surface.scrollLeft - this.anchor.x * scale;
      const ty = this.surface.scrollTop - this.anchor.y * scale;
      content.style.transform = `translate(${tx}px, ${ty}px) scale(${scale})`;
      if (updateViewport) {
        spacer.style.width = `${size.width * scale}px`;
        spacer.style.height = `${size.height * scale}px`;
      }
      return;
    }
    spacer.style.width = `${size.width * scale}px`;
    spacer.style.height = `${size.height * scale}px`;
    content.style.transform = `scale(${scale})`;
    if (this.pan) this.paintPan();
    this.updateHandleScale(scale);
    if (updateViewport) this.requestViewRefresh();
  }

  private updateHandleScale(scale: number): void {
    this.surface?.style.setProperty('--canvas-handle-scale', String(1 / Math.max(0.25, scale)));
  }

  /** The model's size or scale changed (outside a zoom). */
  syncFromModel(): void {
    const { size, scale } = this.model.get();
    if (!this.zooming) this.scale = scale;
    if (this.interacting && !this.zooming) {
      // Growth during a pan or drag: the layout must follow at once so the scroll can reach it.
      this.renderBoard(this.scale, size, { updateViewport: false });
      return;
    }
    this.renderBoard(this.zooming ? this.scale : scale, this.zooming ? this.zoomSize ?? size : size, { updateViewport: !this.zooming });
  }

  requestViewRefresh(): void {
    if (this.interacting) {
      this.refreshPending = true;
      this.maybeFollowDuringInteraction();
      return;
    }
    this.refreshPending = false;
    if (this.refreshFrame) return;
    this.refreshFrame = requestAnimationFrame(() => {
      this.refreshFrame = 0;
      this.refreshView(false);
    });
  }

  private currentView(): ViewRect {
    if (this.zooming && this.anchor) return { ...this.anchor };
    const m = this.metrics();
    if (this.pan) return visibleView({ ...m, scrollLeft: this.pan.position.left, scrollTop: this.pan.position.top }, this.scale);
    return visibleView(m, this.scale);
  }

  /**
   * Publishes the view at once (the workbench's mount, before its first paint); false when the
   * surface has no size yet.
   */
  publishViewNow(): boolean {
    const m = this.metrics();
    if (!this.surface || m.clientWidth === 0 || m.clientHeight === 0) return false;
    this.refreshView(false);
    return this.published !== null;
  }

  private refreshView(gesture: boolean): void {
    if (!this.surface) return;
    const view = this.currentView();
    if (!viewChanged(this.published, view)) return;
    this.published = view;
    this.callbacks.publishView(view, gesture);
    if (!gesture) this.refreshImageQuality();
  }

  /**
   * During pans the drawn window follows in coarse steps so the board never runs empty. A zoom
   * moves one transform only and redraws once, at its end.
   */
  private maybeFollowDuringInteraction(): void {
    if (this.refreshFrame || !this.surface || this.drag || this.resize || this.zooming) return;
    this.refreshFrame = requestAnimationFrame(() => {
      this.refreshFrame = 0;
      const view = this.currentView();
      const p = this.published;
      const far =
        !p ||
        Math.abs(p.x - view.x) > INTERACTION_REDRAW_STEP ||
        Math.abs(p.y - view.y) > INTERACTION_REDRAW_STEP ||
        Math.abs(p.x + p.width - view.x - view.width) > INTERACTION_REDRAW_STEP ||
        Math.abs(p.y + p.height - view.y - view.height) > INTERACTION_REDRAW_STEP;
      if (far) {
        this.published = view;
        this.callbacks.publishView(view, true);
      }
    });
  }

  setScroll(left: number, top: number, remember = true): void {
    const s = this.surface;
    if (!s) return;
    this.ownScroll = true;
    s.scrollLeft = left;
    s.scrollTop = top;
    if (this.ownScrollFrame) cancelAnimationFrame(this.ownScrollFrame);
    this.ownScrollFrame = requestAnimationFrame(() => {
      this.ownScrollFrame = 0;
      this.ownScroll = false;
    });
    if (remember) {
      this.model.rememberScroll({ left: s.scrollLeft, top: s.scrollTop });
      this.model.scheduleCanvasSave({ syncNodes: false });
    }
  }

  onScroll(): void {
    const s = this.surface;
    if (!s) return;
    if (this.zooming) {
      this.refreshPending = true;
      return;
    }
    if (this.pan && (s.scrollLeft !== this.pan.real.left || s.scrollTop !== this.pan.real.top) && !this.ownScroll) {
      // The browser's own autoscroll during a pan is undone.
      s.scrollLeft = this.pan.real.left;
      s.scrollTop = this.pan.real.top;
      return;
    }
    // A pan's own scroll: its move has grown the board and let the drawn window follow already.
    if (this.pan) {
      this.refreshPending = true;
      return;
    }
    this.growFarEdge();
    this.requestViewRefresh();
    if (!this.pan && (!this.spaceHeld || this.ownScroll)) {
      this.model.rememberScroll({ left: s.scrollLeft, top: s.scrollTop });
      this.model.scheduleCanvasSave({ syncNodes: false });
    }
  }

  private growFarEdge(): void {
    const s = this.surface;
    if (!s) return;
    this.growFarEdgeAt({ left: s.scrollLeft, top: s.scrollTop });
  }

  private growFarEdgeAt(scroll: ScrollPosition, client = this.client()): void {
    const grown = farEdgeGrowth(this.model.get().size, scroll, this.scale, client);
    if (grown) this.model.setBoardSize(grown);
  }

  // ---- zoom ----

  onWheel(event: WheelEvent): void {
    timed('wheel', () => this.onWheelWork(event));
  }

  private onWheelWork(event: WheelEvent): void {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('[data-three-scene-interactive="true"]')) return;
    const surface = this.surface;
    if (!surface) return;
    const delta = wheelDelta(event.deltaY, event.deltaMode, surface.clientHeight);
    const scrollArea = target?.closest('textarea, input, [contenteditable]:not([contenteditable="false"]), [data-canvas-wheel-scroll="true"]');
    if (target && scrollArea) {
      let el: Element | null = target;
      while (el && el !== surface) {
        if (el instanceof HTMLElement) {
          const overflow = getComputedStyle(el).overflowY;
          if ((overflow === 'auto' || overflow === 'scroll') && el.scrollHeight - el.clientHeight > 1) {
            const canScroll = delta > 0 ? el.scrollTop + el.clientHeight < el.scrollHeight - 1 : el.scrollTop > 0;
            if (canScroll) return;
            break;
          }
        }
        el = el.parentElement;
      }
    }
    event.preventDefault();
    if (scrollArea && (target === scrollArea || target?.matches('textarea, input'))) return;
    if (delta === 0) return;
    this.pendingDelta = Math.max(-WHEEL_PENDING_LIMIT, Math.min(WHEEL_PENDING_LIMIT, this.pendingDelta + delta));
    const r = surface.getBoundingClientRect();
    this.pendingPointer = { x: event.clientX - r.left, y: event.clientY - r.top };
    if (!this.zoomFrame) {
      this.zoomFrame = requestAnimationFrame(() => {
        this.zoomFrame = 0;
        const d = this.pendingDelta;
        this.pendingDelta = 0;
        this.zoomBy(d, this.pendingPointer);
      });
    }
  }

  /** One zoom step around a point of the surface. */
  zoomBy(delta: number, p: { x: number; y: number }): void {
    const surface = this.surface;
    if (!surface) return;
    const step = zoomStep(
      this.scale,
      delta,
      p,
      this.zooming ? this.anchor : null,
      { left: surface.scrollLeft, top: surface.scrollTop },
      this.client(),
      this.zoomSize ?? this.model.get().size,
    );
    if (!step) return;
    this.cancelFocus();
    if (!this.zooming) {
      this.zooming = true;
      this.resetImageQuality();
      this.model.setInteracting(true);
      surface.setAttribute('data-canvas-zooming', 'true');
      // Its own compositing layer: each step then moves a bitmap instead of repainting the board
      // (the surface stops scrolling meanwhile, so the layer is clipped to the view).
      if (this.content) this.content.style.willChange = 'transform';
    }
    this.scale = step.scale;
    this.anchor = step.anchor;
    if (step.size !== (this.zoomSize ?? this.model.get().size)) this.zoomSize = step.size;
    this.renderBoard(this.scale, this.zoomSize ?? this.model.get().size, { updateViewport: false });
    if (this.zoomEndTimer !== undefined) clearTimeout(this.zoomEndTimer);
    this.zoomEndTimer = setTimeout(() => this.endZoom(), ZOOM_END_MS);
  }

  private endZoom(): void {
    timed('zoom end', () => this.endZoomWork());
  }

  private endZoomWork(): void {
    this.zoomEndTimer = undefined;
    if (!this.zooming) return;
    const anchor = this.anchor;
    const size = this.zoomSize;
    this.zooming = false;
    this.anchor = null;
    this.zoomSize = null;
    this.surface?.removeAttribute('data-canvas-zooming');
    if (this.content) this.content.style.willChange = '';
    // The board may also have grown meanwhile (a node added during the zoom): it never shrinks.
    if (size) {
      const now = this.model.get().size;
      this.model.setBoardSize({ width: Math.max(now.width, size.width), height: Math.max(now.height, size.height) });
    }
    this.model.setScale(this.scale);
    this.renderBoard(this.scale, this.model.get().size, { updateViewport: false });
    if (anchor) {
      this.setScroll(anchor.x * this.scale, anchor.y * this.scale, false);
      this.setScroll(this.surface?.scrollLeft ?? 0, this.surface?.scrollTop ?? 0, true);
    }
    this.model.setInteracting(false, 0);
    this.requestViewRefresh();
  }

  zoomAtCenter(direction: 'in' | 'out'): void {
    const c = this.client();
    this.zoomBy(direction === 'in' ? -ZOOM_BUTTON_DELTA : ZOOM_BUTTON_DELTA, { x: c.width / 2, y: c.height / 2 });
  }

  /** Zooms to a scale with a board point at the surface's centre, ending like a zoom gesture. */
  zoomTo(scale: number, center: { x: number; y: number }): void {
    const surface = this.surface;
    if (!surface) return;
    const c = this.client();
    const s = clampScale(scale);
    this.cancelZoom();
    this.scale = s;
    this.model.setScale(s);
    this.renderBoard(s, this.model.get().size, { updateViewport: false });
    const target = scrollToCenter(center.x, center.y, s, c);
    this.setScroll(target.left, target.top);
    this.requestViewRefresh();
  }

  cancelZoom(): void {
    if (this.zoomEndTimer !== undefined) clearTimeout(this.zoomEndTimer);
    this.zoomEndTimer = undefined;
    if (this.zoomFrame) cancelAnimationFrame(this.zoomFrame);
    this.zoomFrame = 0;
    this.pendingDelta = 0;
    if (this.zooming) this.endZoom();
  }

  fitNodes(ids?: readonly string[]): void {
    this.cancelFocus();
    const wanted = ids && ids.length > 0 ? new Set(ids) : null;
    const nodes = this.model.nodes.filter((n) => !wanted || wanted.has(n.id));
    const fit = fitBoxes(nodes.map(layoutBox), this.client());
    if (!fit) return;
    const size = this.model.get().size;
    const grownW = Math.max(size.width, Math.ceil((fit.box.x + fit.box.width) / BOARD_STEP) * BOARD_STEP);
    const grownH = Math.max(size.height, Math.ceil((fit.box.y + fit.box.height) / BOARD_STEP) * BOARD_STEP);
    this.model.setBoardSize({ width: grownW, height: grownH });
    this.zoomTo(fit.scale, fit.center);
  }

  centerNode(node: CanvasNodeRecord, { select = false }: { select?: boolean } = {}): void {
    // The user's own move of the view: a focus request still retrying must not take it back.
    this.focusToken += 1;
    this.centre(node, select);
  }

  private centre(node: CanvasNodeRecord, select = false): void {
    this.model.ensureBoardCovers(node.x + node.width, node.y + node.height);
    this.renderBoard(this.scale, this.model.get().size, { updateViewport: false });
    const t = scrollToCenter(node.x + node.width / 2, node.y + node.height / 2, this.scale, this.client());
    this.setScroll(t.left, t.top);
    this.requestViewRefresh();
    if (select) this.model.selectNodes([node.id]);
  }

  focusNode(id: string): void {
    const token = ++this.focusToken;
    let attempts = 0;
    let done = false;
    const tryFocus = () => {
      if (done || token !== this.focusToken || !this.model.get().workbenchOpen || this.interacting) return true;
      const node = this.model.nodes.find((n) => n.id === id);
      if (!node) return true;
      this.centre(node);
      done = this.nodeElements.has(id);
      return done;
    };
    const frame = () => {
      attempts += 1;
      if (tryFocus() || attempts >= 12) return;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(() => requestAnimationFrame(frame));
    setTimeout(tryFocus, 80);
    setTimeout(tryFocus, 220);
  }

  /** Another way of moving the view replaces a running focus request. */
  cancelFocus(): void {
    this.focusToken += 1;
  }

  // ---- pan ----

  beginPan(event: PointerEvent): void {
    const s = this.surface;
    if (!s) return;
    s.setPointerCapture?.(event.pointerId);
    s.focus({ preventScroll: true });
    this.focusToken += 1;
    this.pan = {
      pointerId: event.pointerId,
      button: event.button,
      startX: event.clientX,
      startY: event.clientY,
      startScroll: { left: s.scrollLeft, top: s.scrollTop },
      position: { left: s.scrollLeft, top: s.scrollTop },
      real: { left: s.scrollLeft, top: s.scrollTop },
    };
    this.model.setInteracting(true);
  }

  /** What of the pan's position the surface's scroll could not take yet (none once the board has grown). */
  private paintPan(): void {
    const pan = this.pan;
    if (!pan || !this.content) return;
    const tx = pan.real.left - pan.position.left;
    const ty = pan.real.top - pan.position.top;
    const transform = `translate(${tx}px, ${ty}px) scale(${this.scale})`;
    if (this.content.style.transform !== transform) this.content.style.transform = transform;
  }

  private movePan(event: PointerEvent): void {
    timed('pan move', () => this.movePanWork(event));
  }

  private movePanWork(event: PointerEvent): void {
    const pan = this.pan;
    const s = this.surface;
    if (!pan || !s) return;
    if (event.buttons === 0) {
      this.endPan();
      return;
    }
    let left = pan.startScroll.left - (event.clientX - pan.startX);
    let top = pan.startScroll.top - (event.clientY - pan.startY);
    if (left < 0 || top < 0) {
      const dx = left < 0 ? BOARD_STEP : 0;
      const dy = top < 0 ? BOARD_STEP : 0;
      this.growBoardLeftTop(dx, dy);
      left = pan.startScroll.left - (event.clientX - pan.startX);
      top = pan.startScroll.top - (event.clientY - pan.startY);
    }
    left = Math.max(0, left);
    top = Math.max(0, top);
    const c = this.client();
    const size = this.model.get().size;
    const needW = (left + c.width) / this.scale + BOARD_STEP * 0.8;
    const needH = (top + c.height) / this.scale + BOARD_STEP * 0.8;
    if (needW > size.width || needH > size.height) {
      this.model.setBoardSize({
        width: Math.max(size.width, Math.ceil(needW / BOARD_STEP) * BOARD_STEP),
        height: Math.max(size.height, Math.ceil(needH / BOARD_STEP) * BOARD_STEP),
      });
      // The spacer grows now, so that the scroll below can reach the new target.
      this.renderBoard(this.scale, this.model.get().size, { updateViewport: false });
    }
    pan.position = { left, top };
    // The pan scrolls the surface itself: the engine then moves the board's composited scroll
    // layer and paints only what comes into view (a transform on the board repainted all of it).
    this.setScroll(left, top, false);
    pan.real = { left: s.scrollLeft, top: s.scrollTop };
    this.paintPan();
    this.growFarEdgeAt(pan.position, c);
    this.maybeFollowDuringInteraction();
  }

  endPan(): void {
    timed('pan end', () => this.endPanWork());
  }

  private endPanWork(): void {
    if (!this.pan) return;
    const s = this.surface;
    try {
      if (s?.hasPointerCapture?.(this.pan.pointerId)) s.releasePointerCapture(this.pan.pointerId);
    } catch {
      // The capture is already gone.
    }
    const position = this.pan.position;
    this.pan = null;
    this.renderBoard(this.scale, this.model.get().size, { updateViewport: false });
    this.setScroll(position.left, position.top, false);
    if (s) this.model.rememberScroll({ left: s.scrollLeft, top: s.scrollTop });
    this.refreshPending = true;
    this.model.scheduleCanvasSave({ syncNodes: false });
    this.model.setInteracting(false);
  }

  get panning(): boolean {
    return this.pan !== null;
  }

  /** Grows the board on the left and top; the view does not move. */
  growBoardLeftTop(dx: number, dy: number): void {
    if (dx <= 0 && dy <= 0) return;
    const shift = (b: Box) => ({ ...b, x: b.x + dx, y: b.y + dy });
    this.model.growBoardLeftTop(dx, dy);
    this.renderBoard(this.scale, this.model.get().size, { updateViewport: false });
    if (this.pan) {
      this.pan.startScroll = { left: this.pan.startScroll.left + dx * this.scale, top: this.pan.startScroll.top + dy * this.scale };
      this.pan.position = { left: this.pan.position.left + dx * this.scale, top: this.pan.position.top + dy * this.scale };
    }
    if (this.drag) {
      for (const [id, b] of this.drag.startBoxes) this.drag.startBoxes.set(id, shift(b));
      this.drag.startScroll = { left: this.drag.startScroll.left + dx * this.scale, top: this.drag.startScroll.top + dy * this.scale };
    }
    if (this.marquee) {
      this.marquee.start = { x: this.marquee.start.x + dx, y: this.marquee.start.y + dy };
      this.marquee.current = { x: this.marquee.current.x + dx, y: this.marquee.current.y + dy };
    }
    const s = this.surface;
    if (s) this.setScroll(s.scrollLeft + dx * this.scale, s.scrollTop + dy * this.scale, !this.pan);
    if (this.pan && s) {
      this.pan.real = { left: s.scrollLeft, top: s.scrollTop };
      this.paintPan();
    }
  }

  // ---- node drag ----

  beginNodePress(event: PointerEvent, nodeId: string, additive: boolean): void {
    const s = this.surface;
    if (!s) return;
    this.cancelFocus();
    this.imageQuality.cancelQueue();
    (event.currentTarget as Element | null)?.setPointerCapture?.(event.pointerId);
    const selection = pressSelection(this.model.nodes, this.model.selectedIds, nodeId, additive);
    this.model.setSelection(selection);
    const ids = selection.includes(nodeId) ? selection : [nodeId];
    const boxes = new Map<string, Box>();
    for (const n of this.model.nodes) if (ids.includes(n.id)) boxes.set(n.id, layoutBox(n));
    this.drag = {
      pointerId: event.pointerId,
      ids,
      startX: event.clientX,
      startY: event.clientY,
      startScroll: { left: s.scrollLeft, top: s.scrollTop },
      startBoxes: boxes,
      dx: 0,
      dy: 0,
      moved: false,
      lastClientX: event.clientX,
      lastClientY: event.clientY,
      frames: [],
    };
  }

  /** The drawn frames of the groups whose members all move with the drag. */
  private movingFrames(ids: readonly string[], boxes: ReadonlyMap<string, Box>): DragGesture['frames'] {
    const content = this.content;
    if (!content) return [];
    const moving = new Set(ids);
    const out: DragGesture['frames'] = [];
    for (const el of content.querySelectorAll<HTMLElement>('[data-canvas-group-frame]')) {
      const gid = el.getAttribute('data-canvas-group-frame');
      const members = this.model.nodes.filter((n) => n.canvasGroup?.id === gid);
      if (members.length === 0 || !members.every((n) => moving.has(n.id))) continue;
      const bounds = boundsOf(members.map((n) => boxes.get(n.id) ?? layoutBox(n)));
      if (bounds) out.push({ el, x: bounds.x, y: bounds.y });
    }
    return out;
  }

  private moveDrag(event: PointerEvent): void {
    const d = this.drag;
    const s = this.surface;
    if (!d || !s) return;
    d.lastClientX = event.clientX;
    d.lastClientY = event.clientY;
    this.updateDragDelta();
    if (!d.moved && Math.hypot(d.dx, d.dy) <= MOVE_THRESHOLD) return;
    if (!d.moved) {
      d.moved = true;
      this.model.setInteracting(true);
      for (const id of d.ids) this.nodeElements.get(id)?.setAttribute('data-canvas-dragging', 'true');
      this.model.pushUndo(undoLabels.move);
      d.frames = this.movingFrames(d.ids, d.startBoxes);
      this.gestureObserver?.gestureStarted(d.ids);
    }
    let farX = 0;
    let farY = 0;
    for (const b of d.startBoxes.values()) {
      farX = Math.max(farX, Math.max(0, b.x + d.dx) + b.width);
      farY = Math.max(farY, Math.max(0, b.y + d.dy) + b.height);
    }
    this.model.ensureBoardCovers(farX, farY);
    this.autoscroll(event.clientX, event.clientY);
    this.scheduleGestureFrame();
  }

  private updateDragDelta(): void {
    const d = this.drag;
    const s = this.surface;
    if (!d || !s) return;
    d.dx = (d.lastClientX - d.startX) / this.scale + (s.scrollLeft - d.startScroll.left) / this.scale;
    d.dy = (d.lastClientY - d.startY) / this.scale + (s.scrollTop - d.startScroll.top) / this.scale;
  }

  /** Re-applies a running drag's offset (after the node list was redrawn). */
  reapplyDrag(): void {
    if (this.drag?.moved) this.paintGesture();
  }

  private scheduleGestureFrame(): void {
    if (this.gestureFrame) return;
    this.gestureFrame = requestAnimationFrame(() => {
      this.gestureFrame = 0;
      this.paintGesture();
    });
  }

  private paintGesture(): void {
    timed('gesture paint', () => this.paintGestureWork());
  }

  private paintGestureWork(): void {
    const d = this.drag;
    if (d && d.moved) {
      for (const [id, b] of d.startBoxes) {
        const el = this.nodeElements.get(id);
        if (!el) continue;
        const x = Math.max(0, b.x + d.dx) - b.x;
        const y = Math.max(0, b.y + d.dy) - b.y;
        el.style.transform = `translate(${x}px, ${y}px)`;
      }
      if (this.selectionFrameEl) {
        const bounds = boundsOf([...d.startBoxes.values()]);
        if (bounds) this.selectionFrameEl.style.transform = `translate(${Math.max(-bounds.x, d.dx)}px, ${Math.max(-bounds.y, d.dy)}px)`;
      }
      for (const f of d.frames) f.el.style.transform = `translate(${Math.max(-f.x, d.dx)}px, ${Math.max(-f.y, d.dy)}px)`;
      if (this.gestureObserver) {
        const live = new Map<string, Box>();
        for (const [id, b] of d.startBoxes) live.set(id, { ...b, x: Math.max(0, b.x + d.dx), y: Math.max(0, b.y + d.dy) });
        this.gestureObserver.gestureMoved(live);
      }
    }
    const r = this.resize;
    if (r && r.resized) {
      for (const [id, b] of r.latest) {
        const el = this.nodeElements.get(id);
        if (!el) continue;
        el.style.left = `${b.x}px`;
        el.style.top = `${b.y}px`;
        el.style.width = `${b.width}px`;
        el.style.height = `${b.height}px`;
      }
      if (this.selectionFrameEl) this.selectionFrameEl.style.visibility = 'hidden';
      this.gestureObserver?.gestureMoved(r.latest);
    }
  }

  private endDrag(cancelled: boolean): void {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    if (this.gestureFrame) cancelAnimationFrame(this.gestureFrame);
    this.gestureFrame = 0;
    for (const id of d.ids) {
      const el = this.nodeElements.get(id);
      if (!el) continue;
      el.removeAttribute('data-canvas-dragging');
      el.style.transform = '';
    }
    if (this.selectionFrameEl) this.selectionFrameEl.style.transform = '';
    for (const f of d.frames) f.el.style.transform = '';
    if (d.moved && !cancelled) {
      const boxes = new Map<string, { x: number; y: number }>();
      for (const [id, b] of d.startBoxes) boxes.set(id, { x: Math.max(0, b.x + d.dx), y: Math.max(0, b.y + d.dy) });
      this.model.commitGesture(boxes);
    }
    if (d.moved) this.model.setInteracting(false, cancelled ? 0 : undefined);
    if (d.moved) this.gestureObserver?.gestureEnded();
  }

  // ---- resize ----

  beginResize(event: PointerEvent, corner: Corner, group: boolean): void {
    const ids = this.model.selectedIds;
    const nodes = this.model.nodes.filter((n) => ids.includes(n.id));
    if (nodes.length === 0) return;
    (event.currentTarget as Element | null)?.setPointerCapture?.(event.pointerId);
    this.model.setInteracting(true);
    const boxes = new Map(nodes.map((n) => [n.id, layoutBox(n)]));
    const bounds = boundsOf([...boxes.values()])!;
    this.resize = {
      pointerId: event.pointerId,
      corner,
      group,
      startX: event.clientX,
      startY: event.clientY,
      startBounds: group ? bounds : layoutBox(nodes[0]),
      startBoxes: group ? boxes : new Map([[nodes[0].id, layoutBox(nodes[0])]]),
      latest: new Map(),
      resized: false,
    };
  }

  private moveResize(event: PointerEvent): void {
    const r = this.resize;
    if (!r) return;
    const dx = (event.clientX - r.startX) / this.scale;
    const dy = (event.clientY - r.startY) / this.scale;
    if (!r.resized && Math.hypot(dx, dy) <= MOVE_THRESHOLD) return;
    if (!r.resized) {
      r.resized = true;
      this.model.pushUndo(undoLabels.resize);
      this.gestureObserver?.gestureStarted([...r.startBoxes.keys()]);
    }
    if (r.group) r.latest = resizeGroup(r.startBounds, r.startBoxes, r.corner, dx, dy);
    else {
      const [id] = r.startBoxes.keys();
      r.latest = new Map([[id, resizeSingle(r.startBounds, r.corner, dx, dy)]]);
    }
    const far = boundsOf([...r.latest.values()]);
    if (far) this.model.ensureBoardCovers(far.x + far.width, far.y + far.height);
    this.scheduleGestureFrame();
  }

  private endResize(cancelled: boolean): void {
    const r = this.resize;
    if (!r) return;
    this.resize = null;
    if (this.gestureFrame) cancelAnimationFrame(this.gestureFrame);
    this.gestureFrame = 0;
    if (this.selectionFrameEl) this.selectionFrameEl.style.visibility = '';
    if (r.resized && !cancelled) this.model.commitGesture(r.latest);
    else {
      for (const [id, b] of r.startBoxes) {
        const el = this.nodeElements.get(id);
        if (!el) continue;
        Object.assign(el.style, { left: `${b.x}px`, top: `${b.y}px`, width: `${b.width}px`, height: `${b.height}px` });
      }
    }
    this.model.setInteracting(false, cancelled || !r.resized ? 0 : undefined);
    if (r.resized) this.gestureObserver?.gestureEnded();
  }

  // ---- marquee ----

  beginMarquee(event: PointerEvent, additive: boolean): void {
    const s = this.surface;
    if (!s) return;
    s.setPointerCapture?.(event.pointerId);
    const start = this.clientToBoard(event.clientX, event.clientY);
    this.marquee = {
      pointerId: event.pointerId,
      start,
      current: start,
      additive,
      base: [...this.model.selectedIds],
      shown: false,
      lastClientX: event.clientX,
      lastClientY: event.clientY,
    };
    if (this.marqueeEl) this.marqueeEl.style.display = 'none';
  }

  private moveMarquee(event: PointerEvent): void {
    timed('marquee move', () => this.moveMarqueeWork(event));
  }

  private moveMarqueeWork(event: PointerEvent): void {
    const m = this.marquee;
    if (!m) return;
    m.lastClientX = event.clientX;
    m.lastClientY = event.clientY;
    this.autoscroll(event.clientX, event.clientY);
    m.current = this.clientToBoard(event.clientX, event.clientY);
    const rect = rectFromPoints(m.start, m.current);
    if (!m.shown && (rect.width >= 4 || rect.height >= 4)) {
      m.shown = true;
      this.model.setInteracting(true);
    }
    // Written during the move: the engine then draws the move's frame as soon as it arrives. Left
    // to the frame loop, the rectangle waited for the loop's next tick and trailed the pointer.
    if (m.shown) this.paintMarquee(rect);
  }

  private paintMarquee(rect: Box): void {
    const el = this.marqueeEl;
    if (!el) return;
    Object.assign(el.style, {
      display: 'block',
      left: `${rect.x}px`,
      top: `${rect.y}px`,
      width: `${rect.width}px`,
      height: `${rect.height}px`,
    });
  }

  private endMarquee(cancelled: boolean): void {
    timed('marquee end', () => this.endMarqueeWork(cancelled));
  }

  private endMarqueeWork(cancelled: boolean): void {
    const m = this.marquee;
    if (!m) return;
    this.marquee = null;
    this.hideMarquee();
    if (!cancelled) {
      const rect = rectFromPoints(m.start, m.current);
      this.model.setSelection(marqueeSelection(this.model.nodes, rect, m.base, m.additive, this.published, (r) => this.model.spatial.query(r)));
    }
    if (m.shown) this.model.setInteracting(false, cancelled ? 0 : undefined);
  }

  hideMarquee(): void {
    if (this.marqueeEl) this.marqueeEl.style.display = 'none';
  }

  // ---- autoscroll ----

  autoscroll(clientX: number, clientY: number): void {
    const s = this.surface;
    if (!s) return;
    const r = s.getBoundingClientRect();
    const vx = autoscrollSpeed(clientX, r.left, s.clientWidth);
    const vy = autoscrollSpeed(clientY, r.top, s.clientHeight);
    if (vx === 0 && vy === 0) return;
    const canGrow = !this.drag && !this.pan;
    if (canGrow && ((vx < 0 && s.scrollLeft < 1.5 * -vx) || (vy < 0 && s.scrollTop < 1.5 * -vy))) {
      this.growBoardLeftTop(vx < 0 && s.scrollLeft < 1.5 * -vx ? BOARD_STEP : 0, vy < 0 && s.scrollTop < 1.5 * -vy ? BOARD_STEP : 0);
    }
    const left = Math.max(0, s.scrollLeft + vx);
    const top = Math.max(0, s.scrollTop + vy);
    const c = this.client();
    const size = this.model.get().size;
    const needW = (left + c.width) / this.scale + BOARD_STEP * 0.8;
    const needH = (top + c.height) / this.scale + BOARD_STEP * 0.8;
    if (needW > size.width || needH > size.height) {
      this.model.setBoardSize({ width: Math.max(size.width, Math.ceil(needW / BOARD_STEP) * BOARD_STEP), height: Math.max(size.height, Math.ceil(needH / BOARD_STEP) * BOARD_STEP) });
    }
    this.setScroll(left, top);
    if (this.drag) {
      this.updateDragDelta();
      this.scheduleGestureFrame();
    }
  }

  // ---- pointer routing ----

  onPointerMove(event: PointerEvent): void {
    if (this.pan && event.pointerId === this.pan.pointerId) this.movePan(event);
    else if (this.drag && event.pointerId === this.drag.pointerId) this.moveDrag(event);
    else if (this.resize && event.pointerId === this.resize.pointerId) this.moveResize(event);
    else if (this.marquee && event.pointerId === this.marquee.pointerId) this.moveMarquee(event);
  }

  onPointerUp(event: PointerEvent, cancelled = false): void {
    if (this.pan && event.pointerId === this.pan.pointerId) this.endPan();
    if (this.drag && event.pointerId === this.drag.pointerId) this.endDrag(cancelled);
    if (this.resize && event.pointerId === this.resize.pointerId) this.endResize(cancelled);
    if (this.marquee && event.pointerId === this.marquee.pointerId) this.endMarquee(cancelled);
  }

  /** Escape, window blur, closing: every gesture ends, positions fall back to the data. */
  cancelGestures(): void {
    if (this.drag) this.endDrag(true);
    if (this.resize) this.endResize(true);
    if (this.marquee) this.endMarquee(true);
    if (this.pan) this.endPan();
  }

  get gestureRunning(): boolean {
    return this.drag !== null || this.resize !== null || this.marquee !== null;
  }

  // ---- image quality ----

  private setImageSource(id: string, src: string): void {
    const img = this.nodeElements.get(id)?.querySelector<HTMLImageElement>('img[data-canvas-image]');
    if (img && src && img.getAttribute('src') !== src) img.setAttribute('src', src);
  }

  shownQuality(id: string): ImageQuality | undefined {
    return this.imageQuality.shown(id);
  }

  private applySelectionQuality(): void {
    this.surface?.removeAttribute('data-canvas-selection-pending');
    this.imageQuality.applySelection(this.pendingSelectionChanges);
    this.pendingSelectionChanges.clear();
  }

  refreshImageQuality(): void {
    this.imageQuality.refresh(this.published, this.scale, this.hovered);
  }

  /** The source a freshly drawn node's image starts with. */
  imageSourceFor(node: CanvasNodeRecord): string {
    return this.imageQuality.sourceFor(node);
  }

  dispose(): void {
    // A focus request's timers may still be due; a stale token makes them do nothing.
    this.cancelFocus();
    this.cancelGestures();
    this.cancelZoom();
    this.imageQuality.cancelQueue();
    for (const f of [this.refreshFrame, this.ownScrollFrame, this.selectionFrame, this.gestureFrame]) if (f) cancelAnimationFrame(f);
    this.published = null;
  }
}

export function expandSelection(model: CanvasModel, ids: readonly string[]): string[] {
  return expandWithGroups(model.nodes, ids);
}
