// Generations the page runs, per canvas and node: while one runs, a reload of the canvas keeps the
// node as the page holds it (its progress is the page's, not yet the store's).
import type { CanvasNodeRecord } from './types';

export class CanvasRuns {
  private readonly active = new Map<string, Map<string, number>>();

  begin(canvasId: string, nodeId: string): void {
    let runs = this.active.get(canvasId);
    if (!runs) this.active.set(canvasId, (runs = new Map()));
    runs.set(nodeId, (runs.get(nodeId) ?? 0) + 1);
  }

  end(canvasId: string, nodeId: string): void {
    const runs = this.active.get(canvasId);
    if (!runs) return;
    const left = (runs.get(nodeId) ?? 0) - 1;
    if (left > 0) runs.set(nodeId, left);
    else runs.delete(nodeId);
    if (runs.size === 0) this.active.delete(canvasId);
  }

  ids(canvasId: string): Set<string> {
    return new Set(this.active.get(canvasId)?.keys() ?? []);
  }
}

/** The loaded rows, with the running nodes the page holds in their place (and after, if missing). */
export function keepRunningNodes(raw: unknown[], runs: ReadonlySet<string>, held: readonly CanvasNodeRecord[]): unknown[] {
  if (runs.size === 0) return raw;
  const cached = new Map(held.map((n) => [n.id, n]));
  const seen = new Set<string>();
  const items = raw.map((r) => {
    const id = (r as { id?: unknown })?.id;
    if (typeof id === 'string') seen.add(id);
    return typeof id === 'string' && runs.has(id) && cached.has(id) ? cached.get(id) : r;
  });
  for (const id of runs) if (!seen.has(id) && cached.has(id)) items.push(cached.get(id));
  return items;
}
