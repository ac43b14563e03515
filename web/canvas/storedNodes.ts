// What the store holds for the active canvas, as far as the page knows: every node it was sent,
// in stored order. Patches and full replaces both move it, at the moment they are sent (the
// library's commands run one at a time in call order), so a full save can tell whether the board
// still differs from the store whatever mix of writes carried the last changes.
import type { CanvasNodeRecord } from './types';

export class StoredNodes {
  /** Node id -> the JSON text last sent for it, in the store's order; null when unknown. */
  private nodes: Map<string, string> | null = new Map();

  /** The store now holds exactly `nodes` (a load or a full replace). */
  replaced(nodes: readonly CanvasNodeRecord[]): void {
    this.nodes = new Map(nodes.map((n) => [n.id, JSON.stringify(n)]));
  }

  /** The store took these nodes in place; new ones go after every stored node. */
  patched(nodes: readonly CanvasNodeRecord[]): void {
    if (!this.nodes) return;
    for (const n of nodes) this.nodes.set(n.id, JSON.stringify(n));
  }

  /** A write failed: what the store holds is no longer known, so the next full save sends all. */
  forget(): void {
    this.nodes = null;
  }

  /** Whether the store holds exactly these (serialised) nodes in this order. */
  matches(nodes: readonly CanvasNodeRecord[]): boolean {
    if (!this.nodes || this.nodes.size !== nodes.length) return false;
    let i = 0;
    for (const [id, json] of this.nodes) {
      const n = nodes[i++];
      if (n.id !== id || JSON.stringify(n) !== json) return false;
    }
    return true;
  }
}
