// Longer than 600 lines on purpose: this class is the one surface the library page calls (storage
// mode, paged window, counts, quick access); each member is short and leans on its parts.
// The library view's model: the storage mode, the paged window over the SQLite library, counts
// and quick access. The legacy JSON saving (jsonSaver) and the undo (libraryUndo) are parts of
// their own that the model holds.
import type { FolderRecord } from '../shared/folders';
import { readText, writeText } from '../shared/storage';
import { showToast } from '../shared/toast';
import { restoreFolders } from './folderRestore';
import {
  aiGeneratedFolderTree,
  buildAssetQuery,
  isGeneratedImageWithPrompt,
  itemMatchesQuery,
  PAGE_SIZE,
  queryKey,
  sanitizeItems,
  WINDOW_CAP,
  type ViewFilter,
} from './items';
import { libraryApi, type LibraryApi } from './libraryApi';
import { LibraryAssetStore } from './LibraryAssetStore';
import { jsonCounts, JsonLibrarySaver } from './jsonSaver';
import { LibraryUndo } from './libraryUndo';
import { isDamagedLibraryError, isPassingStartFailure, mergeById, modeOf, readRetryDelay, startFailureReason } from './readFailures';
import { libraryLogs, libraryTexts } from './strings';
import type { AssetQuery, FolderAssetCount, LibraryItem, LibraryTab, StorageMode } from './types';
import type { RecordOptions, UndoStack } from './undo';
import { Signal } from '../shared/store';

export { JSON_SAVE_DELAY_MS } from './jsonSaver';
export { TEXT_EDIT_GRACE_MS } from './libraryUndo';
export { isDamagedLibraryError, mergeById, READ_RETRY_FIRST_MS, READ_RETRY_MAX_MS, startFailureReason } from './readFailures';
export const START_RETRY_FIRST_MS = 2000;
export const START_RETRY_MAX_MS = 30_000;
export const PROMPT_CLEANUP_KEY = 'mobrel_ai_generated_prompt_note_cleanup_v1';

export interface LibraryState {
  storageMode: StorageMode;
  ready: boolean;
  itemsLoaded: boolean;
  foldersLoaded: boolean;
  total: number;
  windowOffset: number;
  hasMore: boolean;
  loading: boolean;
  persistCounter: number;
  folderCounts: FolderAssetCount[];
  quickAccess: LibraryItem[];
  folders: FolderRecord[];
  activeFolder: string;
  activeTab: LibraryTab;
  searchText: string;
  searchActive: boolean;
  /** False while the canvas or the notes and calendar tabs cover the grid. */
  gridShown: boolean;
  queryKey: string;
}

export interface LibraryModelOptions {
  api?: LibraryApi;
  restore?: typeof restoreFolders;
  toast?: (message: string) => void;
  /** Called after undo put folders back; the folder feature saves them. */
  onFoldersRestored?: (folders: FolderRecord[]) => void;
  /** Called by undo to close what the page has open (selection, dialogs). */
  onUndoApplied?: () => void;
}

export class LibraryModel {
  readonly store: LibraryAssetStore;
  readonly history: LibraryUndo;
  private readonly jsonSaver: JsonLibrarySaver;
  /** A non-empty folder list was restored or saved: from then on an empty list is saved too. */
  foldersTouched = false;
  private state: LibraryState;
  private readonly changed = new Signal();
  private readonly api: LibraryApi;
  private readonly options: LibraryModelOptions;
  private generation = 0;
  private countsRun = 0;
  private countsInFlight: Promise<void> | null = null;
  private countsAgain = false;
  private currentQuery: AssetQuery;
  private loadedKey: string | null = null;
  private readonly offsetsInFlight = new Set<number>();
  private previousInFlight = false;
  private cleanupDone = false;
  private started = false;
  private startRetries = 0;
  private startFailureShown: string | null = null;
  private startRetryTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  /** The query whose first page failed: its rows cannot be read, whatever the counts say. */
  private firstPageFailedKey: string | null = null;
  private readFailures = 0;
  private readRetryTimer: ReturnType<typeof setTimeout> | null = null;
  private readFailureShown = false;
  /** A next page failed: the grid asks for no more until the retry delay has passed. */
  private pagingPaused = false;
  private lastWriteError: unknown = null;
  private readonly unsubscribeStore: () => void;

  constructor(options: LibraryModelOptions = {}) {
    this.options = options;
    this.api = options.api ?? libraryApi;
    this.store = new LibraryAssetStore({
      mode: 'initializing',
      api: this.api,
      onPersisted: () => this.onPersisted(),
      onError: (error) => {
        console.error(libraryLogs.writeFailed, error);
        this.lastWriteError = error;
      },
      onWriteFailureChange: (failing) => {
        if (!failing) return;
        // A library opened read-only takes no write until its folder can be written again.
        const readOnly = startFailureReason(this.lastWriteError) === libraryTexts.folderReadOnly;
        this.toast(readOnly ? libraryTexts.writeReadOnly : libraryTexts.writeRetrying);
      },
    });
    const view: ViewFilter = { activeFolder: 'all', activeTab: 'all', searchText: '', searchActive: false, folders: [] };
    this.currentQuery = buildAssetQuery(view);
    this.state = {
      storageMode: 'initializing',
      ready: false,
      itemsLoaded: false,
      foldersLoaded: false,
      total: 0,
      windowOffset: 0,
      hasMore: false,
      loading: false,
      persistCounter: 0,
      folderCounts: [],
      quickAccess: [],
      folders: [],
      activeFolder: 'all',
      activeTab: 'all',
      searchText: '',
      searchActive: false,
      gridShown: true,
      queryKey: queryKey(this.currentQuery),
    };
    this.history = new LibraryUndo({
      items: () => this.store.assets,
      setItems: (items) => this.store.setAssets(items),
      deleteStored: (ids) => void this.store.deleteStored(ids),
      view: () => ({ folders: this.state.folders, activeFolder: this.state.activeFolder, activeTab: this.state.activeTab }),
      restoreView: (view) => this.setView(view),
      toast: (message) => this.toast(message),
      onFoldersRestored: (folders) => this.options.onFoldersRestored?.(folders),
      onUndoApplied: () => this.options.onUndoApplied?.(),
    });
    this.jsonSaver = new JsonLibrarySaver(this.api, () => this.store.assets, (message) => this.toast(message));
    this.unsubscribeStore = this.store.subscribe(() => this.onItemsChanged());
  }

  // ---- external store ----

  getState = (): LibraryState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    return this.changed.subscribe(listener);
  };

  private set(patch: Partial<LibraryState>): void {
    const keys = Object.keys(patch) as Array<keyof LibraryState>;
    if (keys.every((k) => Object.is(this.state[k], patch[k]))) return;
    this.state = { ...this.state, ...patch };
    this.changed.emit();
  }

  private toast(message: string): void {
    (this.options.toast ?? showToast)(message);
  }

  get items(): LibraryItem[] {
    return this.store.assets;
  }

  get query(): AssetQuery {
    return this.currentQuery;
  }

  // ---- start-up ----

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    let mode: StorageMode = 'sqlite';
    try {
      const reply = (await this.api.ensureSqliteLibrary()) as { mode?: unknown } | null;
      if (reply && typeof reply === 'object' && reply.mode === 'json') {
        mode = 'json';
        const items = await this.api.loadItems();
        this.enterJsonMode(items);
      }
    } catch (error) {
      console.error(libraryLogs.initFailed, error);
      // A passing failure is tried again: rolling back for it would leave the library in the
      // database behind older files, and what the user adds would be lost. Otherwise the page
      // follows the mode the native side reports.
      let reported: unknown = null;
      if (!isPassingStartFailure(error)) {
        try {
          reported = await this.api.rollbackToJsonMode();
        } catch (rollbackError) {
          console.error(libraryLogs.rollbackFailed, rollbackError);
        }
      }
      if (modeOf(reported) !== 'json') {
        if (this.disposed) return;
        // Told once, and again only when the cause changes.
        const reason = startFailureReason(error);
        if (reason !== this.startFailureShown) this.toast(libraryTexts.databaseRetrying(reason));
        this.startFailureShown = reason;
        this.scheduleStartRetry();
        return;
      }
      mode = 'json';
      let items: LibraryItem[] = [];
      try {
        items = await this.api.loadItems();
      } catch (loadError) {
        console.error(libraryLogs.legacyLoadFailed, loadError);
        this.toast(libraryTexts.legacyItemsUnreadable);
      }
      this.enterJsonMode(items);
    }
    if (this.disposed) return;
    if (mode === 'sqlite') {
      this.store.setMode('sqlite');
      this.set({ storageMode: 'sqlite' });
    }
    this.set({ ready: true });
    void this.restoreFolderList();
    if (mode === 'sqlite') {
      this.syncFirstPage();
      void this.refreshCounts();
    } else {
      this.runStartupCleanup();
    }
  }

  // While the database stays in force the start is tried again, a little later each time.
  private scheduleStartRetry(): void {
    const delay = Math.min(START_RETRY_MAX_MS, START_RETRY_FIRST_MS * 2 ** this.startRetries);
    this.startRetries += 1;
    this.startRetryTimer = setTimeout(() => {
      this.startRetryTimer = null;
      if (this.disposed) return;
      this.started = false;
      void this.start();
    }, delay);
  }

  private enterJsonMode(items: LibraryItem[]): void {
    this.store.setMode('json');
    this.store.replaceAssetsFromQuery(sanitizeItems(items));
    this.set({ storageMode: 'json', total: this.store.assets.length, hasMore: false, itemsLoaded: true });
    this.updateJsonCounts();
  }

  private async restoreFolderList(): Promise<void> {
    const restore = this.options.restore ?? restoreFolders;
    let folders: FolderRecord[] = [];
    try {
      const restored = await restore(this.api);
      folders = restored.folders;
      this.foldersTouched = restored.touched;
    } catch {
      folders = [];
    }
    if (this.disposed) return;
    this.setView({ folders });
    this.set({ foldersLoaded: true });
    this.runStartupCleanup();
  }

  /** Generated images lose the prompt older versions kept as their remark; once per library. */
  private runStartupCleanup(): void {
    if (this.cleanupDone || !this.state.itemsLoaded || !this.state.foldersLoaded) return;
    this.cleanupDone = true;
    if (readText(PROMPT_CLEANUP_KEY) === '1') return;
    const tree = aiGeneratedFolderTree(this.state.folders);
    const held = this.store.assets;
    if (held.some((item) => isGeneratedImageWithPrompt(item, tree))) {
      this.store.setAssets(
        held.map((item) => {
          if (!isGeneratedImageWithPrompt(item, tree)) return item;
          const { remark: _remark, remarks: _remarks, ...rest } = item;
          return rest as LibraryItem;
        }),
      );
    }
    writeText(PROMPT_CLEANUP_KEY, '1');
  }

  // ---- the view: folder, tab, search, visibility ----

  setView(patch: Partial<Pick<LibraryState, 'activeFolder' | 'activeTab' | 'searchText' | 'searchActive' | 'folders' | 'gridShown'>>): void {
    const wasShown = this.state.gridShown;
    this.set(patch);
    const s = this.state;
    const query = buildAssetQuery(s);
    const key = queryKey(query);
    if (key !== s.queryKey) {
      this.currentQuery = query;
      this.history.reset();
      this.set({ queryKey: key, windowOffset: 0 });
    }
    if (wasShown && !s.gridShown) {
      this.generation += 1;
      this.offsetsInFlight.clear();
      this.loadedKey = null;
      this.set({ loading: false });
    }
    if (s.storageMode === 'json') this.set({ total: this.store.assets.length });
    this.syncFirstPage();
  }

  private syncFirstPage(): void {
    const s = this.state;
    if (s.storageMode !== 'sqlite' || !s.ready || !s.gridShown) return;
    if (this.loadedKey === s.queryKey) return;
    void this.loadFirstPage();
  }

  // ---- paging (SQLite) ----

  async loadFirstPage(): Promise<void> {
    const generation = ++this.generation;
    const query = this.currentQuery;
    const key = queryKey(query);
    this.loadedKey = key;
    this.offsetsInFlight.clear();
    this.previousInFlight = false;
    this.clearReadRetry();
    this.set({ loading: true });
    try {
      const [count, items] = await Promise.all([
        this.api.countAssets(query),
        this.api.listAssets({ ...query, offset: 0, limit: PAGE_SIZE }),
      ]);
      if (generation !== this.generation) return;
      this.firstPageFailedKey = null;
      this.readSucceeded();
      this.store.replaceAssetsFromQuery(items);
      this.set({ windowOffset: 0, total: count, hasMore: items.length < count });
    } catch (error) {
      if (generation !== this.generation) return;
      console.error(libraryLogs.firstPageFailed, error);
      // The user sees the empty library rather than a grid that loads for ever; the page is
      // asked again later, less often each time.
      this.firstPageFailedKey = key;
      this.store.replaceAssetsFromQuery([]);
      this.set({ windowOffset: 0, total: 0, hasMore: false });
      this.readFailed(error, () => {
        if (this.loadedKey === key && this.state.gridShown && this.state.storageMode === 'sqlite') void this.loadFirstPage();
      });
    }
    this.set({ loading: false, itemsLoaded: true });
    this.runStartupCleanup();
  }

  // One streak of failed reads: told once, retried with a growing delay.
  private readFailed(error: unknown, retry: () => void): void {
    this.readFailures += 1;
    if (!this.readFailureShown) {
      this.readFailureShown = true;
      this.toast(isDamagedLibraryError(error) ? libraryTexts.libraryDamaged : libraryTexts.libraryUnreadable(startFailureReason(error)));
    }
    this.clearReadRetry();
    if (this.disposed) return;
    this.readRetryTimer = setTimeout(() => {
      this.readRetryTimer = null;
      if (!this.disposed) retry();
    }, readRetryDelay(this.readFailures));
  }

  private readSucceeded(): void {
    this.readFailures = 0;
    this.readFailureShown = false;
  }

  private clearReadRetry(): void {
    if (this.readRetryTimer !== null) clearTimeout(this.readRetryTimer);
    this.readRetryTimer = null;
    this.pagingPaused = false;
  }

  private heldMatching(): LibraryItem[] {
    const query = this.currentQuery;
    return this.store.assets.filter((item) => itemMatchesQuery(item, query, this.store.isQueryRow));
  }

  async loadNextPage(): Promise<void> {
    const s = this.state;
    if (s.storageMode !== 'sqlite' || s.loading || !s.hasMore || this.pagingPaused) return;
    const generation = this.generation;
    const query = this.currentQuery;
    const matching = this.heldMatching();
    const offset = s.windowOffset + matching.length;
    if (this.offsetsInFlight.has(offset)) return;
    this.offsetsInFlight.add(offset);
    this.set({ loading: true });
    try {
      const items = await this.api.listAssets({ ...query, offset, limit: PAGE_SIZE });
      if (generation !== this.generation) return;
      const held = this.heldMatching();
      const merged = mergeById(held, items);
      if (merged.length > WINDOW_CAP) {
        const cut = merged.length - WINDOW_CAP;
        this.store.replaceAssetsFromQuery(merged.slice(cut));
        this.set({ windowOffset: this.state.windowOffset + cut });
      } else {
        this.store.appendAssetsFromQuery(items);
      }
      this.readSucceeded();
      this.set({ hasMore: items.length > 0 && offset + items.length < this.state.total });
    } catch (error) {
      if (generation === this.generation) {
        console.error(libraryLogs.nextPageFailed, error);
        // No more is asked until the delay has passed, so a failing page is not asked in a loop.
        this.set({ hasMore: false });
        this.readFailed(error, () => {
          if (generation !== this.generation) return;
          this.pagingPaused = false;
          this.set({ hasMore: this.state.windowOffset + this.heldMatching().length < this.state.total });
        });
        this.pagingPaused = true;
      }
    } finally {
      this.offsetsInFlight.delete(offset);
      if (generation === this.generation) this.set({ loading: false });
    }
  }

  async loadPreviousPage(): Promise<void> {
    const s = this.state;
    if (s.storageMode !== 'sqlite' || s.loading || s.windowOffset <= 0 || this.previousInFlight) return;
    const generation = this.generation;
    const query = this.currentQuery;
    const size = Math.min(PAGE_SIZE, s.windowOffset);
    const start = s.windowOffset - size;
    this.previousInFlight = true;
    this.set({ loading: true });
    try {
      const items = await this.api.listAssets({ ...query, offset: start, limit: size });
      if (generation !== this.generation) return;
      const merged = mergeById(items, this.heldMatching()).slice(0, WINDOW_CAP);
      this.store.replaceAssetsFromQuery(merged);
      this.set({ windowOffset: start, hasMore: start + merged.length < this.state.total });
    } catch (error) {
      if (generation === this.generation) console.error(libraryLogs.previousPageFailed, error);
    } finally {
      this.previousInFlight = false;
      if (generation === this.generation) this.set({ loading: false });
    }
  }

  /**
   * A jump far from the held window (the End or Home key, a flung scroll bar): the page around
   * `row` replaces the window, instead of every page between being fetched and merged.
   */
  async jumpTo(row: number): Promise<void> {
    const s = this.state;
    if (s.storageMode !== 'sqlite' || !s.ready || !s.itemsLoaded || !Number.isFinite(row)) return;
    const start = Math.max(0, Math.min(Math.round(row) - PAGE_SIZE / 2, s.total - PAGE_SIZE));
    const held = this.heldMatching().length;
    if (start >= s.windowOffset && start + PAGE_SIZE <= s.windowOffset + held) return;
    // Answers of the paging under way belong to the old window.
    const generation = ++this.generation;
    const query = this.currentQuery;
    this.offsetsInFlight.clear();
    this.previousInFlight = false;
    this.set({ loading: true });
    try {
      const items = await this.api.listAssets({ ...query, offset: start, limit: PAGE_SIZE });
      if (generation !== this.generation) return;
      this.readSucceeded();
      this.store.replaceAssetsFromQuery(items);
      this.set({ windowOffset: start, hasMore: items.length > 0 && start + items.length < this.state.total });
    } catch (error) {
      if (generation === this.generation) console.error(libraryLogs.nextPageFailed, error);
    } finally {
      if (generation === this.generation) this.set({ loading: false });
    }
  }

  /** Before a local insert: late answers of running queries must not overwrite it. */
  invalidateQueries(): void {
    this.generation += 1;
    this.offsetsInFlight.clear();
    this.previousInFlight = false;
    this.set({ loading: false });
  }

  // ---- counts ----

  /**
   * The side counts and the total of the current query. Writes come in bursts (thumbnail upkeep,
   * imports): one run at a time, and the calls made meanwhile share one more run after it, so
   * counts never queue behind each other in the library lane.
   */
  refreshCounts(): Promise<void> {
    if (this.state.storageMode !== 'sqlite' || !this.state.ready) return Promise.resolve();
    if (this.countsInFlight) {
      this.countsAgain = true;
      return this.countsInFlight;
    }
    const runs = async (): Promise<void> => {
      try {
        do {
          this.countsAgain = false;
          await this.runCounts();
        } while (this.countsAgain && !this.disposed && this.state.storageMode === 'sqlite');
      } finally {
        this.countsInFlight = null;
      }
    };
    this.countsInFlight = runs();
    return this.countsInFlight;
  }

  private async runCounts(): Promise<void> {
    const run = ++this.countsRun;
    const query = this.currentQuery;
    try {
      const [folderCounts, quick, total] = await Promise.all([
        this.api.folderAssetCounts(),
        this.api.listAssets({ quick_access: true, sort: 'updated_at_desc', offset: 0, limit: PAGE_SIZE }),
        this.api.countAssets(query),
      ]);
      if (run !== this.countsRun || this.disposed) return;
      // Rows that cannot be read are not offered, whatever the count says.
      if (this.firstPageFailedKey === queryKey(query)) {
        this.set({ folderCounts, quickAccess: quick });
        return;
      }
      const matching = query === this.currentQuery ? this.heldMatching().length : 0;
      this.set({
        folderCounts,
        quickAccess: quick,
        total,
        hasMore: !this.pagingPaused && this.state.windowOffset + matching < total,
      });
    } catch (error) {
      if (run === this.countsRun) console.error(libraryLogs.countsFailed, error);
    }
  }

  /** After a library write made outside the item store (folder moves of items, for instance). */
  notePersisted(): void {
    this.onPersisted();
  }

  private onPersisted(): void {
    this.set({ persistCounter: this.state.persistCounter + 1 });
    void this.refreshCounts();
  }

  private updateJsonCounts(): void {
    this.set(jsonCounts(this.store.assets));
  }

  // ---- JSON-mode persistence ----

  private onItemsChanged(): void {
    if (this.state.storageMode !== 'json') return;
    this.updateJsonCounts();
    this.set({ total: this.store.assets.length });
    if (!this.state.itemsLoaded) return;
    this.jsonSaver.schedule();
  }

  /** Runs a scheduled JSON save at once. */
  flushJsonSave(): Promise<void> | undefined {
    return this.jsonSaver.flush();
  }

  // ---- item operations ----

  setAssets(next: readonly LibraryItem[] | ((held: LibraryItem[]) => readonly LibraryItem[])): void {
    this.store.setAssets(next);
  }

  /** Replaces one held item with `update(item)`. */
  updateItem(id: string, update: (item: LibraryItem) => LibraryItem): void {
    this.store.setAssets((held) => held.map((item) => (item.id === id ? update(item) : item)));
  }

  async setQuickAccess(item: LibraryItem, flag: boolean): Promise<void> {
    const next: LibraryItem = { ...item, isQuickAccess: flag };
    const held = this.store.assets.some((i) => i.id === item.id);
    const quick = this.state.quickAccess.filter((i) => i.id !== item.id);
    this.set({ quickAccess: flag ? [next, ...quick] : quick });
    if (held) {
      this.updateItem(item.id, () => next);
      return;
    }
    if (this.state.storageMode !== 'sqlite') return;
    try {
      await this.api.updateAsset(item.id, { metadata: next });
      this.set({ persistCounter: this.state.persistCounter + 1 });
      void this.refreshCounts();
    } catch (error) {
      console.error(libraryLogs.quickAccessFailed, error);
    }
  }

  /**
   * Whether the library stores an item of this id: the held window first, then the database,
   * since the window holds one page of one view (and none before its first page is read).
   */
  async storesItem(id: string): Promise<boolean> {
    if (this.store.assets.some((i) => i.id === id)) return true;
    if (this.state.storageMode !== 'sqlite') return false;
    return (await this.api.getAssetById(id)) !== null;
  }

  /** Writes an item the window does not hold (a quick-access entry, for instance). */
  async updateUnheldItem(item: LibraryItem): Promise<void> {
    this.set({ quickAccess: this.state.quickAccess.map((i) => (i.id === item.id ? item : i)) });
    if (this.store.assets.some((i) => i.id === item.id)) {
      this.updateItem(item.id, () => item);
      return;
    }
    if (this.state.storageMode !== 'sqlite') return;
    await this.api.updateAsset(item.id, { metadata: item });
    this.set({ persistCounter: this.state.persistCounter + 1 });
    void this.refreshCounts();
  }

  /** Records an undo entry and removes the items (the write-back deletes them). */
  removeItems(items: readonly LibraryItem[], label: string): number {
    const ids = new Set(items.map((i) => i.id));
    const held = this.store.assets;
    const removed = held.filter((i) => ids.has(i.id)).length;
    if (removed === 0) return 0;
    this.recordUndo(label, { sameObjects: true });
    this.store.setAssets(held.filter((i) => !ids.has(i.id)));
    return removed;
  }

  // ---- undo (libraryUndo; text edits go to `history` directly) ----
  get undoStack(): UndoStack {
    return this.history.stack;
  }

  recordUndo(label: string, options: RecordOptions = {}): void {
    this.history.record(label, options);
  }

  undo(): boolean {
    return this.history.undo();
  }

  dispose(): void {
    if (this.disposed) return;
    this.jsonSaver.dispose();
    this.disposed = true;
    if (this.startRetryTimer !== null) clearTimeout(this.startRetryTimer);
    this.clearReadRetry();
    this.generation += 1;
    this.history.clearTextEdits();
    this.unsubscribeStore();
    this.store.dispose();
    this.changed.clear();
  }
}
