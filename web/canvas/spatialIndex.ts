// A grid over the board that finds the nodes near a rectangle without looking at the others: each
// node is filed under every cell its box touches. The model keeps it in step with every change of
// the node list, so a marquee on a board of thousands of nodes tests only the few near it.
import type { NodeChange } from './nodeChanges';
import type { Box, CanvasNodeRecord } from './types';

/** Board pixels per cell: a few nodes of usual size per cell. */
export const GRID_CELL = 512;

// Cells are numbered row-major under a width far beyond any board (20,000 px and its growth).
const ROW = 1 << 20;

interface Filed {
  node: CanvasNodeRecord;
  cells: number[];
}

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export class SpatialIndex {
  private readonly cells = new Map<number, Set<string>>();
  private readonly filed = new Map<string, Filed>();
  /** List position of every node, for results in drawing order; rebuilt when the list changes shape. */
  private order: Map<string, number> | null = null;
  private list: readonly CanvasNodeRecord[] = [];
  /** How many nodes the last query looked at (what "near" cost). */
  lastTested = 0;

  constructor(private readonly cell = GRID_CELL) {}

  get size(): number {
    return this.filed.size;
  }

  private cellsOf(b: Box): number[] {
    const x0 = Math.max(0, Math.floor(b.x / this.cell));
    const y0 = Math.max(0, Math.floor(b.y / this.cell));
    const x1 = Math.max(x0, Math.floor((b.x + Math.max(0, b.width)) / this.cell));
    const y1 = Math.max(y0, Math.floor((b.y + Math.max(0, b.height)) / this.cell));
    const out: number[] = [];
    for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) out.push(y * ROW + x);
    return out;
  }

  private insert(node: CanvasNodeRecord): void {
    const cells = this.cellsOf(node);
    for (const c of cells) {
      let set = this.cells.get(c);
      if (!set) this.cells.set(c, (set = new Set()));
      set.add(node.id);
    }
    this.filed.set(node.id, { node, cells });
  }

  private remove(id: string): void {
    const f = this.filed.get(id);
    if (!f) return;
    for (const c of f.cells) {
      const set = this.cells.get(c);
      if (!set) continue;
      set.delete(id);
      if (set.size === 0) this.cells.delete(c);
    }
    this.filed.delete(id);
  }

  /** Files a whole list anew (a loaded canvas). */
  rebuild(nodes: readonly CanvasNodeRecord[]): void {
    this.cells.clear();
    this.filed.clear();
    for (const n of nodes) this.insert(n);
    this.list = nodes;
    this.order = null;
  }

  /** Follows one replacement of the list: added, moved or resized, and removed nodes. */
  apply(changes: readonly NodeChange[], nodes: readonly CanvasNodeRecord[]): void {
    for (const c of changes) {
      if (c.kind === 'removed') {
        // A reordered list comes as removed and added: only drop what the list no longer holds.
        if (this.filed.get(c.node.id)?.node === c.node) this.remove(c.node.id);
        this.order = null;
      } else if (c.kind === 'added') {
        this.remove(c.node.id);
        this.insert(c.node);
        this.order = null;
      } else {
        const { before, after } = c;
        if (before.x === after.x && before.y === after.y && before.width === after.width && before.height === after.height) {
          const f = this.filed.get(after.id);
          if (f) f.node = after;
          else this.insert(after);
        } else {
          this.remove(after.id);
          this.insert(after);
        }
      }
    }
    this.list = nodes;
  }

  /** The nodes whose box overlaps `rect` strictly, in list order. */
  query(rect: Box): CanvasNodeRecord[] {
    const seen = new Set<string>();
    const hits: CanvasNodeRecord[] = [];
    let tested = 0;
    for (const c of this.cellsOf(rect)) {
      const set = this.cells.get(c);
      if (!set) continue;
      for (const id of set) {
        if (seen.has(id)) continue;
        seen.add(id);
        tested += 1;
        const node = this.filed.get(id)?.node;
        if (node && overlaps(node, rect)) hits.push(node);
      }
    }
    this.lastTested = tested;
    if (hits.length > 1) {
      const order = this.positions();
      hits.sort((a, b) => (order.get(a.id) ?? 0) - (order.get(b.id) ?? 0));
    }
    return hits;
  }

  private positions(): Map<string, number> {
    if (!this.order) {
      this.order = new Map();
      this.list.forEach((n, i) => this.order!.set(n.id, i));
    }
    return this.order;
  }
}
