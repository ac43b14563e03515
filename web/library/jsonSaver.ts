// The legacy JSON library's saver: while the native side keeps the library in its JSON files
// (a rolled-back migration), every change of the held items saves the whole list, debounced,
// and a failed save is tried again later (carrying every change made meanwhile).
import { sanitizeItems } from './items';
import type { LibraryApi } from './libraryApi';
import { DEFAULT_RETRY_DELAYS_MS } from './LibraryAssetStore';
import { libraryLogs, libraryTexts } from './strings';
import type { FolderAssetCount, LibraryItem } from './types';

export const JSON_SAVE_DELAY_MS = 360;

export class JsonLibrarySaver {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private saving = false;
  private again = false;
  private failures = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  constructor(
    private readonly api: Pick<LibraryApi, 'saveItems'>,
    private readonly items: () => readonly LibraryItem[],
    private readonly toast: (message: string) => void,
  ) {}

  /** The items changed: a save follows shortly. */
  schedule(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.save();
    }, JSON_SAVE_DELAY_MS);
  }

  private async save(): Promise<void> {
    if (this.saving) {
      this.again = true;
      return;
    }
    this.saving = true;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    try {
      const kept = await this.api.saveItems(sanitizeItems(this.items()));
      this.failures = 0;
      if (kept !== null) this.toast(libraryTexts.legacyItemsKept(kept));
    } catch (error) {
      console.error(libraryLogs.jsonSaveFailed, error);
      // The list is saved whole: saving it again later carries every change made meanwhile.
      if (this.failures === 0) this.toast(libraryTexts.writeRetrying);
      const delay = DEFAULT_RETRY_DELAYS_MS[Math.min(this.failures, DEFAULT_RETRY_DELAYS_MS.length - 1)]!;
      this.failures += 1;
      if (!this.disposed) this.retryTimer = setTimeout(() => void this.save(), delay);
    } finally {
      this.saving = false;
    }
    if (this.again) {
      this.again = false;
      await this.save();
    }
  }

  /** Runs a scheduled save at once. */
  flush(): Promise<void> | undefined {
    if (this.timer === undefined) return undefined;
    clearTimeout(this.timer);
    this.timer = undefined;
    return this.save();
  }

  /** Sends what is scheduled, then stops retrying. */
  dispose(): void {
    void this.flush();
    this.disposed = true;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
  }
}

/** The counts the sidebar shows, from the whole held list (the JSON library has no queries). */
export function jsonCounts(items: readonly LibraryItem[]): { quickAccess: LibraryItem[]; folderCounts: FolderAssetCount[] } {
  const counts = new Map<string | null, number>();
  for (const item of items) {
    const folder = typeof item.folderId === 'string' && item.folderId !== '' ? item.folderId : null;
    counts.set(folder, (counts.get(folder) ?? 0) + 1);
  }
  return {
    quickAccess: items.filter((i) => i.isQuickAccess),
    folderCounts: [...counts].map(([folderId, count]) => ({ folderId, count })),
  };
}
