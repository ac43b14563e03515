// The board's undo history: at most six steps, newest last, no redo. A step keeps what the
// board looked like around the nodes (selection, size, scroll) when it began, and every node
// change made after it; undoing plays those changes backwards.
import { diffNodes, reverseChanges, type NodeChange } from './nodeChanges';
import type { BoardSize, CanvasNodeRecord, ScrollPosition } from './types';

export const CANVAS_UNDO_LIMIT = 6;
/** A step with more change lists than this folds them into one. */
export const CANVAS_UNDO_FOLD_AT = 32;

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

  /**
   * Node changes join the newest step (whatever made them), so undoing it gives the board back.
   * `nodes` is the list they produced: a step that gathers many lists is folded into one, so a
   * long run of background updates keeps one change per node, not one per update.
   */
  record(changes: readonly NodeChange[], nodes?: readonly CanvasNodeRecord[]): void {
    if (this.restoring || changes.length === 0) return;
    const step = this.entries.at(-1);
    if (!step) return;
    step.changes.push(changes);
    if (nodes && step.changes.length > CANVAS_UNDO_FOLD_AT) step.changes = [diffNodes(nodesBefore(step, nodes), nodes)];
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
