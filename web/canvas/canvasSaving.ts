// The board's persistence: it listens to the node store's changes and decides how each reaches
// the library (a patch of the nodes, after the interaction or soon, or a full replace of the set),
// debounces the saves of the canvas state, and queues every write of a canvas behind the last one.
import type { CanvasApi } from './canvasApi';
import { patchable, type NodeChange, type WriteIntent } from './nodeChanges';
import { serializeCanvasNode, serializeNodes } from './nodes';
import { canvasLogs } from './strings';
import { StoredNodes } from './storedNodes';
import { timed } from './timings';
import type { BoardSize, CanvasNodeRecord, CanvasState } from './types';

export const PATCH_DELAY_MS = 700;
export const SAVE_DELAY_MS = 320;
/** A save that only carries a new scroll or zoom: the whole state is large, so it waits longer. */
export const VIEW_SAVE_DELAY_MS = 3000;
export const INTERACTION_END_MS = 900;

/** What one change of the node list sends: nodes to patch soon, nodes to patch after the gesture, a replace. */
export interface SavePlan {
  patch: string[];
  dirty: string[];
  /** The state save that follows also replaces the stored node set when it differs. */
  syncNodes: boolean;
}

/**
 * A targeted edit (or new nodes at the end) goes out as a patch of its nodes; a gesture's nodes wait
 * for the interaction to end; anything else, and every removal or reordering, replaces the whole set.
 */
export function planSave(changes: readonly NodeChange[], intent: WriteIntent, resultLength: number): SavePlan {
  if (intent.kind === 'replace' || !patchable(changes, resultLength)) return { patch: [], dirty: [], syncNodes: true };
  if (intent.kind === 'gesture') return { patch: [], dirty: [...intent.ids], syncNodes: false };
  return { patch: [...intent.ids], dirty: [], syncNodes: false };
}

/** What the persistence reads of the model. */
export interface CanvasSavingHost {
  readonly api: CanvasApi;
  loaded(): boolean;
  activeCanvasId(): string;
  size(): BoardSize;
  nodes(): CanvasNodeRecord[];
  cached(canvasId: string): CanvasNodeRecord[] | undefined;
  buildCanvasState(items?: CanvasNodeRecord[]): CanvasState;
  /** A view refresh that was held back by an interaction. */
  interactionEnded(): void;
}

export class CanvasSaving {
  private readonly queues = new Map<string, Promise<void>>();
  /** What the store holds for the active canvas (moved by every patch and replace sent). */
  private readonly stored = new StoredNodes();
  private readonly pendingPatch = new Set<string>();
  private readonly dirty = new Set<string>();
  private patchTimer: ReturnType<typeof setTimeout> | undefined;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  private interactionTimer: ReturnType<typeof setTimeout> | undefined;
  private syncOnNextSave = false;
  private lastStateItems: CanvasNodeRecord[] | null = null;
  private lastStateSize: BoardSize | null = null;
  private saveDeferred = false;
  private interacting = false;

  constructor(private readonly host: CanvasSavingHost) {}

  get isInteracting(): boolean {
    return this.interacting;
  }

  /** The node store's listener. */
  nodesChanged = (changes: readonly NodeChange[], intent: WriteIntent): void => {
    const plan = planSave(changes, intent, this.host.nodes().length);
    this.scheduleCanvasSave({ syncNodes: plan.syncNodes });
    if (plan.patch.length > 0) this.queueNodePatch(plan.patch);
    if (plan.dirty.length > 0) this.markNodesDirty(plan.dirty);
  };

  /** A canvas was loaded: the store holds exactly these nodes. */
  loaded(nodes: readonly CanvasNodeRecord[]): void {
    this.stored.replaced(serializeNodes(nodes));
  }

  // ---- queues ----

  queueCanvasPersistence(canvasId: string, job: () => Promise<unknown>): Promise<void> {
    const previous = this.queues.get(canvasId) ?? Promise.resolve();
    const run = previous
      .catch(() => undefined)
      .then(job)
      .then(
        () => undefined,
        (error: unknown) => {
          console.warn(canvasLogs.backgroundFailed, error);
          throw error;
        },
      );
    const settled = run.catch(() => undefined);
    this.queues.set(canvasId, settled);
    void settled.then(() => {
      if (this.queues.get(canvasId) === settled) this.queues.delete(canvasId);
    });
    return run;
  }

  async waitCanvasPersistence(canvasId: string): Promise<void> {
    await (this.queues.get(canvasId) ?? Promise.resolve()).catch(() => undefined);
  }

  persistBackgroundNode(canvasId: string, node: CanvasNodeRecord): Promise<void> {
    const nodes = [serializeCanvasNode(node)];
    return this.queueCanvasPersistence(canvasId, () => this.sendNodePatch(canvasId, nodes)).catch(() => undefined);
  }

  // Writes to the active canvas move the known stored state as they are sent.
  private async sendNodePatch(canvasId: string, nodes: CanvasNodeRecord[]): Promise<void> {
    const tracked = canvasId === this.host.activeCanvasId();
    if (tracked) this.stored.patched(nodes);
    try {
      await timed('save patch send', () => this.host.api.patchCanvasNodes(canvasId, nodes));
    } catch (error) {
      if (tracked && canvasId === this.host.activeCanvasId()) this.stored.forget();
      throw error;
    }
  }

  private async sendNodeReplace(canvasId: string, nodes: CanvasNodeRecord[]): Promise<void> {
    const tracked = canvasId === this.host.activeCanvasId();
    if (tracked) this.stored.replaced(nodes);
    try {
      await this.host.api.updateCanvasNodes(canvasId, nodes, nodes.length === 0);
    } catch (error) {
      if (tracked && canvasId === this.host.activeCanvasId()) this.stored.forget();
      throw error;
    }
  }

  // ---- saving ----

  queueNodePatch(ids: readonly string[] = []): void {
    if (!this.host.loaded()) return;
    for (const id of ids) this.pendingPatch.add(id);
    if (this.pendingPatch.size === 0 || this.interacting) return;
    if (this.patchTimer !== undefined) clearTimeout(this.patchTimer);
    this.patchTimer = setTimeout(() => {
      this.patchTimer = undefined;
      void this.sendPatch();
    }, PATCH_DELAY_MS);
  }

  private async sendPatch(): Promise<void> {
    if (this.interacting || this.pendingPatch.size === 0) return;
    const ids = new Set(this.pendingPatch);
    this.pendingPatch.clear();
    const canvasId = this.host.activeCanvasId();
    const nodes = timed('save patch build', () => this.host.nodes().filter((n) => ids.has(n.id)).map(serializeCanvasNode));
    if (nodes.length === 0) return;
    try {
      await this.sendNodePatch(canvasId, nodes);
    } catch (error) {
      for (const id of ids) this.pendingPatch.add(id);
      console.warn(canvasLogs.patchFailed, error);
    }
  }

  markNodesDirty(ids: readonly string[]): void {
    for (const id of ids) this.dirty.add(id);
  }

  flushDirtyNodes(): void {
    const ids = [...this.dirty];
    this.dirty.clear();
    this.queueNodePatch(ids);
    if (this.saveDeferred) {
      this.saveDeferred = false;
      this.scheduleCanvasSave({ syncNodes: this.syncOnNextSave });
    }
  }

  scheduleCanvasSave({ syncNodes = false }: { syncNodes?: boolean } = {}): void {
    if (!this.host.loaded()) return;
    this.syncOnNextSave = this.syncOnNextSave || syncNodes;
    if (this.interacting) {
      this.saveDeferred = true;
      return;
    }
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    const viewOnly = !this.syncOnNextSave && this.host.nodes() === this.lastStateItems && this.host.size() === this.lastStateSize;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = undefined;
      if (this.interacting) {
        this.saveDeferred = true;
        return;
      }
      const sync = this.syncOnNextSave;
      this.syncOnNextSave = false;
      void this.writeCanvasState({ syncNodes: sync });
    }, viewOnly ? VIEW_SAVE_DELAY_MS : SAVE_DELAY_MS);
  }

  async writeCanvasState({ syncNodes = false }: { syncNodes?: boolean } = {}): Promise<void> {
    if (!this.host.loaded()) return;
    if (this.interacting) {
      this.saveDeferred = true;
      this.syncOnNextSave = this.syncOnNextSave || syncNodes;
      return;
    }
    const state = timed('save build', () => this.host.buildCanvasState());
    this.lastStateItems = this.host.nodes();
    this.lastStateSize = this.host.size();
    const canvasId = this.host.activeCanvasId();
    const saving = timed('save send', () => this.host.api.saveCanvasState(state)).catch((error: unknown) => console.warn(canvasLogs.stateFailed, error));
    if (syncNodes && !this.stored.matches(state.items)) {
      try {
        await this.sendNodeReplace(canvasId, state.items);
      } catch (error) {
        console.warn(canvasLogs.syncFailed, error);
      }
    }
    await saving;
  }

  /** Sends what the active canvas holds before it is left; a failed node replace rejects. */
  async flushActiveCanvas(): Promise<void> {
    if (this.patchTimer !== undefined) clearTimeout(this.patchTimer);
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    this.patchTimer = undefined;
    this.saveTimer = undefined;
    this.pendingPatch.clear();
    this.dirty.clear();
    const canvasId = this.host.activeCanvasId();
    if (!this.host.loaded()) return;
    const state = this.host.buildCanvasState();
    if (this.stored.matches(state.items)) {
      await this.host.api.saveCanvasState(state).catch(() => undefined);
      await this.waitCanvasPersistence(canvasId);
      return;
    }
    const cached = this.host.cached(canvasId);
    const nodes = cached ? serializeNodes(cached) : state.items;
    await this.queueCanvasPersistence(canvasId, () => this.sendNodeReplace(canvasId, nodes));
    await this.host.api.saveCanvasState({ ...state, items: nodes }).catch(() => undefined);
  }

  // ---- interactions ----

  /** Gestures, zooms and pans hold back saves; `false` ends the interaction after `delayMs`. */
  setInteracting(on: boolean, delayMs = INTERACTION_END_MS): void {
    if (this.interactionTimer !== undefined) clearTimeout(this.interactionTimer);
    this.interactionTimer = undefined;
    if (on) {
      this.interacting = true;
      return;
    }
    const end = () => {
      this.interactionTimer = undefined;
      this.interacting = false;
      this.flushDirtyNodes();
      this.host.interactionEnded();
    };
    if (delayMs <= 0) end();
    else this.interactionTimer = setTimeout(end, delayMs);
  }

  dispose(): void {
    for (const t of [this.patchTimer, this.saveTimer, this.interactionTimer]) {
      if (t !== undefined) clearTimeout(t);
    }
  }
}
