// The canvas workbench's model: the canvas list, the active canvas's nodes (mirrored for
// synchronous reads), the per-canvas cache and persistence queues, the debounced saves, the
// selection, the undo history and the board clipboard. The surface (CanvasWorkbench) draws it.
import { errorMessage } from '../shared/bridge';
import { showToast as sharedToast } from '../shared/toast';
import { layoutCanvasNodes, layoutInput, snap } from './arrange';
import { canvasApi, type CanvasApi } from './canvasApi';
import { acceptsInput, cleanGroupName, inputsAfterConnect, isFusion, isImageLike, isTargetCapable, kindLabel } from './connections';
import { expandWithGroups, pasteCopies } from './gestures';
import { makeCanvasGroupId } from './nodes';
import {
  boardSizeForNodes,
  clampScale,
  deepCopy,
  DEFAULT_BOARD,
  DEFAULT_CANVAS_ID,
  fallbackCanvasRecord,
  normalizeCanvasState,
  serializeCanvasNode,
  serializeNodes,
  sortCanvases,
} from './nodes';
import { arrangeTexts, canvasLogs, canvasTexts, connectionTexts, groupTexts, undoLabels } from './strings';
import type { BoardSize, CanvasNodeRecord, CanvasRecord, CanvasState, ScrollPosition } from './types';
import { StoredNodes } from './storedNodes';
import { CanvasUndoHistory } from './undo';
import type { PlacementView } from './additions';
import { LibraryAssetAdder, type LibraryAssetOptions } from './pick/libraryAssets';
import { boardCovering } from './viewport';

export const PATCH_DELAY_MS = 700;
export const SAVE_DELAY_MS = 320;
/** A save that only carries a new scroll or zoom: the whole state is large, so it waits longer. */
export const VIEW_SAVE_DELAY_MS = 3000;
export const INTERACTION_END_MS = 900;
export const LOAD_RETRY_FIRST_MS = 2000;
export const LOAD_RETRY_MAX_MS = 30_000;
export const LOAD_RETRY_LIMIT = 20;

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

type Listener = () => void;

/** A target waiting for the user to click the node that becomes its input. */
export interface InputPick {
  targetId: string;
  /** The fusion slot being chosen. */
  role?: 'base' | 'intent';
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

export class CanvasModel {
  readonly api: CanvasApi;
  private readonly toast: (message: string) => void;
  libraryUndo: (() => boolean) | undefined;

  private state: CanvasPageState = {
    canvases: [],
    activeCanvasId: DEFAULT_CANVAS_ID,
    trashCount: 0,
    nodes: [],
    size: { ...DEFAULT_BOARD },
    scale: 1,
    loaded: false,
    loadFailed: false,
    workbenchOpen: false,
    switching: false,
  };
  private readonly listeners = new Set<Listener>();
  private readonly selectionListeners = new Set<(ids: readonly string[]) => void>();

  /** The current node list, read and written synchronously by every operation. */
  private mirror: CanvasNodeRecord[] = [];
  private readonly cache = new Map<string, CanvasNodeRecord[]>();
  private readonly activeRuns = new Map<string, Map<string, number>>();
  private readonly queues = new Map<string, Promise<void>>();
  /** What the store holds for the active canvas (moved by every patch and replace sent). */
  private readonly stored = new StoredNodes();
  private readonly pendingPatch = new Set<string>();
  private readonly dirty = new Set<string>();
  private patchTimer: ReturnType<typeof setTimeout> | undefined;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  private interactionTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private syncOnNextSave = false;
  private lastStateItems: CanvasNodeRecord[] | null = null;
  private lastStateSize: BoardSize | null = null;
  private saveDeferred = false;
  private alreadyPatched = false;
  private interacting = false;
  private loadAttempts = 0;
  private rememberedScroll: ScrollPosition = { left: 0, top: 0 };
  private selection: string[] = [];
  private clipboard: CanvasNodeRecord[] = [];
  private pick: InputPick | null = null;
  private readonly pickListeners = new Set<(pick: InputPick | null) => void>();
  preferBoardClipboard = false;
  readonly undo = new CanvasUndoHistory();
  host: CanvasSurfaceHost | null = null;
  private disposed = false;

  constructor(options: CanvasModelOptions = {}) {
    this.api = options.api ?? canvasApi;
    this.toast = options.toast ?? sharedToast;
    this.libraryUndo = options.libraryUndo;
  }

  // ---- page state ----

  get(): CanvasPageState {
    return this.state;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): CanvasPageState => this.state;

  private set(patch: Partial<CanvasPageState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  get nodes(): CanvasNodeRecord[] {
    return this.mirror;
  }

  get activeCanvasId(): string {
    return this.state.activeCanvasId;
  }

  get isInteracting(): boolean {
    return this.interacting;
  }

  get isLoaded(): boolean {
    return this.state.loaded;
  }

  // ---- node list ----

  private commit(next: CanvasNodeRecord[]): void {
    this.mirror = next;
    this.cache.set(this.state.activeCanvasId, next);
    this.set({ nodes: next });
    this.nodeListChanged();
  }

  /** A change of the node list asks for a save: a full replace unless it was sent as a patch. */
  private nodeListChanged(): void {
    if (this.alreadyPatched) {
      this.alreadyPatched = false;
      this.scheduleCanvasSave({ syncNodes: false });
    } else {
      this.scheduleCanvasSave({ syncNodes: true });
    }
  }

  updateCanvasNodes(transform: (nodes: CanvasNodeRecord[]) => CanvasNodeRecord[]): void {
    this.commit(transform(this.mirror));
  }

  /** The same, but nothing happens when the transform gives back the same list. */
  updateCanvasNodesDeferred(transform: (nodes: CanvasNodeRecord[]) => CanvasNodeRecord[]): void {
    const next = transform(this.mirror);
    if (next === this.mirror) return;
    this.commit(next);
  }

  /** An edit of known nodes: sent as a patch of those nodes, not as a full replace. */
  editNodes(ids: readonly string[], transform: (node: CanvasNodeRecord) => CanvasNodeRecord): void {
    const wanted = new Set(ids);
    let changed = false;
    const next = this.mirror.map((n) => {
      if (!wanted.has(n.id)) return n;
      const m = transform(n);
      if (m !== n) changed = true;
      return m;
    });
    if (!changed) return;
    this.alreadyPatched = true;
    this.commit(next);
    this.queueNodePatch(ids);
  }

  /** The result of a gesture: the nodes' new boxes, patched once the interaction has ended. */
  commitGesture(boxes: ReadonlyMap<string, { x: number; y: number; width?: number; height?: number }>): void {
    let changed = false;
    const next = this.mirror.map((n) => {
      const b = boxes.get(n.id);
      if (!b) return n;
      changed = true;
      return { ...n, x: Math.max(0, b.x), y: Math.max(0, b.y), width: b.width ?? n.width, height: b.height ?? n.height };
    });
    if (!changed) return;
    this.alreadyPatched = true;
    this.commit(next);
    this.markNodesDirty([...boxes.keys()]);
  }

  nodesOfCanvas(canvasId: string): CanvasNodeRecord[] {
    if (canvasId === this.state.activeCanvasId && !this.state.switching) return this.mirror;
    return this.cache.get(canvasId) ?? [];
  }

  writeNodesOfCanvas(canvasId: string, nodes: CanvasNodeRecord[]): void {
    this.cache.set(canvasId, nodes);
    if (canvasId === this.state.activeCanvasId) {
      this.mirror = nodes;
      this.set({ nodes });
      this.nodeListChanged();
    }
  }

  beginCanvasRun(canvasId: string, nodeId: string): void {
    let runs = this.activeRuns.get(canvasId);
    if (!runs) this.activeRuns.set(canvasId, (runs = new Map()));
    runs.set(nodeId, (runs.get(nodeId) ?? 0) + 1);
  }

  endCanvasRun(canvasId: string, nodeId: string): void {
    const runs = this.activeRuns.get(canvasId);
    if (!runs) return;
    const left = (runs.get(nodeId) ?? 0) - 1;
    if (left > 0) runs.set(nodeId, left);
    else runs.delete(nodeId);
    if (runs.size === 0) this.activeRuns.delete(canvasId);
  }

  activeRunIds(canvasId: string): Set<string> {
    return new Set(this.activeRuns.get(canvasId)?.keys() ?? []);
  }

  // ---- persistence queues ----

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
    const tracked = canvasId === this.state.activeCanvasId;
    if (tracked) this.stored.patched(nodes);
    try {
      await this.api.patchCanvasNodes(canvasId, nodes);
    } catch (error) {
      if (tracked && canvasId === this.state.activeCanvasId) this.stored.forget();
      throw error;
    }
  }

  private async sendNodeReplace(canvasId: string, nodes: CanvasNodeRecord[]): Promise<void> {
    const tracked = canvasId === this.state.activeCanvasId;
    if (tracked) this.stored.replaced(nodes);
    try {
      await this.api.updateCanvasNodes(canvasId, nodes, nodes.length === 0);
    } catch (error) {
      if (tracked && canvasId === this.state.activeCanvasId) this.stored.forget();
      throw error;
    }
  }

  // ---- saving ----

  queueNodePatch(ids: readonly string[] = []): void {
    if (!this.state.loaded) return;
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
    const canvasId = this.state.activeCanvasId;
    const nodes = this.mirror.filter((n) => ids.has(n.id)).map(serializeCanvasNode);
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
    if (!this.state.loaded) return;
    this.syncOnNextSave = this.syncOnNextSave || syncNodes;
    if (this.interacting) {
      this.saveDeferred = true;
      return;
    }
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    const viewOnly = !this.syncOnNextSave && this.mirror === this.lastStateItems && this.state.size === this.lastStateSize;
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
    if (!this.state.loaded) return;
    if (this.interacting) {
      this.saveDeferred = true;
      this.syncOnNextSave = this.syncOnNextSave || syncNodes;
      return;
    }
    const state = this.buildCanvasState();
    this.lastStateItems = this.mirror;
    this.lastStateSize = this.state.size;
    const canvasId = this.state.activeCanvasId;
    const saving = this.api.saveCanvasState(state).catch((error: unknown) => console.warn(canvasLogs.stateFailed, error));
    if (syncNodes && !this.stored.matches(state.items)) {
      try {
        await this.sendNodeReplace(canvasId, state.items);
      } catch (error) {
        console.warn(canvasLogs.syncFailed, error);
      }
    }
    await saving;
  }

  buildCanvasState(items: CanvasNodeRecord[] = serializeNodes(this.mirror)): CanvasState {
    const scroll = this.state.workbenchOpen && this.host ? this.host.scroll() : this.rememberedScroll;
    return {
      items,
      size: { ...this.state.size },
      scale: clampScale(this.state.scale),
      scroll: { left: scroll.left, top: scroll.top },
      updatedAt: Date.now(),
    };
  }

  /** Sends what the active canvas holds before it is left; a failed node replace rejects. */
  async flushActiveCanvas(): Promise<void> {
    if (this.patchTimer !== undefined) clearTimeout(this.patchTimer);
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    this.patchTimer = undefined;
    this.saveTimer = undefined;
    this.pendingPatch.clear();
    this.dirty.clear();
    const canvasId = this.state.activeCanvasId;
    if (!this.state.loaded) return;
    const state = this.buildCanvasState();
    if (this.stored.matches(state.items)) {
      await this.api.saveCanvasState(state).catch(() => undefined);
      await this.waitCanvasPersistence(canvasId);
      return;
    }
    const cached = this.cache.get(canvasId);
    const nodes = cached ? serializeNodes(cached) : state.items;
    await this.queueCanvasPersistence(canvasId, () => this.sendNodeReplace(canvasId, nodes));
    await this.api.saveCanvasState({ ...state, items: nodes }).catch(() => undefined);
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
      this.host?.interactionEnded();
    };
    if (delayMs <= 0) end();
    else this.interactionTimer = setTimeout(end, delayMs);
  }

  // ---- board geometry ----

  setBoardSize(size: BoardSize): void {
    if (size.width === this.state.size.width && size.height === this.state.size.height) return;
    this.set({ size: { width: size.width, height: size.height } });
    this.scheduleCanvasSave({ syncNodes: false });
  }

  ensureBoardCovers(x: number, y: number): void {
    const next = boardCovering(this.state.size, x, y);
    if (next !== this.state.size) this.setBoardSize(next);
  }

  /** Grows the board on its left and top; every node moves with it so nothing shifts on screen. */
  growBoardLeftTop(dx: number, dy: number): void {
    if (dx <= 0 && dy <= 0) return;
    const next = this.mirror.map((n) => ({ ...n, x: n.x + dx, y: n.y + dy }));
    this.set({ size: { width: this.state.size.width + dx, height: this.state.size.height + dy } });
    this.commit(next);
  }

  setScale(scale: number): void {
    const s = clampScale(scale);
    if (Math.abs(s - this.state.scale) < 0.001) return;
    this.set({ scale: s });
  }

  rememberScroll(scroll: ScrollPosition): void {
    this.rememberedScroll = { left: scroll.left, top: scroll.top };
  }

  get lastScroll(): ScrollPosition {
    return this.rememberedScroll;
  }

  // ---- loading ----

  private install(canvasId: string, nodes: CanvasNodeRecord[], size: BoardSize): void {
    this.mirror = nodes;
    this.cache.set(canvasId, nodes);
    this.stored.replaced(serializeNodes(nodes));
    this.set({ nodes, size, activeCanvasId: canvasId });
    this.clearSelectionQuietly();
    this.host?.cancelTransient();
    this.undo.clear();
    if (this.state.workbenchOpen && nodes.length > 0) this.host?.revealNearestNode(canvasId);
  }

  private loadedNodes(canvasId: string, raw: unknown[]): CanvasNodeRecord[] {
    const runs = this.activeRunIds(canvasId);
    let items = raw;
    if (runs.size > 0) {
      const cached = new Map((this.cache.get(canvasId) ?? []).map((n) => [n.id, n]));
      const seen = new Set<string>();
      items = raw.map((r) => {
        const id = (r as { id?: unknown })?.id;
        if (typeof id === 'string') seen.add(id);
        return typeof id === 'string' && runs.has(id) && cached.has(id) ? cached.get(id) : r;
      });
      for (const id of runs) if (!seen.has(id) && cached.has(id)) items.push(cached.get(id));
    }
    return normalizeCanvasState({ items }, { activeRunNodeIds: runs }).items;
  }

  /** A canvas's stored nodes as the board would hold them (for reading a canvas not shown). */
  normalizeLoaded(canvasId: string, raw: unknown): CanvasNodeRecord[] {
    return this.loadedNodes(canvasId, Array.isArray(raw) ? raw : []);
  }

  /** The canvas list's own changes: the list, trash count, active id and switching flag. */
  setCanvasList(patch: Partial<Pick<CanvasPageState, 'canvases' | 'activeCanvasId' | 'trashCount' | 'switching'>>): void {
    this.set(patch);
  }

  /** Loads a canvas into the board (after the canvas's queued writes). */
  async openCanvasContent(canvasId: string, { knownEmpty = false }: { knownEmpty?: boolean } = {}): Promise<void> {
    this.host?.resetImageQuality();
    await this.waitCanvasPersistence(canvasId);
    const raw = knownEmpty ? [] : await this.api.listCanvasNodes(canvasId);
    const nodes = this.loadedNodes(canvasId, Array.isArray(raw) ? raw : []);
    this.install(canvasId, nodes, boardSizeForNodes(nodes));
  }

  /** Start-up: the active canvas from the database; on failure the legacy state, saving off. */
  async start(): Promise<void> {
    if (this.disposed) return;
    this.loadAttempts += 1;
    try {
      const [active, list, trash] = await Promise.all([
        this.api.getActiveCanvas(),
        this.api.listCanvases(),
        this.api.getCanvasTrashCount(),
      ]);
      const raw = await this.api.listCanvasNodes(active.id);
      if (this.disposed) return;
      const nodes = this.loadedNodes(active.id, Array.isArray(raw) ? raw : []);
      const canvases = Array.isArray(list) && list.length > 0 ? sortCanvases(list) : [active];
      this.set({ canvases, trashCount: typeof trash === 'number' ? trash : 0 });
      const recovered = this.state.loadFailed;
      this.install(active.id, nodes, boardSizeForNodes(nodes));
      this.set({ loaded: true, loadFailed: false });
      if (recovered) this.toast(canvasTexts.loadRecovered);
    } catch (error) {
      console.warn(canvasLogs.restoreFailed, error);
      if (this.disposed) return;
      if (this.loadAttempts === 1) await this.installLegacyState();
      // Saving stays off: a full replace of this fallback state would wipe the stored canvas.
      this.set({ loadFailed: true });
      if (this.loadAttempts === 1) this.toast(canvasTexts.loadFailedRetrying);
      if (this.loadAttempts < LOAD_RETRY_LIMIT) {
        const delay = Math.min(LOAD_RETRY_MAX_MS, LOAD_RETRY_FIRST_MS * 2 ** (this.loadAttempts - 1));
        this.retryTimer = setTimeout(() => {
          this.retryTimer = undefined;
          void this.start();
        }, delay);
      }
    }
  }

  private async installLegacyState(): Promise<void> {
    let state: CanvasState;
    try {
      state = normalizeCanvasState(await this.api.loadCanvasState(), { activeRunNodeIds: this.activeRunIds(DEFAULT_CANVAS_ID) });
    } catch (error) {
      console.warn(canvasLogs.legacyFailed, errorMessage(error));
      state = normalizeCanvasState(null);
    }
    const canvases = this.state.canvases.length > 0 ? this.state.canvases : [fallbackCanvasRecord()];
    this.set({ canvases, scale: state.scale });
    this.rememberScroll(state.scroll);
    this.install(DEFAULT_CANVAS_ID, state.items, state.size);
  }

  /** Leaves the active canvas for another one (its content is flushed first). */
  async switchCanvas(canvasId: string): Promise<boolean> {
    if (this.state.switching || !this.state.loaded) return false;
    this.set({ switching: true });
    try {
      await this.flushActiveCanvas();
      const record = await this.api.setActiveCanvas(canvasId);
      this.set({
        canvases: this.state.canvases.map((c) => ({ ...c, isActive: c.id === record.id })),
        activeCanvasId: record.id,
      });
      await this.openCanvasContent(record.id);
      return true;
    } catch (error) {
      this.toast(errorMessage(error));
      return false;
    } finally {
      this.set({ switching: false });
    }
  }

  // ---- workbench ----

  setWorkbenchOpen(open: boolean): void {
    if (open === this.state.workbenchOpen) return;
    if (!open && this.host) this.rememberScroll(this.host.scroll());
    this.set({ workbenchOpen: open });
  }

  // ---- selection ----

  get selectedIds(): readonly string[] {
    return this.selection;
  }

  onSelection(listener: (ids: readonly string[]) => void): () => void {
    this.selectionListeners.add(listener);
    return () => this.selectionListeners.delete(listener);
  }

  setSelection(ids: readonly string[]): void {
    const current = this.selection;
    if (current.length === ids.length && current.every((id, i) => id === ids[i])) return;
    const previous = new Set(current);
    this.selection = [...ids];
    this.host?.selectionChanged(previous, new Set(this.selection));
    for (const l of [...this.selectionListeners]) l(this.selection);
  }

  selectNodes(ids: readonly string[]): void {
    this.setSelection([...new Set(ids)]);
  }

  selectWithGroups(ids: readonly string[]): void {
    this.setSelection(expandWithGroups(this.mirror, ids));
  }

  private clearSelectionQuietly(): void {
    this.setSelection([]);
  }

  // ---- input pick ----

  get inputPick(): InputPick | null {
    return this.pick;
  }

  setInputPick(pick: InputPick | null): void {
    if (pick === this.pick || (!pick && !this.pick)) return;
    this.pick = pick;
    for (const l of [...this.pickListeners]) l(pick);
  }

  onInputPick(listener: (pick: InputPick | null) => void): () => void {
    this.pickListeners.add(listener);
    return () => this.pickListeners.delete(listener);
  }

  // ---- undo ----

  pushUndo(label: string, { shareItems = false }: { shareItems?: boolean } = {}): void {
    if (!this.state.workbenchOpen) return;
    this.undo.push(
      label,
      {
        items: this.mirror,
        selectedIds: this.selection,
        size: this.state.size,
        scroll: this.host ? this.host.scroll() : this.rememberedScroll,
      },
      shareItems,
    );
  }

  undoCanvas(): boolean {
    const snapshot = this.undo.pop();
    if (!snapshot) return false;
    this.undo.restoring = true;
    try {
      this.set({ size: { ...snapshot.size } });
      this.host?.cancelTransient();
      this.commit(deepCopy(snapshot.items));
      this.setSelection(snapshot.selectedIds.filter((id) => this.mirror.some((n) => n.id === id)));
      this.host?.restoreScroll(snapshot.scroll);
    } finally {
      this.undo.restoring = false;
    }
    this.toast(canvasTexts.undone(snapshot.label));
    return true;
  }

  /** Primary modifier + Z on the board: the board's history, else the library's. */
  undoOrLibrary(): boolean {
    if (this.undoCanvas()) return true;
    return this.libraryUndo ? this.libraryUndo() : false;
  }

  // ---- adding, removing, clipboard ----

  /** Adds nodes above the others as one undoable step; `select` selects them. Gives the number added. */
  addNodes(nodes: readonly (CanvasNodeRecord | null | undefined)[], { label, select = true }: { label?: string; select?: boolean } = {}): number {
    if (!this.state.workbenchOpen) return 0;
    const added = nodes.filter((n): n is CanvasNodeRecord => Boolean(n));
    if (added.length === 0) return 0;
    if (label) this.pushUndo(label, { shareItems: true });
    let far = { x: 0, y: 0 };
    for (const n of added) far = { x: Math.max(far.x, n.x + n.width), y: Math.max(far.y, n.y + n.height) };
    this.ensureBoardCovers(far.x, far.y);
    this.alreadyPatched = true;
    this.commit([...this.mirror, ...added]);
    this.queueNodePatch(added.map((n) => n.id));
    if (select) {
      this.setSelection(added.map((n) => n.id));
      this.host?.focusNode?.(added[0].id);
    }
    return added.length;
  }

  private assetAdder: LibraryAssetAdder | null = null;

  /** Adds a copy of a library asset at a client point (pick/libraryAssets); gives the node id or empty text. */
  addLibraryAsset(assetId: string, point: { x: number; y: number } | null, options: LibraryAssetOptions = {}): Promise<string> {
    this.assetAdder ??= new LibraryAssetAdder(this);
    return this.assetAdder.addLibraryAsset(assetId, point, options);
  }

  /** Removes nodes from the board (the library assets stay); gives the number removed. */
  removeNodes(ids: readonly string[], label: string = undoLabels.remove, isLockedSlot?: (node: CanvasNodeRecord) => boolean): number {
    if (!this.state.workbenchOpen) return 0;
    const wanted = new Set(ids);
    const targets = this.mirror.filter((n) => wanted.has(n.id));
    const locked = isLockedSlot ? targets.filter(isLockedSlot) : [];
    if (locked.length > 0) this.toast(canvasTexts.slotNotRemovable);
    const removable = new Set(targets.filter((n) => !locked.includes(n)).map((n) => n.id));
    if (removable.size === 0) return 0;
    this.pushUndo(label, { shareItems: true });
    this.host?.resetImageQuality();
    this.updateCanvasNodesDeferred((nodes) =>
      nodes
        .filter((n) => !removable.has(n.id))
        .map((n) => {
          if (!Array.isArray(n.inputs) || !n.inputs.some((id) => removable.has(id))) return n;
          return { ...n, inputs: n.inputs.filter((id) => !removable.has(id)) };
        }),
    );
    this.setSelection(this.selection.filter((id) => !removable.has(id)));
    return removable.size;
  }

  get clipboardSize(): number {
    return this.clipboard.length;
  }

  /** Puts copies of the nodes on the board clipboard; gives how many. */
  copyNodes(ids: readonly string[]): CanvasNodeRecord[] {
    const wanted = new Set(ids);
    const nodes = this.mirror.filter((n) => wanted.has(n.id));
    if (nodes.length === 0) return [];
    this.clipboard = deepCopy(nodes.map(serializeCanvasNode));
    this.preferBoardClipboard = true;
    return nodes;
  }

  /** Pastes the board clipboard at a board point, or offset from the originals without one. */
  pasteNodes(point: { x: number; y: number } | null, label: string = undoLabels.paste): number {
    if (!this.state.workbenchOpen || this.clipboard.length === 0) return 0;
    const copies = pasteCopies(this.clipboard, this.state.activeCanvasId, point);
    this.addNodes(copies, { label, select: true });
    this.toast(canvasTexts.pasted(copies.length));
    return copies.length;
  }

  duplicateNodes(ids: readonly string[], point: { x: number; y: number } | null): number {
    if (this.copyNodes(ids).length === 0) return 0;
    return this.pasteNodes(point, undoLabels.duplicate);
  }

  // ---- connections ----

  private node(id: string): CanvasNodeRecord | undefined {
    return this.mirror.find((n) => n.id === id);
  }

  private setInputs(targetId: string, inputs: string[]): void {
    this.editNodes([targetId], (n) => ({ ...n, inputs }));
  }

  /** Feeds one node into another; gives whether the source is (now) an input. */
  connectInput(sourceId: string, targetId: string): boolean {
    const source = this.node(sourceId);
    const target = this.node(targetId);
    if (!source || !target || sourceId === targetId || !isTargetCapable(target)) return false;
    if (isFusion(target) && !isImageLike(source)) {
      this.toast(connectionTexts.fusionNeedsImages);
      return false;
    }
    if (!acceptsInput(source, target)) return false;
    if (!isFusion(target) && (target.inputs ?? []).includes(sourceId)) {
      this.setSelection([targetId]);
      return true;
    }
    this.pushUndo(undoLabels.connect);
    this.setInputs(targetId, inputsAfterConnect(target, [sourceId]));
    this.setInputPick(null);
    this.setSelection([targetId]);
    this.toast(connectionTexts.connected(kindLabel(target)));
    return true;
  }

  /** Feeds several nodes into one; gives whether anything was accepted. */
  connectInputs(sourceIds: readonly string[], targetId: string): boolean {
    const target = this.node(targetId);
    if (!target || !isTargetCapable(target)) return false;
    const accepted = [...new Set(sourceIds)].filter((id) => {
      const s = this.node(id);
      return s && id !== targetId && acceptsInput(s, target);
    });
    if (accepted.length === 0) return false;
    const old = target.inputs ?? [];
    const next = inputsAfterConnect(target, accepted);
    const changed = next.length !== old.length || next.some((id, i) => id !== old[i]);
    if (!changed) {
      this.setInputPick(null);
      this.setSelection([targetId]);
      this.toast(isFusion(target) ? connectionTexts.fusionFull : connectionTexts.alreadyConnected);
      return true;
    }
    this.pushUndo(undoLabels.connect);
    this.setInputs(targetId, next);
    this.setInputPick(null);
    this.setSelection([targetId]);
    const added = next.filter((id) => !old.includes(id)).length;
    const single = target.ai?.type === 'frame-interpolation' || target.ai?.type === 'image-enhancement' || target.ai?.type === 'video-enhancement';
    this.toast(
      isFusion(target)
        ? connectionTexts.fusionSlots
        : single
          ? connectionTexts.replaced
          : connectionTexts.connectedMany(Math.max(1, added), kindLabel(target)),
    );
    return true;
  }

  /** The header's connect: the other selected nodes that the target takes become its inputs. */
  connectSelectionTo(targetId: string): boolean {
    const target = this.node(targetId);
    if (!target || !isTargetCapable(target)) {
      this.toast(connectionTexts.notTarget);
      return false;
    }
    const fusion = isFusion(target);
    const accepted = this.selection.filter((id) => {
      const s = this.node(id);
      return s && id !== targetId && acceptsInput(s, target) && (!fusion || isImageLike(s));
    });
    if (accepted.length === 0) {
      this.toast(connectionTexts.selectSources);
      return false;
    }
    this.pushUndo(undoLabels.connect);
    const old = target.inputs ?? [];
    const next = fusion ? accepted.slice(0, 2) : [...old, ...accepted.filter((id) => !old.includes(id))];
    this.setInputs(targetId, next);
    this.setInputPick(null);
    this.setSelection([targetId]);
    this.toast(fusion ? connectionTexts.fusionSlots : connectionTexts.connectedMany(accepted.length, kindLabel(target)));
    return true;
  }

  /** The header's connect button: the first selected target and how many selected sources it takes. */
  connectOffer(): { targetId: string; count: number } | null {
    const selected = this.mirror.filter((n) => this.selection.includes(n.id));
    const target = selected.find(isTargetCapable);
    if (!target) return null;
    const count = selected.filter((s) => s.id !== target.id && acceptsInput(s, target)).length;
    return count >= 1 ? { targetId: target.id, count } : null;
  }

  disconnectInput(targetId: string, sourceId: string, label: string = undoLabels.disconnect): boolean {
    const target = this.node(targetId);
    if (!target || !(target.inputs ?? []).includes(sourceId)) return false;
    this.pushUndo(label);
    this.setInputs(targetId, (target.inputs ?? []).filter((id) => id !== sourceId));
    return true;
  }

  // ---- groups ----

  /** Gathers the nodes (with their groups) into a new group; gives its id or null. */
  createGroup(ids: readonly string[], name: string): string | null {
    const members = expandWithGroups(this.mirror, ids);
    if (members.length < 2) {
      this.toast(groupTexts.needTwo);
      return null;
    }
    const clean = cleanGroupName(name);
    if (!clean) {
      this.toast(groupTexts.needName);
      return null;
    }
    const id = makeCanvasGroupId();
    this.pushUndo(undoLabels.group);
    this.editNodes(members, (n) => ({ ...n, canvasGroup: { id, name: clean } }));
    this.setSelection(members);
    this.toast(groupTexts.created(clean));
    return id;
  }

  renameGroup(ids: readonly string[], name: string): boolean {
    const members = expandWithGroups(this.mirror, ids);
    const groups = new Set(this.mirror.filter((n) => members.includes(n.id)).map((n) => n.canvasGroup?.id));
    if (groups.size !== 1 || groups.has(undefined)) {
      this.toast(groupTexts.needOneGroup);
      return false;
    }
    const clean = cleanGroupName(name);
    if (!clean) {
      this.toast(groupTexts.needName);
      return false;
    }
    this.pushUndo(undoLabels.renameGroup);
    this.editNodes(members, (n) => ({ ...n, canvasGroup: { id: n.canvasGroup!.id, name: clean } }));
    this.toast(groupTexts.renamed(clean));
    return true;
  }

  ungroup(ids: readonly string[]): number {
    const members = expandWithGroups(this.mirror, ids);
    const groups = new Set(
      this.mirror.filter((n) => members.includes(n.id) && n.canvasGroup?.id).map((n) => n.canvasGroup!.id),
    );
    if (groups.size === 0) {
      this.toast(groupTexts.noGroup);
      return 0;
    }
    this.pushUndo(undoLabels.ungroup);
    const touched = this.mirror.filter((n) => n.canvasGroup && groups.has(n.canvasGroup.id)).map((n) => n.id);
    this.editNodes(touched, (n) => {
      const next = { ...n };
      delete next.canvasGroup;
      return next;
    });
    this.setSelection(members);
    this.toast(groups.size > 1 ? groupTexts.ungroupedMany(groups.size) : groupTexts.ungrouped);
    return groups.size;
  }

  /** Whether the ids are exactly the members of one group. */
  isWholeGroup(ids: readonly string[]): boolean {
    const nodes = this.mirror.filter((n) => ids.includes(n.id));
    const gid = nodes[0]?.canvasGroup?.id;
    if (!gid || nodes.some((n) => n.canvasGroup?.id !== gid)) return false;
    return this.mirror.filter((n) => n.canvasGroup?.id === gid).length === ids.length;
  }

  // ---- auto-arrange ----

  /**
   * Lays the targets out as one undoable step: the ids, else a multiple selection, else every node
   * (`all`: every node, whatever is selected); gives the number arranged (0 when refused).
   */
  arrangeCanvasNodes(ids?: readonly string[], { all = false }: { all?: boolean } = {}): number {
    if (!this.state.workbenchOpen) return 0;
    // `all`: the board menu's "一键整理" takes every node whatever is selected, and keeps the selection.
    const fromIds = !all && Boolean(ids && ids.length > 0);
    const fromSelection = !all && !fromIds && this.selection.length > 1;
    const wanted = new Set(fromIds ? ids : fromSelection ? this.selection : this.mirror.map((n) => n.id));
    const targets = this.mirror.filter((n) => wanted.has(n.id));
    if (targets.length === 0) {
      this.toast(arrangeTexts.nothing);
      return 0;
    }
    if (targets.length === 1) {
      this.toast(arrangeTexts.needTwo);
      return 0;
    }
    const startX = snap(Math.max(72, Math.min(...targets.map((n) => n.x))));
    const startY = snap(Math.max(72, Math.min(...targets.map((n) => n.y))));
    const { placements, bounds } = layoutCanvasNodes(layoutInput(targets), { startX, startY });
    const previous = [...this.selection];
    this.pushUndo(arrangeTexts.undo);
    this.updateCanvasNodes((nodes) => nodes.map((n) => (placements.has(n.id) ? { ...n, ...placements.get(n.id)! } : n)));
    this.host?.cancelTransient();
    if (fromIds || fromSelection) this.selectWithGroups(targets.map((n) => n.id));
    else this.setSelection(previous);
    if (bounds) this.ensureBoardCovers(bounds.x + bounds.width + 160, bounds.y + bounds.height + 160);
    const arranged = targets.map((n) => n.id);
    requestAnimationFrame(() => this.host?.fitNodes?.(arranged));
    this.toast(arrangeTexts.done(targets.length));
    return targets.length;
  }

  showToast(message: string): void {
    this.toast(message);
  }

  /** Stops timers; used when the page goes away (after a final write). */
  dispose(): void {
    this.disposed = true;
    for (const t of [this.patchTimer, this.saveTimer, this.interactionTimer, this.retryTimer]) {
      if (t !== undefined) clearTimeout(t);
    }
    this.listeners.clear();
    this.selectionListeners.clear();
    this.pickListeners.clear();
  }
}
