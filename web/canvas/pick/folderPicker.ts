// The folder picker's model: one folder's images and videos (the unfiled ones for the root
// entry), from the loaded library in JSON mode or page by page from the database, merged newest
// first, and the part of the list that is rendered.
import type { AssetListOptions, LibraryItem } from '../../library/types';
import { folderAndDescendants } from '../../shared/folders';
import { showToast } from '../../shared/toast';
import { isUsableAsset, pageLibraryAccess, type LibraryAccess } from './libraryAssets';
import { pickerTexts } from './pickTexts';
import { Signal } from '../../shared/store';

export const PICKER_PAGE = 24;
export const PICKER_RENDER_STEP = 24;
export const PICKER_END_DISTANCE = 96;

export interface PickerRequest {
  /** A folder id, or null for the root entry (the unfiled items). */
  folderId: string | null;
  title: string;
  left: number;
  top: number;
}

export type PickerStatus = 'loading' | 'ready' | 'failed' | 'notReady';

export interface PickerState {
  request: PickerRequest | null;
  status: PickerStatus;
  entries: LibraryItem[];
  /** The counted total; null while unknown. */
  total: number | null;
  shown: number;
  loadingMore: boolean;
}

const CLOSED: PickerState = { request: null, status: 'loading', entries: [], total: null, shown: 0, loadingMore: false };

/** 10 pixels right of the entry, at its top (72, 96 without one), kept inside the window. */
export function pickerPosition(anchor: { right: number; top: number } | null, width: number, height: number): { left: number; top: number } {
  const left = anchor ? anchor.right + 10 : 72;
  const top = anchor ? anchor.top : 96;
  return { left: Math.min(left, Math.max(78, width - 306)), top: Math.min(top, Math.max(12, height - 430)) };
}

function createdAt(item: LibraryItem): number {
  return typeof item.createdAt === 'number' && Number.isFinite(item.createdAt) ? item.createdAt : 0;
}

/** The loaded entries and a new page together: usable ones, each id once, newest first. */
export function mergeEntries(held: readonly LibraryItem[], page: readonly LibraryItem[]): LibraryItem[] {
  const seen = new Set(held.map((i) => i.id));
  const next = [...held];
  for (const item of page) {
    if (!isUsableAsset(item) || seen.has(item.id)) continue;
    seen.add(item.id);
    next.push(item);
  }
  return next.map((item, index) => ({ item, index })).sort((a, b) => createdAt(b.item) - createdAt(a.item) || a.index - b.index).map((e) => e.item);
}

/** The line under the list. */
export function pickerFooter(state: PickerState): string {
  if (state.total === null) return pickerTexts.counting;
  const loaded = state.entries.length;
  if (state.loadingMore) return pickerTexts.loadingMore(loaded, state.total);
  if (state.status === 'loading') return pickerTexts.loadingOnDemand;
  if (state.shown < loaded) return pickerTexts.browseOn(state.shown, state.total);
  if (loaded < state.total) return pickerTexts.scrollForMore(loaded, state.total);
  return '';
}

type Listener = () => void;

export class FolderPickerModel {
  private state: PickerState = CLOSED;
  private readonly signal = new Signal();
  private generation = 0;
  private offsets = { image: 0, video: 0 };
  private totals = { image: 0, video: 0 };

  constructor(
    private readonly library: LibraryAccess = pageLibraryAccess,
    private readonly toast: (message: string) => void = () => undefined,
  ) {}

  getState = (): PickerState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    return this.signal.subscribe(listener);
  };

  private set(patch: Partial<PickerState>): void {
    this.state = { ...this.state, ...patch };
    this.signal.emit();
  }

  close(): void {
    this.generation += 1;
    if (this.state.request) this.set(CLOSED);
  }

  open(request: PickerRequest): Promise<void> {
    this.generation += 1;
    this.offsets = { image: 0, video: 0 };
    this.totals = { image: 0, video: 0 };
    this.set({ ...CLOSED, request });
    return this.load();
  }

  /** The failure line's click. */
  retry(): Promise<void> {
    const request = this.state.request;
    return request ? this.open(request) : Promise.resolve();
  }

  private folderQuery(): AssetListOptions {
    const folderId = this.state.request?.folderId ?? null;
    if (folderId === null) return { folder_id: 'all' };
    return { folder_ids: [...folderAndDescendants(this.library.folders(), folderId)].sort() };
  }

  private async load(): Promise<void> {
    const generation = this.generation;
    if (!this.library.ready()) {
      this.set({ status: 'notReady' });
      return;
    }
    if (this.library.storageMode() !== 'sqlite') {
      this.loadFromLibrary();
      return;
    }
    try {
      const query = this.folderQuery();
      const [images, videos] = await Promise.all([
        this.library.countAssets({ ...query, file_type: 'image' }),
        this.library.countAssets({ ...query, file_type: 'video' }),
      ]);
      if (generation !== this.generation) return;
      this.totals = { image: images, video: videos };
      this.set({ total: images + videos });
      const page = await this.fetchPages(generation);
      if (generation !== this.generation) return;
      const entries = mergeEntries([], page);
      if (entries.length === 0) {
        this.emptyFolder();
        return;
      }
      this.set({ status: 'ready', entries, shown: Math.min(PICKER_RENDER_STEP, entries.length) });
    } catch {
      if (generation === this.generation) this.set({ status: 'failed' });
    }
  }

  private loadFromLibrary(): void {
    const folderId = this.state.request?.folderId ?? null;
    const inside = folderId === null ? null : folderAndDescendants(this.library.folders(), folderId);
    const wanted = this.library.items().filter((item) => {
      if (!isUsableAsset(item)) return false;
      const f = typeof item.folderId === 'string' ? item.folderId : '';
      return inside === null ? f === '' : inside.has(f);
    });
    const entries = mergeEntries([], wanted);
    if (entries.length === 0) {
      this.emptyFolder();
      return;
    }
    this.set({ status: 'ready', entries, total: entries.length, shown: Math.min(PICKER_RENDER_STEP, entries.length) });
  }

  private emptyFolder(): void {
    this.close();
    this.toast(pickerTexts.empty);
  }

  /** The next 24 images and 24 videos (only of the kinds that have more). */
  private async fetchPages(generation: number): Promise<LibraryItem[]> {
    const query = this.folderQuery();
    const kinds = (['image', 'video'] as const).filter((k) => this.offsets[k] < this.totals[k]);
    const pages = await Promise.all(
      kinds.map((kind) =>
        this.library.listAssets({ ...query, file_type: kind, sort: 'created_at_desc', limit: PICKER_PAGE, offset: this.offsets[kind] }),
      ),
    );
    if (generation !== this.generation) return [];
    kinds.forEach((kind, i) => {
      const got = pages[i].length;
      // A short page means the count was ahead of the rows: nothing more of that kind.
      this.offsets[kind] = got < PICKER_PAGE ? this.totals[kind] : this.offsets[kind] + got;
    });
    return pages.flat();
  }

  get hasMoreToFetch(): boolean {
    return this.offsets.image < this.totals.image || this.offsets.video < this.totals.video;
  }

  /** The list came within 96 pixels of its end: render 24 more, or fetch the next pages. */
  async reachedEnd(): Promise<void> {
    const s = this.state;
    if (!s.request || s.status !== 'ready' || s.loadingMore) return;
    if (s.shown < s.entries.length) {
      this.set({ shown: Math.min(s.entries.length, s.shown + PICKER_RENDER_STEP) });
      return;
    }
    if (this.library.storageMode() !== 'sqlite' || !this.hasMoreToFetch) return;
    const generation = this.generation;
    this.set({ loadingMore: true });
    try {
      const page = await this.fetchPages(generation);
      if (generation !== this.generation) return;
      const entries = mergeEntries(this.state.entries, page);
      this.set({ entries, loadingMore: false, shown: Math.min(entries.length, this.state.shown + PICKER_RENDER_STEP) });
    } catch {
      if (generation === this.generation) this.set({ loadingMore: false, status: 'failed' });
    }
  }
}

let pagePicker: FolderPickerModel | null = null;

/** The main window's one picker (the sidebar opens it, the workbench shows it). */
export function pageFolderPicker(): FolderPickerModel {
  if (!pagePicker) pagePicker = new FolderPickerModel(pageLibraryAccess, showToast);
  return pagePicker;
}

export function resetPageFolderPicker(): void {
  pagePicker?.close();
  pagePicker = null;
}
