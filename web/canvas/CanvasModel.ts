// Longer than 600 lines on purpose: this class is the one surface the board, its tools, the canvas
// list and the main window call (about sixty members); each member is a line or two over its part.
// The canvas workbench's model: the canvas list, the active canvas's nodes (a node store that
// records every change, nodeChanges), the per-canvas cache, the selection, the undo history (the
// recorded changes played backwards) and the board clipboard. The operations are pure functions
// (nodeOps) the model applies; the saving listens to the node changes (canvasSaving). The surface
// (CanvasWorkbench) draws it.
import { errorMessage } from '../shared/bridge';
import { showToast as sharedToast } from '../shared/toast';
import { canvasApi, type CanvasApi } from './canvasApi';
import { CanvasRuns, keepRunningNodes } from './canvasRuns';
import { CanvasSaving, INTERACTION_END_MS } from './canvasSaving';
import { expandWithGroups, pasteCopies } from './gestures';
import { SpatialIndex } from './spatialIndex';
import { NodeStore, REPLACE, type NodeChange, type WriteIntent } from './nodeChanges';
import * as ops from './nodeOps';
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
  sortCanvases,
} from './nodes';
import { canvasLogs, canvasTexts, undoLabels } from './strings';
import type { BoardSize, CanvasNodeRecord, CanvasState, ScrollPosition } from './types';
import { CanvasUndoHistory, nodesBefore } from './undo';
import type { CanvasModelOptions, CanvasPageState, CanvasSurfaceHost, FusionSlot, InputPick } from './modelTypes';
import { LibraryAssetAdder, type LibraryAssetOptions } from './pick/libraryAssets';
import { boardCovering } from './viewport';
import { Signal } from '../shared/store';

export { INTERACTION_END_MS, PATCH_DELAY_MS, SAVE_DELAY_MS, VIEW_SAVE_DELAY_MS } from './canvasSaving';
export const LOAD_RETRY_FIRST_MS = 2000;
export const LOAD_RETRY_MAX_MS = 30_000;
export const LOAD_RETRY_LIMIT = 20;

export type { CanvasModelOptions, CanvasPageState, CanvasSurfaceHost, FusionSlot, InputPick } from './modelTypes';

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
  private readonly changed = new Signal();
  private readonly selectionChanged = new Signal<[ids: readonly string[]]>();

  /** The active canvas's nodes, read and written synchronously by every operation. */
  readonly store = new NodeStore();
  /** Where the active canvas's nodes lie, for questions about one region of the board. */
  readonly spatial = new SpatialIndex();
  private readonly cache = new Map<string, CanvasNodeRecord[]>();
  private readonly runs = new CanvasRuns();
  readonly saving: CanvasSaving;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private loadAttempts = 0;
  private rememberedScroll: ScrollPosition = { left: 0, top: 0 };
  private selection: string[] = [];
  private clipboard: CanvasNodeRecord[] = [];
  private pick: InputPick | null = null;
  private readonly pickChanged = new Signal<[pick: InputPick | null]>();
  preferBoardClipboard = false;
  readonly undo = new CanvasUndoHistory();
  host: CanvasSurfaceHost | null = null;
  private disposed = false;

  constructor(options: CanvasModelOptions = {}) {
    this.api = options.api ?? canvasApi;
    this.toast = options.toast ?? sharedToast;
    this.libraryUndo = options.libraryUndo;
    this.saving = new CanvasSaving({
      api: this.api,
      loaded: () => this.state.loaded,
      activeCanvasId: () => this.state.activeCanvasId,
      size: () => this.state.size,
      nodes: () => this.store.nodes,
      cached: (canvasId) => this.cache.get(canvasId),
      buildCanvasState: (items) => this.buildCanvasState(items),
      interactionEnded: () => this.host?.interactionEnded(),
    });
    // In this order: the page state shows the nodes, then the saving and the undo hear of them.
    this.store.changed.subscribe((changes, _intent, _restoring) => {
      this.spatial.apply(changes, this.store.nodes);
      this.cache.set(this.state.activeCanvasId, this.store.nodes);
      this.set({ nodes: this.store.nodes });
    });
    this.store.changed.subscribe(this.saving.nodesChanged);
    this.store.changed.subscribe((changes: readonly NodeChange[], _intent, restoring) => {
      if (!restoring) this.undo.record(changes, this.store.nodes);
    });
  }

  // ---- page state ----

  get(): CanvasPageState {
    return this.state;
  }

  subscribe = (listener: () => void): (() => void) => this.changed.subscribe(listener);

  getSnapshot = (): CanvasPageState => this.state;

  private set(patch: Partial<CanvasPageState>): void {
    this.state = { ...this.state, ...patch };
    this.changed.emit();
  }

  get nodes(): CanvasNodeRecord[] {
    return this.store.nodes;
  }

  private serialized: { from: CanvasNodeRecord[]; items: CanvasNodeRecord[] } | null = null;

  private get mirror(): CanvasNodeRecord[] {
    return this.store.nodes;
  }

  get activeCanvasId(): string {
    return this.state.activeCanvasId;
  }

  get isInteracting(): boolean {
    return this.saving.isInteracting;
  }

  get isLoaded(): boolean {
    return this.state.loaded;
  }

  // ---- node list ----

  private commit(next: CanvasNodeRecord[], intent: WriteIntent = REPLACE, restoring = false): void {
    this.store.apply(next, intent, restoring);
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
    if (changed) this.commit(next, { kind: 'patch', ids });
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
    if (changed) this.commit(next, { kind: 'gesture', ids: [...boxes.keys()] });
  }

  nodesOfCanvas(canvasId: string): CanvasNodeRecord[] {
    if (canvasId === this.state.activeCanvasId && !this.state.switching) return this.mirror;
    return this.cache.get(canvasId) ?? [];
  }

  /** Edits one node of any canvas: on the board shown as a patch, on another one in the background. */
  editNodeOfCanvas(canvasId: string, id: string, transform: (node: CanvasNodeRecord) => CanvasNodeRecord): void {
    if (canvasId === this.state.activeCanvasId && !this.state.switching) {
      this.editNodes([id], transform);
      return;
    }
    const nodes = this.nodesOfCanvas(canvasId);
    const at = nodes.findIndex((n) => n.id === id);
    if (at < 0) return;
    const next = [...nodes];
    next[at] = transform(nodes[at]);
    this.writeNodesOfCanvas(canvasId, next);
    void this.persistBackgroundNode(canvasId, next[at]);
  }

  writeNodesOfCanvas(canvasId: string, nodes: CanvasNodeRecord[]): void {
    this.cache.set(canvasId, nodes);
    if (canvasId === this.state.activeCanvasId) this.commit(nodes);
  }

  beginCanvasRun(canvasId: string, nodeId: string): void {
    this.runs.begin(canvasId, nodeId);
  }

  endCanvasRun(canvasId: string, nodeId: string): void {
    this.runs.end(canvasId, nodeId);
  }

  activeRunIds(canvasId: string): Set<string> {
    return this.runs.ids(canvasId);
  }

  // ---- persistence (canvasSaving) ----

  waitCanvasPersistence(canvasId: string): Promise<void> {
    return this.saving.waitCanvasPersistence(canvasId);
  }

  persistBackgroundNode(canvasId: string, node: CanvasNodeRecord): Promise<void> {
    return this.saving.persistBackgroundNode(canvasId, node);
  }

  queueNodePatch(ids: readonly string[] = []): void {
    this.saving.queueNodePatch(ids);
  }

  scheduleCanvasSave(options: { syncNodes?: boolean } = {}): void {
    this.saving.scheduleCanvasSave(options);
  }

  writeCanvasState(options: { syncNodes?: boolean } = {}): Promise<void> {
    return this.saving.writeCanvasState(options);
  }

  /** Sends what the active canvas holds before it is left; a failed node replace rejects. */
  flushActiveCanvas(): Promise<void> {
    return this.saving.flushActiveCanvas();
  }

  /** Gestures, zooms and pans hold back saves; `false` ends the interaction after `delayMs`. */
  setInteracting(on: boolean, delayMs = INTERACTION_END_MS): void {
    this.saving.setInteracting(on, delayMs);
  }

  /** The serialised nodes, the same list until the nodes change (its saved text is kept by list). */
  private serializedNodes(): CanvasNodeRecord[] {
    const nodes = this.mirror;
    if (this.serialized?.from !== nodes) this.serialized = { from: nodes, items: nodes.map(serializeCanvasNode) };
    return this.serialized.items;
  }

  buildCanvasState(items: CanvasNodeRecord[] = this.serializedNodes()): CanvasState {
    const scroll = this.state.workbenchOpen && this.host ? this.host.scroll() : this.rememberedScroll;
    return {
      items,
      size: { ...this.state.size },
      scale: clampScale(this.state.scale),
      scroll: { left: scroll.left, top: scroll.top },
      updatedAt: Date.now(),
    };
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
    this.store.reset(nodes);
    this.spatial.rebuild(nodes);
    this.cache.set(canvasId, nodes);
    this.saving.loaded(nodes);
    this.set({ nodes, size, activeCanvasId: canvasId });
    this.clearSelectionQuietly();
    this.host?.cancelTransient();
    this.undo.clear();
    if (this.state.workbenchOpen && nodes.length > 0) this.host?.revealNearestNode(canvasId);
  }

  private loadedNodes(canvasId: string, raw: unknown[]): CanvasNodeRecord[] {
    const runs = this.activeRunIds(canvasId);
    return normalizeCanvasState({ items: keepRunningNodes(raw, runs, this.cache.get(canvasId) ?? []) }, { activeRunNodeIds: runs }).items;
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
    return this.selectionChanged.subscribe(listener);
  }

  setSelection(ids: readonly string[]): void {
    const current = this.selection;
    if (current.length === ids.length && current.every((id, i) => id === ids[i])) return;
    const previous = new Set(current);
    this.selection = [...ids];
    this.host?.selectionChanged(previous, new Set(this.selection));
    this.selectionChanged.emit(this.selection);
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
    this.pickChanged.emit(pick);
  }

  onInputPick(listener: (pick: InputPick | null) => void): () => void {
    return this.pickChanged.subscribe(listener);
  }

  // ---- undo ----

  pushUndo(label: string): void {
    if (!this.state.workbenchOpen) return;
    this.undo.push(label, {
      selectedIds: this.selection,
      size: this.state.size,
      scroll: this.host ? this.host.scroll() : this.rememberedScroll,
    });
  }

  /** Plays the newest step's changes backwards (with its selection, board size and scroll). */
  undoCanvas(): boolean {
    const step = this.undo.pop();
    if (!step) return false;
    this.undo.restoring = true;
    try {
      this.set({ size: { ...step.size } });
      this.host?.cancelTransient();
      this.commit(nodesBefore(step, this.mirror), REPLACE, true);
      this.setSelection(step.selectedIds.filter((id) => this.mirror.some((n) => n.id === id)));
      this.host?.restoreScroll(step.scroll);
    } finally {
      this.undo.restoring = false;
    }
    this.toast(canvasTexts.undone(step.label));
    return true;
  }

  /** Applies a pure operation's step: its undo entry first, then nodes, pick, selection and toast. */
  private apply<R>(step: ops.CanvasStep<R>): R {
    if (step.undo) this.pushUndo(step.undo);
    if (step.nodes) this.commit(step.nodes, step.edited ? { kind: 'patch', ids: step.edited } : REPLACE);
    if (step.endPick) this.setInputPick(null);
    if (step.selection) this.setSelection(step.selection);
    if (step.toast) this.toast(step.toast);
    return step.result;
  }

  private get board(): ops.BoardView {
    return { nodes: this.mirror, selection: this.selection };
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
    if (label) this.pushUndo(label);
    let far = { x: 0, y: 0 };
    for (const n of added) far = { x: Math.max(far.x, n.x + n.width), y: Math.max(far.y, n.y + n.height) };
    this.ensureBoardCovers(far.x, far.y);
    this.commit([...this.mirror, ...added], { kind: 'patch', ids: added.map((n) => n.id) });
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
    const step = ops.removeNodes(this.board, ids, label, isLockedSlot);
    if (step.toast) this.toast(step.toast);
    if (!step.nodes) return 0;
    this.pushUndo(label);
    this.host?.resetImageQuality();
    this.commit(step.nodes);
    this.setSelection(step.selection ?? []);
    return step.result;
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

  // ---- connections and groups (nodeOps) ----

  /** Feeds one node into another (a fusion node: into the slot named); gives whether the source is (now) an input. */
  connectInput(sourceId: string, targetId: string, slot?: FusionSlot): boolean {
    return this.apply(ops.connectInput(this.board, sourceId, targetId, slot));
  }

  /** Feeds several nodes into one; gives whether anything was accepted. */
  connectInputs(sourceIds: readonly string[], targetId: string): boolean {
    return this.apply(ops.connectInputs(this.board, sourceIds, targetId));
  }

  /** The header's connect: the other selected nodes that the target takes become its inputs. */
  connectSelectionTo(targetId: string): boolean {
    return this.apply(ops.connectSelectionTo(this.board, targetId));
  }

  /** The header's connect button: the first selected target and how many selected sources it takes. */
  connectOffer(): { targetId: string; count: number } | null {
    return ops.connectOffer(this.board);
  }

  disconnectInput(targetId: string, sourceId: string, label: string = undoLabels.disconnect): boolean {
    return this.apply(ops.disconnectInput(this.board, targetId, sourceId, label));
  }

  /** Gathers the nodes (with their groups) into a new group; gives its id or null. */
  createGroup(ids: readonly string[], name: string): string | null {
    return this.apply(ops.createGroup(this.board, ids, name, makeCanvasGroupId()));
  }

  renameGroup(ids: readonly string[], name: string): boolean {
    return this.apply(ops.renameGroup(this.board, ids, name));
  }

  ungroup(ids: readonly string[]): number {
    return this.apply(ops.ungroup(this.board, ids));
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
    const step = ops.arrangeNodes(this.board, ids, all);
    if (!step.nodes || !step.arranged) {
      if (step.toast) this.toast(step.toast);
      return 0;
    }
    const previous = [...this.selection];
    this.pushUndo(step.undo!);
    this.commit(step.nodes);
    this.host?.cancelTransient();
    if (step.selectArranged) this.selectWithGroups(step.arranged);
    else this.setSelection(previous);
    const bounds = step.bounds;
    if (bounds) this.ensureBoardCovers(bounds.x + bounds.width + 160, bounds.y + bounds.height + 160);
    const arranged = step.arranged;
    requestAnimationFrame(() => this.host?.fitNodes?.(arranged));
    this.toast(step.toast!);
    return step.result;
  }

  showToast(message: string): void {
    this.toast(message);
  }

  /** Stops timers; used when the page goes away (after a final write). */
  dispose(): void {
    this.disposed = true;
    this.saving.dispose();
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.changed.clear();
    this.selectionChanged.clear();
    this.pickChanged.clear();
  }
}
