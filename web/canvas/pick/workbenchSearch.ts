// The header's image search while the workbench is open (SQLite library only): images and videos
// whose records match the text, newest first, a strip of at most `limit` with "load more".
import type { LibraryItem } from '../../library/types';
import { isUsableAsset, pageLibraryAccess, type LibraryAccess } from './libraryAssets';
import { searchLogs } from './pickTexts';
import { Signal } from '../../shared/store';

export const SEARCH_LIMIT_START = 36;
export const SEARCH_LIMIT_STEP = 36;
export const SEARCH_DEBOUNCE_MS = 250;

export interface SearchState {
  open: boolean;
  text: string;
  limit: number;
  candidates: LibraryItem[];
  total: number;
  /** The keyword the candidates answer (empty before the first answer). */
  answered: string;
  loading: boolean;
}

const INITIAL: SearchState = { open: false, text: '', limit: SEARCH_LIMIT_START, candidates: [], total: 0, answered: '', loading: false };

export function searchKeyword(text: string): string {
  return text.trim().toLowerCase();
}

function createdAt(item: LibraryItem): number {
  return typeof item.createdAt === 'number' && Number.isFinite(item.createdAt) ? item.createdAt : 0;
}

/** Both answers' usable records, each once, newest first, cut to the limit. */
export function mergeSearchResults(images: readonly LibraryItem[], videos: readonly LibraryItem[], limit: number): LibraryItem[] {
  const seen = new Set<string>();
  const all: LibraryItem[] = [];
  for (const item of [...images, ...videos]) {
    if (!isUsableAsset(item) || seen.has(item.id)) continue;
    seen.add(item.id);
    all.push(item);
  }
  return all
    .map((item, index) => ({ item, index }))
    .sort((a, b) => createdAt(b.item) - createdAt(a.item) || a.index - b.index)
    .slice(0, Math.max(0, limit))
    .map((e) => e.item);
}

/** How many more the counted total holds than the strip shows (0: no "load more"). */
export function remainingResults(state: Pick<SearchState, 'total' | 'candidates'>): number {
  return Math.max(0, state.total - state.candidates.length);
}

type Listener = () => void;

export class WorkbenchSearchModel {
  private state: SearchState = INITIAL;
  private readonly signal = new Signal();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private generation = 0;

  constructor(private readonly library: LibraryAccess = pageLibraryAccess) {}

  getState = (): SearchState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    return this.signal.subscribe(listener);
  };

  private set(patch: Partial<SearchState>): void {
    this.state = { ...this.state, ...patch };
    this.signal.emit();
  }

  get enabled(): boolean {
    return this.library.storageMode() === 'sqlite';
  }

  /** Typing: the query follows 250 ms after the last change; a new text starts at the first limit. */
  setText(text: string): void {
    const changed = searchKeyword(text) !== searchKeyword(this.state.text);
    this.set({ text, open: true, ...(changed ? { limit: SEARCH_LIMIT_START } : {}) });
    this.schedule();
  }

  /** Clear and Escape: no text, no results, closed; answers still on their way are dropped. */
  clear(): void {
    this.generation += 1;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.set(INITIAL);
  }

  loadMore(): void {
    if (remainingResults(this.state) <= 0) return;
    this.set({ limit: this.state.limit + SEARCH_LIMIT_STEP });
    void this.run();
  }

  private schedule(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.run();
    }, SEARCH_DEBOUNCE_MS);
  }

  /** Runs the query for the current text and limit; a later run wins over an earlier one. */
  async run(): Promise<void> {
    const generation = ++this.generation;
    const keyword = searchKeyword(this.state.text);
    if (!this.state.open || !keyword || !this.enabled) {
      this.set({ candidates: [], total: 0, answered: '', loading: false });
      return;
    }
    const limit = this.state.limit;
    this.set({ loading: true });
    const list = (file_type: string) => this.library.listAssets({ keyword, file_type, sort: 'created_at_desc', limit });
    const count = (file_type: string) => this.library.countAssets({ keyword, file_type });
    try {
      const [images, videos, imageCount, videoCount] = await Promise.all([list('image'), list('video'), count('image'), count('video')]);
      if (generation !== this.generation) return;
      this.set({ candidates: mergeSearchResults(images, videos, limit), total: imageCount + videoCount, answered: keyword, loading: false });
    } catch (error) {
      if (generation !== this.generation) return;
      console.warn(searchLogs.failed, error);
      this.set({ candidates: [], total: 0, answered: keyword, loading: false });
    }
  }

  dispose(): void {
    this.clear();
    this.signal.clear();
  }
}

let pageSearch: WorkbenchSearchModel | null = null;

export function pageWorkbenchSearch(): WorkbenchSearchModel {
  if (!pageSearch) pageSearch = new WorkbenchSearchModel();
  return pageSearch;
}

export const SEARCH_DROP_CYCLE = 12;

type AddAsset = (assetId: string, point: null, options: { toast: boolean; label: string; dropIndex: number }) => Promise<string>;

/** Clicks on results: toasts off, placements cycling through 12 offsets, one add per asset at a time. */
export class SearchResultAdder {
  private counter = 0;
  private readonly busy = new Set<string>();

  constructor(
    private readonly add: AddAsset,
    private readonly label: string,
    private readonly onFailure: () => void,
  ) {}

  async addResult(assetId: string): Promise<string> {
    if (this.busy.has(assetId)) return '';
    this.busy.add(assetId);
    const dropIndex = this.counter % SEARCH_DROP_CYCLE;
    this.counter += 1;
    try {
      const id = await this.add(assetId, null, { toast: false, label: this.label, dropIndex });
      if (!id) this.onFailure();
      return id;
    } catch {
      this.onFailure();
      return '';
    } finally {
      this.busy.delete(assetId);
    }
  }
}
