// The board's node list as a store that says what each replacement changed: nodes added,
// updated or removed, with the places they held. The persistence decides from the changes how to
// save them, and the undo keeps them to play them backwards.
import { Signal } from '../shared/store';
import type { CanvasNodeRecord } from './types';

export type NodeChange =
  | { kind: 'added'; node: CanvasNodeRecord; index: number }
  | { kind: 'updated'; before: CanvasNodeRecord; after: CanvasNodeRecord }
  | { kind: 'removed'; node: CanvasNodeRecord; index: number };

/** How a change asks to be saved: a patch of these nodes now, after the interaction, or a replace. */
export type WriteIntent = { kind: 'patch'; ids: readonly string[] } | { kind: 'gesture'; ids: readonly string[] } | { kind: 'replace' };

export const REPLACE: WriteIntent = Object.freeze({ kind: 'replace' });

function uniqueIds(nodes: readonly CanvasNodeRecord[]): Map<string, number> | null {
  const ids = new Map<string, number>();
  for (let i = 0; i < nodes.length; i++) {
    if (ids.has(nodes[i].id)) return null;
    ids.set(nodes[i].id, i);
  }
  return ids;
}

function wholeList(prev: readonly CanvasNodeRecord[], next: readonly CanvasNodeRecord[]): NodeChange[] {
  return [
    ...prev.map((node, index): NodeChange => ({ kind: 'removed', node, index })),
    ...next.map((node, index): NodeChange => ({ kind: 'added', node, index })),
  ];
}

/**
 * What turns `prev` into `next`. Nodes that kept their id but changed their order (or lists with
 * a doubled id) come out as the whole list removed and added, so the changes always play back.
 */
export function diffNodes(prev: readonly CanvasNodeRecord[], next: readonly CanvasNodeRecord[]): NodeChange[] {
  if (prev === next) return [];
  const before = uniqueIds(prev);
  const after = uniqueIds(next);
  if (!before || !after) return wholeList(prev, next);
  const keptInPrev = prev.filter((n) => after.has(n.id));
  const keptInNext = next.filter((n) => before.has(n.id));
  if (keptInPrev.some((n, i) => n.id !== keptInNext[i].id)) return wholeList(prev, next);
  const changes: NodeChange[] = [];
  prev.forEach((node, index) => {
    if (!after.has(node.id)) changes.push({ kind: 'removed', node, index });
  });
  next.forEach((node, index) => {
    const i = before.get(node.id);
    if (i === undefined) changes.push({ kind: 'added', node, index });
    else if (prev[i] !== node) changes.push({ kind: 'updated', before: prev[i], after: node });
  });
  return changes;
}

/** The list before `changes` were made to it (`nodes` is the list they produced). */
export function reverseChanges(nodes: readonly CanvasNodeRecord[], changes: readonly NodeChange[]): CanvasNodeRecord[] {
  const added = new Set<string>();
  const before = new Map<string, CanvasNodeRecord>();
  const removed: Array<{ node: CanvasNodeRecord; index: number }> = [];
  for (const c of changes) {
    if (c.kind === 'added') added.add(c.node.id);
    else if (c.kind === 'updated') before.set(c.after.id, c.before);
    else removed.push(c);
  }
  // A node both removed and added (a reordered list) is dropped here and put back in its place.
  const list = nodes.filter((n) => !added.has(n.id)).map((n) => before.get(n.id) ?? n);
  removed.sort((a, b) => a.index - b.index);
  for (const r of removed) list.splice(r.index, 0, r.node);
  return list;
}

/** Whether a patch can carry the changes: nothing removed or moved, new nodes only at the end. */
export function patchable(changes: readonly NodeChange[], resultLength: number): boolean {
  const added = changes.filter((c) => c.kind === 'added');
  if (changes.some((c) => c.kind === 'removed')) return false;
  const indexes = added.map((c) => c.index).sort((a, b) => a - b);
  return indexes.every((index, i) => index === resultLength - indexes.length + i);
}

export class NodeStore {
  private list: CanvasNodeRecord[] = [];
  /** Every replacement: the changes (possibly none), how to save them, and whether undo made it. */
  readonly changed = new Signal<[changes: readonly NodeChange[], intent: WriteIntent, restoring: boolean]>();

  get nodes(): CanvasNodeRecord[] {
    return this.list;
  }

  /** Replaces the list and tells the listeners what changed. */
  apply(next: CanvasNodeRecord[], intent: WriteIntent = REPLACE, restoring = false): readonly NodeChange[] {
    const changes = diffNodes(this.list, next);
    this.list = next;
    this.changed.emit(changes, intent, restoring);
    return changes;
  }

  /** A loaded list: nothing changed that needs saving or undoing. */
  reset(nodes: CanvasNodeRecord[]): void {
    this.list = nodes;
  }
}
