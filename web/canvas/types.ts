// The canvas workbench's records as the page holds them.
import type { LibraryItem } from '../library/types';

export interface CanvasGroupRef {
  id: string;
  name: string;
}

export interface CanvasAiOutput {
  id?: string;
  status?: string;
  mediaType?: string;
  url?: string;
  path?: string;
  thumbnail?: string;
  name?: string;
  prompt?: string;
  generatedAt?: number;
  width?: number;
  height?: number;
  cacheStatus?: string;
  [key: string]: unknown;
}

export interface CanvasAi {
  type?: string;
  status?: string;
  error?: string;
  prompt?: string;
  generatedAt?: number;
  presetId?: string;
  presetLabel?: string;
  count?: number;
  aspectRatio?: string;
  outputs?: CanvasAiOutput[];
  [key: string]: unknown;
}

export interface CanvasNodeRecord {
  id: string;
  item: LibraryItem;
  x: number;
  y: number;
  width: number;
  height: number;
  inputs?: string[];
  canvasGroup?: CanvasGroupRef;
  textMode?: string;
  ai?: CanvasAi;
  threeScene?: Record<string, unknown>;
  workflowGroup?: Record<string, unknown>;
  workflowSlotAssets?: Record<string, unknown>;
  workflowBridge?: Record<string, unknown>;
  designAgentConfig?: Record<string, unknown>;
  contextRouting?: Record<string, unknown>;
  sourceCanvasNodeId?: string;
  orphanAssetId?: string;
  orphanReason?: string;
  [key: string]: unknown;
}

export interface CanvasRecord {
  id: string;
  projectId: string;
  libraryId: string;
  name: string;
  description?: string;
  thumbnailPath?: string | null;
  sortOrder: number;
  isActive: boolean;
  isSnapshot: boolean;
  sourceCanvasId?: string | null;
  createdAt: number;
  updatedAt: number;
  lastOpenedAt: number;
  deletedAt?: number | null;
}

export interface BoardSize {
  width: number;
  height: number;
}

export interface ScrollPosition {
  left: number;
  top: number;
}

/** The legacy canvas file's record of the active canvas. */
export interface CanvasState {
  items: CanvasNodeRecord[];
  size: BoardSize;
  scale: number;
  scroll: ScrollPosition;
  updatedAt: number;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A board rectangle that the surface shows. */
export type ViewRect = Box;

/** The visible part of the board, for placing new nodes without a point. */
export interface PlacementView {
  scrollLeft: number;
  scrollTop: number;
  clientWidth: number;
  clientHeight: number;
  scale: number;
}

/** What code that puts nodes on the board needs of the canvas model. */
export interface NodeBoard {
  readonly nodes: readonly CanvasNodeRecord[];
  readonly activeCanvasId: string;
  readonly host: {
    clientToBoard?(clientX: number, clientY: number): { x: number; y: number };
    placementView?(): PlacementView | null;
  } | null;
  addNodes(nodes: readonly (CanvasNodeRecord | null | undefined)[], options?: { label?: string; select?: boolean }): number;
  showToast(message: string): void;
}
