// The board's undo history: at most six steps, newest last, no redo. A step keeps what the
// board looked like around the nodes (selection, size, scroll) when it began, and every node
// change made after it; undoing plays those changes backwards.
import { reverseChanges, type NodeChange } from './nodeChanges';
import type { BoardSize, CanvasNodeRecord, ScrollPosition } from './types';

export const CANVAS_UNDO_LIMIT = 6;

export interface CanvasUndoStep {
  label: string;
  selectedIds: string[];
  size: BoardSize;
  scroll: ScrollPosition;
  createdAt: number;
  /** The node changes since the step began, one list per replacement, oldest first. */
  changes: (readonly NodeChange[])[];
}

export class CanvasUndoHistory {
  private entries: CanvasUndoStep[] = [];
  restoring = false;

  get size(): number {
    return this.entries.length;
  }

  /** Begins a step; gives false while an undo is being applied. */
  push(label: string, state: { selectedIds: readonly string[]; size: BoardSize; scroll: ScrollPosition }): boolean {
    if (this.restoring) return false;
    this.entries.push({
      label,
      selectedIds: [...state.selectedIds],
      size: { ...state.size },
      scroll: { ...state.scroll },
      createdAt: Date.now(),
      changes: [],
    });
    if (this.entries.length > CANVAS_UNDO_LIMIT) this.entries.splice(0, this.entries.length - CANVAS_UNDO_LIMIT);
    return true;
  }

  /** Node changes join the newest step (whatever made them), so undoing it gives the board back. */
  record(changes: readonly NodeChange[]): void {
    if (this.restoring || changes.length === 0) return;
    this.entries.at(-1)?.changes.push(changes);
  }

  pop(): CanvasUndoStep | undefined {
    return this.entries.pop();
  }

  clear(): void {
    this.entries = [];
  }
}

/** The node list before `step` began, from the list as it is now. */
export function nodesBefore(step: CanvasUndoStep, nodes: readonly CanvasNodeRecord[]): CanvasNodeRecord[] {
  let list = [...nodes];
  for (let i = step.changes.length - 1; i >= 0; i--) list = reverseChanges(list, step.changes[i]);
  return list;
}
