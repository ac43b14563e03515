// The running connection gestures of the board: forward drags from a source handle, reverse
// drags from a target handle, the menus their release opens, the input menu beside a target, the
// input pick, and the curves that follow nodes while they are dragged. Pointer moves only touch
// a few SVG attributes in the next animation frame; the handle layer renders once per drag.
import type { CanvasModel, FusionSlot } from '../CanvasModel';
import { acceptsInput, inputsAfterConnect, isFusion, isTargetCapable } from '../connections';
import { menuPosition } from '../gestures';
import { isAiNode, isThreeSceneNode, layoutBox, makeCanvasNodeId, randomId } from '../nodes';
import { createdFromItemToast, createdToast, newToolNode, TOOL_TEXTS, type ToolKind } from '../tools/videoTools';
import type { Box, CanvasNodeRecord } from '../types';
import {
  connectTexts,
  curveBetween,
  dragSources,
  pickTexts,
  pickVerdict,
  promptNodeAt,
  sourcePort,
  targetPort,
  type CreateKind,
  type Point,
} from './connectRules';
import { Signal } from '../../shared/store';

/** Kinds this board can create from the source-connection menu. */
export const CREATABLE: ReadonlySet<CreateKind> = new Set<CreateKind>([
  'image-generator',
  'fusion',
  'video-generator',
  'frame-interpolation',
  'image-enhancement',
  'video-enhancement',
]);

const AI_KINDS: ReadonlySet<CreateKind> = new Set<CreateKind>(['image-generator', 'fusion', 'video-generator']);

/** Creates an AI node at a board point fed by the given sources (the AI tools fill it in). */
export type AiNodeCreator = (kind: 'image-generator' | 'fusion' | 'video-generator', point: Point, sources: readonly string[]) => boolean;

export interface ConnectMenu {
  type: 'source-connection' | 'target-input';
  left: number;
  top: number;
  board: Point;
  sources: string[];
  targetId: string | null;
}

export interface ConnectState {
  mode: 'forward' | 'reverse' | null;
  sources: readonly string[];
  targetId: string | null;
  /** Nodes whose handles hide while a node drag or resize moves them. */
  moving: ReadonlySet<string>;
  menu: ConnectMenu | null;
  inputMenuNodeId: string | null;
  /** The fusion slot the open input menu sets. */
  inputMenuSlot: FusionSlot | null;
}

const IDLE: ConnectState = { mode: null, sources: [], targetId: null, moving: new Set(), menu: null, inputMenuNodeId: null, inputMenuSlot: null };

/** What the controller needs of the surface. */
export interface ConnectSurface {
  clientToBoard(clientX: number, clientY: number): Point;
  autoscroll(clientX: number, clientY: number): void;
  readonly surface: HTMLElement | null;
  readonly content: HTMLElement | null;
  readonly nodeElements: ReadonlyMap<string, HTMLElement>;
}

export interface PreviewElements {
  halo: SVGPathElement | null;
  line: SVGPathElement | null;
  startDot: SVGCircleElement | null;
  endDot: SVGCircleElement | null;
  badge: HTMLElement | null;
}

interface Drag {
  pointerId: number;
  mode: 'forward' | 'reverse';
  fromId: string;
  sources: string[];
  pointer: Point;
  clientX: number;
  clientY: number;
  marked: HTMLElement[];
}

interface FollowLink {
  source: string;
  target: string;
  paths: SVGPathElement[];
  /** The dots at the two ends. */
  start: SVGCircleElement | null;
  end: SVGCircleElement | null;
}

export class ConnectController {
  private state: ConnectState = IDLE;
  private readonly signal = new Signal();
  private drag: Drag | null = null;
  private frame = 0;
  private follow: FollowLink[] = [];
  readonly preview: PreviewElements = { halo: null, line: null, startDot: null, endDot: null, badge: null };
  /** Opens the page's image chooser for a target, or for one of a fusion node's slots (set by the layer). */
  chooseImages: ((targetId: string, slot?: FusionSlot | null) => void) | null = null;
  /** Uploads videos for a target (set by the layer). */
  chooseVideos: ((targetId: string) => void) | null = null;
  /** Uploads reference audio for a target (set by the layer). */
  chooseAudios: ((targetId: string) => void) | null = null;
  /** Adds chosen files as inputs of a workflow module (set by the layer). */
  chooseFiles: ((targetId: string) => void) | null = null;

  /** Set by the surface once the AI tools exist. */
  aiCreator: AiNodeCreator | null = null;

  constructor(
    readonly model: CanvasModel,
    private readonly surface: ConnectSurface,
  ) {}

  // ---- state ----

  get = (): ConnectState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    return this.signal.subscribe(listener);
  };

  private set(patch: Partial<ConnectState>): void {
    this.state = { ...this.state, ...patch };
    this.signal.emit();
  }

  private node(id: string | null): CanvasNodeRecord | undefined {
    return id ? this.model.nodes.find((n) => n.id === id) : undefined;
  }

  /** Nodes that stay drawn while an operation holds them. */
  pinned(): Set<string> {
    const out = new Set<string>(this.state.sources);
    if (this.state.targetId) out.add(this.state.targetId);
    if (this.state.inputMenuNodeId) out.add(this.state.inputMenuNodeId);
    const pick = this.model.inputPick;
    if (pick) out.add(pick.targetId);
    return out;
  }

  // ---- connection drags ----

  get dragging(): boolean {
    return this.drag !== null;
  }

  beginForward(event: PointerEvent, nodeId: string): void {
    if (this.drag || event.button !== 0) return;
    const sources = dragSources(this.model.nodes, this.model.selectedIds, nodeId);
    if (sources.length === 0) return;
    this.begin(event, 'forward', nodeId, sources);
  }

  beginReverse(event: PointerEvent, nodeId: string): void {
    if (this.drag || event.button !== 0) return;
    this.begin(event, 'reverse', nodeId, []);
  }

  private begin(event: PointerEvent, mode: 'forward' | 'reverse', fromId: string, sources: string[]): void {
    (event.target as Element | null)?.setPointerCapture?.(event.pointerId);
    const pointer = this.surface.clientToBoard(event.clientX, event.clientY);
    this.model.setInteracting(true);
    const marked: HTMLElement[] = [];
    if (mode === 'forward') {
      for (const n of this.model.nodes) {
        if (!(isAiNode(n) || isThreeSceneNode(n)) || sources.includes(n.id)) continue;
        const el = this.surface.nodeElements.get(n.id);
        if (el && !el.hasAttribute('data-canvas-ai-input-id')) {
          el.setAttribute('data-canvas-ai-input-id', n.id);
          marked.push(el);
        }
      }
    }
    this.drag = { pointerId: event.pointerId, mode, fromId, sources, pointer, clientX: event.clientX, clientY: event.clientY, marked };
    window.addEventListener('pointermove', this.onMove);
    window.addEventListener('pointerup', this.onUp);
    window.addEventListener('pointercancel', this.onCancel);
    this.set({ mode, sources, targetId: mode === 'reverse' ? fromId : null, menu: null, inputMenuNodeId: null, inputMenuSlot: null });
    this.paintSoon();
  }

  private readonly onMove = (event: PointerEvent) => {
    const d = this.drag;
    if (!d || event.pointerId !== d.pointerId) return;
    d.clientX = event.clientX;
    d.clientY = event.clientY;
    this.surface.autoscroll(event.clientX, event.clientY);
    d.pointer = this.surface.clientToBoard(event.clientX, event.clientY);
    this.paintSoon();
  };

  private readonly onUp = (event: PointerEvent) => {
    const d = this.drag;
    if (!d || event.pointerId !== d.pointerId) return;
    this.release(event.clientX, event.clientY);
  };

  private readonly onCancel = (event: PointerEvent) => {
    if (this.drag && event.pointerId === this.drag.pointerId) this.cancelDrag();
  };

  private paintSoon(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.paintPreview();
    });
  }

  /** Where the preview starts: the pressed node's port, read again each frame (the board may grow). */
  private fromPoint(d: Drag): Point | null {
    const node = this.node(d.fromId);
    if (!node) return null;
    return d.mode === 'forward' ? sourcePort(layoutBox(node)) : targetPort(layoutBox(node));
  }

  paintPreview(): void {
    const d = this.drag;
    if (!d) return;
    const from = this.fromPoint(d);
    if (!from) return;
    const path = d.mode === 'forward' ? curveBetween(from, d.pointer) : curveBetween(d.pointer, from);
    const { halo, line, startDot, endDot, badge } = this.preview;
    halo?.setAttribute('d', path);
    line?.setAttribute('d', path);
    startDot?.setAttribute('cx', String(from.x));
    startDot?.setAttribute('cy', String(from.y));
    endDot?.setAttribute('cx', String(d.pointer.x));
    endDot?.setAttribute('cy', String(d.pointer.y));
    if (badge) badge.style.transform = `translate(${d.pointer.x + 14}px, ${d.pointer.y + 14}px) scale(var(--canvas-handle-scale, 1))`;
  }

  /** The target under a client point: a target handle, or (forward drags) an AI or 3D card. */
  targetAt(clientX: number, clientY: number): string | null {
    const el = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(clientX, clientY) : null;
    const marked = el?.closest('[data-canvas-ai-input-id]');
    if (marked) return marked.getAttribute('data-canvas-ai-input-id');
    const card = el?.closest('[data-canvas-item-id]');
    const node = this.node(card?.getAttribute('data-canvas-item-id') ?? null);
    return node && (isAiNode(node) || isThreeSceneNode(node)) ? node.id : null;
  }

  private release(clientX: number, clientY: number): void {
    const d = this.drag;
    if (!d) return;
    const board = this.surface.clientToBoard(clientX, clientY);
    const targetId = d.mode === 'forward' ? this.targetAt(clientX, clientY) : null;
    this.stopDrag();
    const pos = menuPosition(clientX, clientY, window.innerWidth, window.innerHeight);
    if (d.mode === 'reverse') {
      this.set({ mode: null, sources: [], targetId: null, menu: { type: 'target-input', left: pos.left, top: pos.top, board, sources: [], targetId: d.fromId } });
      return;
    }
    this.set({ mode: null, sources: [], targetId: null });
    if (targetId && !d.sources.includes(targetId)) {
      if (d.sources.length === 1) this.model.connectInput(d.sources[0], targetId);
      else this.model.connectInputs(d.sources, targetId);
      return;
    }
    this.set({ menu: { type: 'source-connection', left: pos.left, top: pos.top, board, sources: d.sources, targetId: null } });
  }

  private stopDrag(): void {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    window.removeEventListener('pointermove', this.onMove);
    window.removeEventListener('pointerup', this.onUp);
    window.removeEventListener('pointercancel', this.onCancel);
    for (const el of d.marked) el.removeAttribute('data-canvas-ai-input-id');
    this.model.setInteracting(false, 0);
  }

  cancelDrag(): void {
    if (!this.drag) return;
    this.stopDrag();
    this.set({ mode: null, sources: [], targetId: null });
  }

  // ---- menus ----

  closeMenu(): void {
    if (this.state.menu) this.set({ menu: null });
  }

  /** A create entry of the source-connection menu: the node at the menu's point, fed by the accepted sources. */
  createFromMenu(kind: CreateKind, menu: ConnectMenu): boolean {
    if (!CREATABLE.has(kind)) return false;
    if (AI_KINDS.has(kind)) {
      this.set({ menu: null });
      const at = { x: Math.max(24, menu.board.x), y: Math.max(24, menu.board.y) };
      return this.aiCreator ? this.aiCreator(kind as 'image-generator' | 'fusion' | 'video-generator', at, menu.sources) : false;
    }
    const tool = kind as ToolKind;
    const at = { x: Math.max(24, menu.board.x), y: Math.max(24, menu.board.y) };
    const probe = newToolNode(tool, this.model.activeCanvasId, at, null);
    const accepted = menu.sources.filter((id) => {
      const s = this.node(id);
      return s && acceptsInput(s, probe);
    });
    const node: CanvasNodeRecord = { ...probe, inputs: inputsAfterConnect(probe, accepted) };
    this.set({ menu: null });
    const added = this.model.addNodes([node], { label: TOOL_TEXTS[tool].undo });
    if (added > 0) this.model.showToast(node.inputs!.length > 0 ? createdFromItemToast(tool) : createdToast(tool, false));
    return added > 0;
  }

  connectFromMenu(targetId: string, menu: ConnectMenu): boolean {
    this.set({ menu: null });
    return this.model.connectInputs(menu.sources, targetId);
  }

  /** "文字说明": a text node at the menu's point that feeds the target, as one undoable step. */
  addPromptInput(targetId: string, board: Point, now = Date.now()): string | null {
    const target = this.node(targetId);
    this.set({ menu: null });
    if (!target || !isTargetCapable(target)) return null;
    const itemId = randomId();
    const node: CanvasNodeRecord = {
      id: makeCanvasNodeId(itemId, 'text', this.model.activeCanvasId),
      item: { id: itemId, type: 'text', content: '', name: connectTexts.promptName, createdAt: now, isQuickAccess: false },
      ...promptNodeAt(board),
    };
    if (!acceptsInput(node, target)) return null;
    this.model.pushUndo(connectTexts.promptUndo);
    if (this.model.addNodes([node], { select: false }) === 0) return null;
    this.model.editNodes([targetId], (n) => ({ ...n, inputs: inputsAfterConnect(n, [node.id]) }));
    this.model.setInputPick(null);
    this.model.selectNodes([node.id]);
    this.model.showToast(connectTexts.promptToast);
    return node.id;
  }

  // ---- the input menu ----

  toggleInputMenu(nodeId: string): void {
    const open = this.state.inputMenuNodeId === nodeId && this.state.inputMenuSlot === null;
    this.set({ inputMenuNodeId: open ? null : nodeId, inputMenuSlot: null, menu: null });
  }

  /** The input menu of one of a fusion node's slots (its card's slot buttons). */
  openSlotMenu(nodeId: string, slot: FusionSlot): void {
    const node = this.node(nodeId);
    if (!node || !isFusion(node)) return;
    this.set({ inputMenuNodeId: nodeId, inputMenuSlot: slot, menu: null });
  }

  closeInputMenu(): void {
    if (this.state.inputMenuNodeId) this.set({ inputMenuNodeId: null, inputMenuSlot: null });
  }

  // ---- the input pick ----

  startPick(targetId: string, slot: FusionSlot | null = null): void {
    const target = this.node(targetId);
    if (!target || !isTargetCapable(target)) return;
    const role = slot && isFusion(target) ? slot : null;
    this.set({ inputMenuNodeId: null, inputMenuSlot: null, menu: null });
    this.model.selectNodes([targetId]);
    this.model.setInputPick(role ? { targetId, role } : { targetId });
    this.model.showToast(pickTexts(target, role).toast);
  }

  endPick(): void {
    this.model.setInputPick(null);
  }

  /**
   * A press while a pick waits: on a node of a kind the target takes it connects (and ends the
   * pick); on another node or the empty board it says what to click. Gives whether it was consumed.
   */
  pickPress(target: EventTarget | null): boolean {
    const pick = this.model.inputPick;
    if (!pick || !(target instanceof Element)) return false;
    const surface = this.surface.surface;
    if (!surface || !surface.contains(target) || target.closest('[data-canvas-floating-layer="true"]')) return false;
    const waiting = this.node(pick.targetId);
    if (!waiting) {
      this.endPick();
      return false;
    }
    const card = target.closest('[data-canvas-item-id]');
    if (!card) {
      if (target.closest('button, [data-canvas-connection-handle]')) return false;
      this.model.showToast(connectTexts.pickEmptyBoard);
      return true;
    }
    const candidate = this.node(card.getAttribute('data-canvas-item-id'));
    if (!candidate) return true;
    // The waiting node's own controls keep working.
    if (candidate.id === waiting.id) return false;
    const verdict = pickVerdict(waiting, candidate);
    if (!verdict.ok) {
      this.model.showToast(verdict.message);
      return true;
    }
    if (this.model.connectInput(candidate.id, waiting.id, pick.role)) this.endPick();
    // A fusion node says itself why it took nothing.
    else if (!isFusion(waiting)) this.model.showToast(connectTexts.pickWantsImage);
    return true;
  }

  // ---- curves that follow a node drag or resize ----

  gestureStarted(ids: readonly string[]): void {
    const moving = new Set(ids);
    this.follow = [];
    const content = this.surface.content;
    if (content) {
      for (const g of content.querySelectorAll<SVGGElement>('[data-canvas-connection]')) {
        const key = g.getAttribute('data-canvas-connection') ?? '';
        const at = key.indexOf('->');
        if (at < 0) continue;
        const source = key.slice(0, at);
        const target = key.slice(at + 2);
        if (moving.has(source) || moving.has(target)) {
          this.follow.push({
            source,
            target,
            paths: [...g.querySelectorAll('path')],
            start: g.querySelector<SVGCircleElement>('[data-canvas-connection-dot="start"]'),
            end: g.querySelector<SVGCircleElement>('[data-canvas-connection-dot="end"]'),
          });
        }
      }
    }
    this.set({ moving, menu: null, inputMenuNodeId: null, inputMenuSlot: null });
  }

  /** The live boxes of the moving nodes: the curves touching them are recomputed. */
  gestureMoved(boxes: ReadonlyMap<string, Box>): void {
    if (this.follow.length === 0) return;
    const byId = new Map(this.model.nodes.map((n) => [n.id, n]));
    const box = (id: string) => boxes.get(id) ?? (byId.get(id) ? layoutBox(byId.get(id)!) : null);
    for (const link of this.follow) {
      const s = box(link.source);
      const t = box(link.target);
      if (!s || !t) continue;
      const from = sourcePort(s);
      const to = targetPort(t);
      const d = curveBetween(from, to);
      for (const p of link.paths) p.setAttribute('d', d);
      link.start?.setAttribute('cx', String(from.x));
      link.start?.setAttribute('cy', String(from.y));
      link.end?.setAttribute('cx', String(to.x));
      link.end?.setAttribute('cy', String(to.y));
    }
  }

  gestureEnded(): void {
    // The data may not have changed (a cancel): the curves go back to what it says.
    this.gestureMoved(new Map());
    this.follow = [];
    if (this.state.moving.size > 0) this.set({ moving: new Set() });
  }

  /** Escape: drags, menus and the pick end. Gives whether anything was open. */
  cancelAll(): boolean {
    const any = Boolean(this.drag || this.state.menu || this.state.inputMenuNodeId || this.model.inputPick);
    this.cancelDrag();
    if (this.state.menu || this.state.inputMenuNodeId) this.set({ menu: null, inputMenuNodeId: null, inputMenuSlot: null });
    this.endPick();
    return any;
  }

  dispose(): void {
    this.cancelDrag();
    this.endPick();
    this.signal.clear();
  }
}
