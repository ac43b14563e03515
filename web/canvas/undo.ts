// The board's undo history: at most six snapshots, newest last, no redo.
import { deepCopy, serializeCanvasNode } from './nodes';
import type { BoardSize, CanvasNodeRecord, ScrollPosition } from './types';

export const CANVAS_UNDO_LIMIT = 6;

export interface CanvasUndoSnapshot {
  items: CanvasNodeRecord[];
  selectedIds: string[];
  size: BoardSize;
  scroll: ScrollPosition;
  label: string;
  createdAt: number;
}

export class CanvasUndoHistory {
  private entries: CanvasUndoSnapshot[] = [];
  restoring = false;

  get size(): number {
    return this.entries.length;
  }

  /**
   * `shareItems`: the caller will replace the node list rather than change its nodes, so the
   * objects can be kept instead of copies.
   */
  push(
    label: string,
    state: { items: readonly CanvasNodeRecord[]; selectedIds: readonly string[]; size: BoardSize; scroll: ScrollPosition },
    shareItems = false,
  ): boolean {
    if (this.restoring) return false;
    this.entries.push({
      items: shareItems ? [...state.items] : state.items.map((n) => deepCopy(serializeCanvasNode(n))),
      selectedIds: [...state.selectedIds],
      size: { ...state.size },
      scroll: { ...state.scroll },
      label,
      createdAt: Date.now(),
    });
    if (this.entries.length > CANVAS_UNDO_LIMIT) this.entries.splice(0, this.entries.length - CANVAS_UNDO_LIMIT);
    return true;
  }

  pop(): CanvasUndoSnapshot | undefined {
    return this.entries.pop();
  }

  clear(): void {
    this.entries = [];
  }
}
