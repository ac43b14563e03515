// The page's item store: the held items, what storage is known to hold, and the one write chain
// through which every change reaches the SQLite library in the order it was made.
import { libraryApi, type LibraryApi, type MetadataUpdate } from './libraryApi';
import { WINDOW_CAP } from './items';
import type { LibraryItem, StorageMode } from './types';
import { Signal } from '../shared/store';

type WriteApi = Pick<LibraryApi, 'upsertAssets' | 'updateAssetsMetadata' | 'deleteAssets'>;

interface SnapshotEntry {
  item: LibraryItem;
  text?: string;
}

type RetryKind = 'upsert' | 'update';

export interface LibraryAssetStoreOptions {
  mode: StorageMode;
  onPersisted?: () => void;
  onError?: (error: unknown) => void;
  /** Called when writes start failing (true) and when they go through again (false). */
  onWriteFailureChange?: (failing: boolean) => void;
  api?: WriteApi;
  /** Delays before failed writes are tried again; the last one repeats. */
  retryDelaysMs?: readonly number[];
}

export const DEFAULT_RETRY_DELAYS_MS: readonly number[] = [2000, 5000, 15000, 30000];

export class LibraryAssetStore {
  private mode: StorageMode;
  private items: LibraryItem[] = [];
  private counter = 0;
  private snapshot = new Map<string, SnapshotEntry>();
  private readonly pendingUpserts = new Map<string, { item: LibraryItem; token: number }>();
  private readonly pendingRemovals = new Set<string>();
  private readonly deleting = new Set<string>();
  /** Items whose write failed; they go out again with the next write. */
  private readonly retries = new Map<string, { item: LibraryItem; kind: RetryKind; cleared: Set<string> }>();
  private chain: Promise<void> = Promise.resolve();
  private readonly signal = new Signal();
  private writeBackQueued = false;
  private failing = false;
  private retryAttempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private tokens = 0;
  private disposed = false;
  private readonly api: WriteApi;
  private readonly options: LibraryAssetStoreOptions;
  /** Rows as the library's query returned them: the grid shows these as they are. */
  private queryRows = new WeakSet<LibraryItem>();

  constructor(options: LibraryAssetStoreOptions) {
    this.options = options;
    this.mode = options.mode;
    this.api = options.api ?? libraryApi;
  }

  get assets(): LibraryItem[] {
    return this.items;
  }

  get changeCounter(): number {
    return this.counter;
  }

  get storageMode(): StorageMode {
    return this.mode;
  }

  setMode(mode: StorageMode): void {
    this.mode = mode;
  }

  /** Whether failed writes wait to be tried again. */
  get hasFailedWrites(): boolean {
    return this.retries.size > 0 || [...this.pendingRemovals].some((id) => !this.deleting.has(id));
  }

  subscribe = (listener: () => void): (() => void) => {
    return this.signal.subscribe(listener);
  };

  getAssets = (): LibraryItem[] => this.items;

  /** Whether the held object is a row the query returned (not a copy the page changed since). */
  isQueryRow = (item: LibraryItem): boolean => this.queryRows.has(item);

  /** Resolves when every write started so far has ended. */
  whenIdle(): Promise<void> {
    return this.chain;
  }

  dispose(): void {
    this.disposed = true;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.signal.clear();
  }

  // ---- query results: nothing is written ----

  replaceAssetsFromQuery(list: readonly LibraryItem[]): void {
    const pending = [...this.pendingUpserts.values()].map((p) => p.item);
    const pendingIds = new Set(pending.map((i) => i.id));
    const rest = this.withoutRemoved(list).filter((i) => !pendingIds.has(i.id));
    this.queryRows = new WeakSet(rest);
    this.publish([...pending, ...rest], true);
  }

  appendAssetsFromQuery(list: readonly LibraryItem[]): void {
    if (list.length === 0) return;
    const incoming = new Map(this.withoutRemoved(list).map((i) => [i.id, i] as const));
    for (const row of incoming.values()) this.queryRows.add(row);
    const next = this.items.map((held) => {
      const fresh = incoming.get(held.id);
      if (!fresh) return held;
      incoming.delete(held.id);
      return fresh;
    });
    next.push(...incoming.values());
    this.publish(next, true);
  }

  updateAssetsFromQuery(list: readonly LibraryItem[]): void {
    const incoming = new Map(list.map((i) => [i.id, i] as const));
    let changed = false;
    const next = this.items.map((held) => {
      const fresh = incoming.get(held.id);
      if (!fresh || fresh === held) return held;
      changed = true;
      if (this.queryRows.has(held)) this.queryRows.add(fresh);
      this.snapshot.set(fresh.id, { item: fresh });
      return fresh;
    });
    if (changed) this.publish(next, false);
  }

  // ---- changes made by the page ----

  setAssets(next: readonly LibraryItem[] | ((held: LibraryItem[]) => readonly LibraryItem[])): void {
    const list = [...(typeof next === 'function' ? next(this.items) : next)];
    const nextIds = new Set(list.map((i) => i.id));
    for (const held of this.items) if (!nextIds.has(held.id)) this.pendingRemovals.add(held.id);
    for (const id of nextIds) this.pendingRemovals.delete(id);
    for (const item of list) {
      const pending = this.pendingUpserts.get(item.id);
      if (pending) pending.item = item;
    }
    this.counter += 1;
    this.items = list;
    this.notify();
    this.queueWriteBack();
  }

  /** Puts new items in front and writes them; rejects when the write fails (it is retried later). */
  prependAssetsAndPersist(input: readonly LibraryItem[]): Promise<void> {
    const byId = new Map<string, LibraryItem>();
    for (const item of input) byId.set(item.id, item);
    const items = [...byId.values()];
    if (items.length === 0) return Promise.resolve();
    if (this.mode !== 'sqlite') {
      this.setAssets((held) => [...items, ...held.filter((h) => !byId.has(h.id))]);
      return Promise.resolve();
    }
    const token = ++this.tokens;
    for (const item of items) {
      this.pendingUpserts.set(item.id, { item, token });
      this.snapshot.set(item.id, { item });
      this.pendingRemovals.delete(item.id);
      this.retries.delete(item.id);
    }
    this.items = [...items, ...this.items.filter((h) => !byId.has(h.id))];
    this.notify();
    const dropPending = () => {
      for (const item of items) {
        if (this.pendingUpserts.get(item.id)?.token === token) this.pendingUpserts.delete(item.id);
      }
    };
    return this.enqueue(async () => {
      try {
        await this.api.upsertAssets(items);
      } catch (error) {
        const latest = items.map((i) => this.pendingUpserts.get(i.id)?.item ?? i);
        dropPending();
        this.holdForRetry(latest.map((item) => ({ item, cleared: [] })), 'upsert');
        this.failed(error);
        throw error;
      }
      dropPending();
      this.succeeded();
      // The counts follow every write, this one as much as the write-back's.
      this.options.onPersisted?.();
    });
  }

  /**
   * Writes new items to storage without holding them (a large import beyond the window), after
   * the writes already queued; rejects when the write fails (it is retried later).
   */
  persistUnheld(input: readonly LibraryItem[]): Promise<void> {
    if (this.mode !== 'sqlite' || input.length === 0) return Promise.resolve();
    const items = [...input];
    return this.enqueue(async () => {
      try {
        await this.api.upsertAssets(items);
      } catch (error) {
        this.holdForRetry(items.map((item) => ({ item, cleared: [] })), 'upsert');
        this.failed(error);
        throw error;
      }
      this.succeeded();
      this.options.onPersisted?.();
    });
  }

  /**
   * Changes stored items the page does not hold, after the writes already queued (retried like
   * the others). For changes that move no item between folders or tabs: the counts are not asked
   * again, since a large import repoints its rows many times a second.
   */
  updateUnheld(updates: readonly MetadataUpdate[]): Promise<void> {
    if (this.mode !== 'sqlite' || updates.length === 0) return Promise.resolve();
    const list: MetadataUpdate[] = [];
    for (const update of updates) {
      // A row whose first write waits to be tried again is written whole then, in its newer form.
      const waiting = this.retries.get(update.item.id);
      if (waiting?.kind === 'upsert') waiting.item = update.item;
      else list.push(update);
    }
    if (list.length === 0) return Promise.resolve();
    return this.enqueue(async () => {
      try {
        await this.api.updateAssetsMetadata(list);
      } catch (error) {
        this.holdForRetry(list, 'update');
        this.failed(error);
        throw error;
      }
      this.succeeded();
    });
  }

  /** Deletes stored items the page does not hold, after the writes already queued. */
  deleteStored(ids: readonly string[]): Promise<void> {
    if (this.mode !== 'sqlite' || ids.length === 0) return Promise.resolve();
    const list = [...ids];
    return this.enqueue(async () => {
      await this.api.deleteAssets(list);
      this.options.onPersisted?.();
    }).catch((error: unknown) => this.options.onError?.(error));
  }

  // ---- write-back ----

  private queueWriteBack(): void {
    if (this.mode !== 'sqlite' || this.writeBackQueued) return;
    this.writeBackQueued = true;
    queueMicrotask(() => {
      this.writeBackQueued = false;
      this.writeBack();
    });
  }

  /** Compares the held list with the snapshot and appends the difference to the write chain. */
  private writeBack(): void {
    if (this.mode !== 'sqlite') return;
    const added: LibraryItem[] = [];
    const changed: MetadataUpdate[] = [];
    const next = new Map<string, SnapshotEntry>();
    for (const item of this.items) {
      const entry = this.snapshot.get(item.id);
      if (!entry) {
        added.push(item);
        next.set(item.id, { item });
      } else if (entry.item === item) {
        next.set(item.id, entry);
      } else {
        const before = entry.text ?? JSON.stringify(entry.item);
        const after = JSON.stringify(item);
        if (before !== after) changed.push({ item, cleared: clearedKeys(entry.item, item) });
        next.set(item.id, { item, text: after });
      }
    }
    this.snapshot = next;
    const removals = this.takeRemovals();
    if (added.length === 0 && changed.length === 0 && removals.length === 0) return;
    void this.enqueue(() => this.write(added, changed, removals)).catch(() => undefined);
  }

  private heldIds(): Set<string> {
    return new Set(this.items.map((i) => i.id));
  }

  private takeRemovals(): string[] {
    const removals: string[] = [];
    const held = this.heldIds();
    for (const id of this.pendingRemovals) {
      if (this.deleting.has(id) || held.has(id)) continue;
      removals.push(id);
      this.deleting.add(id);
    }
    return removals;
  }

  private async write(added: LibraryItem[], changed: MetadataUpdate[], removals: string[]): Promise<void> {
    // Earlier failures go out with this write; this write's own copies are newer.
    const own = new Set([...added.map((i) => i.id), ...changed.map((u) => u.item.id)]);
    const upserts = [...added];
    const updates = [...changed];
    const held = new Map(this.items.map((i) => [i.id, i] as const));
    for (const [id, entry] of this.retries) {
      if (own.has(id) || this.pendingRemovals.has(id)) continue;
      const item = held.get(id) ?? entry.item;
      if (entry.kind === 'upsert') upserts.push(item);
      else updates.push({ item, cleared: [...entry.cleared].filter((key) => !(key in item)) });
    }
    this.retries.clear();
    let stage: 'upsert' | 'update' | 'delete' = 'upsert';
    try {
      if (upserts.length > 0) await this.api.upsertAssets(upserts);
      stage = 'update';
      if (updates.length > 0) await this.api.updateAssetsMetadata(updates);
      stage = 'delete';
      if (removals.length > 0) {
        await this.api.deleteAssets(removals);
        for (const id of removals) this.pendingRemovals.delete(id);
      }
    } catch (error) {
      if (stage === 'upsert') this.holdForRetry(upserts.map((item) => ({ item, cleared: [] })), 'upsert');
      if (stage !== 'delete') this.holdForRetry(updates, 'update');
      this.failed(error);
      return;
    } finally {
      for (const id of removals) this.deleting.delete(id);
      this.capWindow();
    }
    if (this.hasFailedWrites) {
      this.scheduleRetry();
    } else {
      this.succeeded();
    }
    this.options.onPersisted?.();
  }

  private holdForRetry(updates: readonly MetadataUpdate[], kind: RetryKind): void {
    const held = this.heldIds();
    for (const { item, cleared } of updates) {
      if (this.pendingRemovals.has(item.id) && !held.has(item.id)) continue;
      const earlier = this.retries.get(item.id);
      const keys = new Set([...(earlier?.cleared ?? []), ...cleared]);
      this.retries.set(item.id, { item, kind: earlier?.kind === 'upsert' ? 'upsert' : kind, cleared: keys });
    }
  }

  private capWindow(): void {
    if (this.items.length <= WINDOW_CAP) return;
    this.publish(this.items.slice(0, WINDOW_CAP), true);
  }

  private failed(error: unknown): void {
    this.options.onError?.(error);
    if (!this.failing) {
      this.failing = true;
      this.options.onWriteFailureChange?.(true);
    }
    this.scheduleRetry();
  }

  private succeeded(): void {
    if (this.hasFailedWrites) return;
    this.retryAttempt = 0;
    if (this.failing) {
      this.failing = false;
      this.options.onWriteFailureChange?.(false);
    }
  }

  private scheduleRetry(): void {
    if (this.disposed || this.retryTimer !== undefined) return;
    const delays = this.options.retryDelaysMs ?? DEFAULT_RETRY_DELAYS_MS;
    const delay = delays[Math.min(this.retryAttempt, delays.length - 1)] ?? 30000;
    this.retryAttempt += 1;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      this.retryNow();
    }, delay);
  }

  /** Sends the failed writes again (also when nothing else changed). */
  retryNow(): void {
    if (this.mode !== 'sqlite' || this.disposed) return;
    const removals = this.takeRemovals();
    if (this.retries.size === 0 && removals.length === 0) return;
    void this.enqueue(() => this.write([], [], removals)).catch(() => undefined);
  }

  // ---- plumbing ----

  private enqueue(step: () => Promise<void>): Promise<void> {
    const run = this.chain.then(step);
    this.chain = run.catch(() => undefined);
    return run;
  }

  private withoutRemoved(list: readonly LibraryItem[]): LibraryItem[] {
    if (this.pendingRemovals.size === 0) return [...list];
    return list.filter((i) => !this.pendingRemovals.has(i.id));
  }

  private publish(list: LibraryItem[], rebuildSnapshot: boolean): void {
    this.items = list;
    if (rebuildSnapshot) {
      const next = new Map<string, SnapshotEntry>();
      for (const item of list) {
        const entry = this.snapshot.get(item.id);
        next.set(item.id, entry && entry.item === item ? entry : { item });
      }
      this.snapshot = next;
    }
    this.notify();
  }

  private notify(): void {
    this.signal.emit();
  }
}

function clearedKeys(before: LibraryItem, after: LibraryItem): string[] {
  return Object.keys(before).filter((key) => !(key in after) || (after as Record<string, unknown>)[key] === undefined);
}
