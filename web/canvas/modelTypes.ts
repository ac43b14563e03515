// The canvas model's shapes: what the surface offers it, its options, and the page state it
// publishes.
import type { PlacementView } from './additions';
import type { CanvasApi } from './canvasApi';
import type { BoardSize, CanvasNodeRecord, CanvasRecord, ScrollPosition } from './types';

/** What the surface offers the model (absent while the workbench is closed). */
export interface CanvasSurfaceHost {
  scroll(): ScrollPosition;
  /** Applies the scroll in the next frame, clamped to the board. */
  restoreScroll(scroll: ScrollPosition): void;
  /** DOM attributes of nodes whose selection changed, at once. */
  selectionChanged(previous: ReadonlySet<string>, next: ReadonlySet<string>): void;
  /** Image-quality work is cancelled and its caches forgotten. */
  resetImageQuality(): void;
  /** Drops gestures, menus and the marquee. */
  cancelTransient(): void;
  /** After a load: bring a node into view when none is visible. */
  revealNearestNode(canvasId: string): void;
  /** A view refresh that was held back by an interaction. */
  interactionEnded(): void;
  /** Board point for paste without a pointer (null: offsets). */
  clientToBoard?(clientX: number, clientY: number): { x: number; y: number };
  focusNode?(id: string): void;
  fitNodes?(ids?: readonly string[]): void;
  /** The visible board for placing new nodes without a point. */
  placementView?(): PlacementView | null;
}

export interface CanvasModelOptions {
  api?: CanvasApi;
  toast?: (message: string) => void;
  /** The library's undo, run when the board has nothing to undo. */
  libraryUndo?: () => boolean;
}

/** A fusion node's two inputs: the base image and the intent (style) image. */
export type FusionSlot = 'base' | 'intent';

/** A target waiting for the user to click the node that becomes its input. */
export interface InputPick {
  targetId: string;
  /** The fusion slot being chosen. */
  role?: FusionSlot;
}

export interface CanvasPageState {
  canvases: CanvasRecord[];
  activeCanvasId: string;
  trashCount: number;
  nodes: CanvasNodeRecord[];
  size: BoardSize;
  scale: number;
  loaded: boolean;
  /** A database load failed; nothing is saved until a retry succeeds. */
  loadFailed: boolean;
  workbenchOpen: boolean;
  switching: boolean;
}
