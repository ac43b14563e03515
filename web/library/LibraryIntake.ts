// Adds dropped files, web images, pasted entries and quick notes to the library: the item is shown
// at once with the source it came with, then updated in place with its cached file.
import { getCachedPlatformCapabilities, unsupportedFeatureText } from '../shared/capabilities';
import { emitTo } from '../shared/shell';
import { errorMessage, invoke } from '../shared/bridge';
import { normalizeLocalPath, toDisplaySource } from '../shared/paths';
import { showToast } from '../shared/toast';
import { webImageCacheDir } from '../shell/settings/settingsState';
import { normalizeImageUrl, suggestWebImageName } from '../shared/webDrop';
import {
  cacheFirstCandidate,
  type CachedCandidate,
  distinctPaths,
  dragOutFileCandidates,
  dragOutWebSources,
  droppedPathItem,
  FILE_DROP_AFTER_WEB_IMAGE_MS,
  lastPathSegment,
  makeTextItem,
  newItemId,
  PathDropGuard,
  pastedImageItem,
  WebImageDropGuard,
  webImageItem,
  type DropPlace,
  type WebImageDetails,
} from './adding';
import { isHttpUrl } from './items';
import { makeVideoStill } from './pageMedia';
import type { LibraryModel } from './LibraryModel';
import { addingLogs, addingTexts, addingUndoLabels } from './strings';
import { NATIVE_THUMB_SIZE } from './thumbnailUpkeep';
import type { LibraryItem, LibraryTab } from './types';

export const EXTENSION_SAVE_SUCCEEDED = 'browser-extension-image-save-succeeded';
export const EXTENSION_SAVE_FAILED = 'browser-extension-image-save-failed';

export interface IntakeHost {
  /** Shows the panel (the frame's open). */
  showPanel(): void;
  /** Removes an item the canvas shows (web-image de-duplication across places). */
  removeFromCanvas?(itemId: string): void;
  /** Analysis of new images, when the area provides it. */
  queueAnalysis?(items: readonly LibraryItem[]): void;
  /** A video frame drawn by the page ('' when none); the page's video still by default. */
  grabVideoFrame?: (displayUrl: string) => Promise<string>;
  now?: () => number;
}

export type CachedImage = CachedCandidate;

export class LibraryIntake {
  readonly paths = new PathDropGuard();
  readonly webImages = new WebImageDropGuard();

  constructor(
    private readonly model: LibraryModel,
    private readonly host: IntakeHost,
  ) {}

  private now(): number {
    return this.host.now?.() ?? Date.now();
  }

  /** The native thumbnail of a video, else a frame captured by the page; undefined when neither works. */
  private async videoThumbnail(path: string): Promise<string | undefined> {
    let reason: unknown = 'empty';
    try {
      const thumb = await invoke('get_video_thumb', { path });
      if (typeof thumb === 'string' && thumb) return thumb;
    } catch (error) {
      reason = error;
    }
    try {
      const frame = await (this.host.grabVideoFrame ?? makeVideoStill)(toDisplaySource(path));
      if (typeof frame === 'string' && /^data:image\//i.test(frame)) return frame;
    } catch (error) {
      reason = error;
    }
    console.warn(addingLogs.videoThumbFailed, reason);
    return undefined;
  }

  private activeFolder(): string | undefined {
    const folder = this.model.getState().activeFolder;
    return folder && folder !== 'all' ? folder : undefined;
  }

  private async add(items: LibraryItem[], undoLabel: string, tab: LibraryTab): Promise<void> {
    this.model.recordUndo(undoLabel, { addedIds: items.map((item) => item.id) });
    this.model.invalidateQueries();
    try {
      await this.model.store.prependAssetsAndPersist(items);
    } finally {
      this.model.setView({ activeTab: tab });
      this.host.showPanel();
    }
  }

  private holds(id: string): boolean {
    return this.model.store.assets.some((item) => item.id === id);
  }

  /** A file drop from the system or the edge trigger; ignored right after a web-image drop. */
  fileDropAllowed(): boolean {
    return this.now() - this.webImages.lastDropAt >= FILE_DROP_AFTER_WEB_IMAGE_MS;
  }

  // ---- dropped files and folders ----

  async addDroppedPathsToLibrary(input: readonly string[]): Promise<LibraryItem[]> {
    const paths = distinctPaths(input);
    if (paths.length === 0 || !this.paths.accept(paths, this.now())) return [];
    const folder = this.activeFolder();
    const now = this.now();
    const items = await Promise.all(
      paths.map(async (path) => {
        let kind = 'file';
        try {
          kind = String(await invoke('path_kind', { path }));
        } catch {
          kind = 'file';
        }
        return droppedPathItem(path, kind, folder, now);
      }),
    );
    try {
      await this.add(items, addingUndoLabels.dropped, 'all');
    } catch {
      // the store keeps retrying the write and says so
    }
    void this.cacheDroppedItems(items).catch((error: unknown) => console.error(addingLogs.backgroundFailed, error));
    return items;
  }

  private async cacheDroppedItems(items: readonly LibraryItem[]): Promise<void> {
    const dir = await webImageCacheDir();
    const updates = new Map<string, LibraryItem>();
    for (const item of items) {
      if (item.isDirectory || !item.path) continue;
      const original = item.path;
      let path = original;
      if (item.type === 'image' && dir) {
        try {
          const moved = await invoke('relocate_web_cache_file', { path, dir });
          if (typeof moved === 'string' && moved) path = moved;
        } catch (error) {
          console.warn(addingLogs.relocateFailed, error);
        }
      }
      try {
        const cached = await invoke('cache_local_file_to_dir', dir ? { path, dir } : { path });
        if (typeof cached === 'string' && cached) path = cached;
      } catch (error) {
        console.warn(addingLogs.localCacheFailed, error);
      }
      let thumbnail: string | undefined;
      if (item.type === 'video') thumbnail = await this.videoThumbnail(path);
      const name = lastPathSegment(path) || item.name || addingTexts.unknownFile;
      const next: LibraryItem = { ...item, path, url: toDisplaySource(path), name, content: name };
      if (thumbnail) next.thumbnail = thumbnail;
      if (path !== original) {
        next.sourceUrl = original;
        next.originalUrl = original;
      }
      updates.set(item.id, next);
    }
    if (updates.size === 0) return;
    this.model.invalidateQueries();
    const changed: LibraryItem[] = [];
    this.model.setAssets((held) =>
      held.map((current) => {
        const update = updates.get(current.id);
        if (!update) return current;
        const before = items.find((i) => i.id === current.id);
        const next: LibraryItem = {
          ...current,
          path: update.path,
          url: update.url,
          ...(update.thumbnail ? { thumbnail: update.thumbnail } : {}),
          ...(update.sourceUrl ? { sourceUrl: update.sourceUrl, originalUrl: update.originalUrl } : {}),
        };
        // The user's own renames made meanwhile stay.
        if (before && current.name === before.name) next.name = update.name;
        if (before && current.content === before.content) next.content = update.content;
        changed.push(next);
        return next;
      }),
    );
    if (changed.length > 0) this.host.queueAnalysis?.(changed);
  }

  // ---- web images ----

  async cacheWebImageCandidates(urls: readonly string[], name: string, dir: string): Promise<CachedImage> {
    return cacheFirstCandidate(
      urls,
      normalizeImageUrl,
      (url) => invoke('cache_web_image', dir ? { url, name, dir } : { url, name }),
      addingTexts.noCandidates,
    );
  }

  /** De-duplication of browser deliveries; false when the drop is to be ignored. */
  judgeWebImage(url: string, itemId: string, place: DropPlace): boolean {
    const verdict = this.webImages.judge(url, itemId, place, this.now());
    if (verdict.action === 'ignore') return false;
    if (verdict.replaces) {
      if (verdict.replaces.place === 'canvas') this.host.removeFromCanvas?.(verdict.replaces.itemId);
      else this.model.setAssets((held) => held.filter((item) => item.id !== verdict.replaces?.itemId));
    }
    return true;
  }

  async addWebImageToLibrary(
    rawUrl: string,
    givenName: string | undefined,
    fallbackUrls: readonly string[],
    details: WebImageDetails = {},
  ): Promise<LibraryItem | null> {
    const url = normalizeImageUrl(rawUrl);
    if (!url) return null;
    const name = givenName?.trim() || suggestWebImageName(url);
    const item = webImageItem(url, name, details, this.activeFolder(), this.now());
    if (!this.judgeWebImage(url, item.id, 'mobrel')) return null;
    try {
      await this.add([item], addingUndoLabels.webImage, 'image');
    } catch {
      // retried by the store
    }
    showToast(addingTexts.webImageAdded);
    try {
      const dir = await webImageCacheDir();
      const cached = await this.cacheWebImageCandidates([url, ...fallbackUrls], name, dir);
      if (this.webImages.wasRemoved(item.id)) return null;
      const source = isHttpUrl(item.sourceUrl) ? item.sourceUrl : isHttpUrl(cached.sourceUrl) ? cached.sourceUrl : undefined;
      this.model.invalidateQueries();
      let updated: LibraryItem | null = null;
      this.model.setAssets((held) =>
        held.map((current) => {
          if (current.id !== item.id) return current;
          updated = {
            ...current,
            url: toDisplaySource(cached.cachedPath),
            path: cached.cachedPath,
            ...(source ? { sourceUrl: source, originalUrl: source } : {}),
          };
          return updated;
        }),
      );
      if (updated) this.host.queueAnalysis?.([updated]);
      if (details.dragId) void emitTo('edge', EXTENSION_SAVE_SUCCEEDED, { dragId: details.dragId }).catch(() => undefined);
      showToast(addingTexts.webImageCached);
      return updated ?? item;
    } catch (error) {
      if (this.webImages.wasRemoved(item.id)) return null;
      console.error(addingLogs.webImageCacheFailed, error);
      if (details.captureSource === 'browser-extension') {
        this.model.setAssets((held) => held.filter((current) => current.id !== item.id));
        if (details.dragId) void emitTo('edge', EXTENSION_SAVE_FAILED, { dragId: details.dragId }).catch(() => undefined);
        showToast(addingTexts.webImageSaveFailed);
        return null;
      }
      showToast(addingTexts.webImageCacheFailed);
      return item;
    }
  }

  /** The native thumbnail of a stored image, as the cards show it; '' when none was made. */
  private async imageThumbnail(path: string): Promise<string> {
    try {
      const reply = (await invoke('ensure_image_thumbnail_file', { path, size: NATIVE_THUMB_SIZE })) as { path?: unknown };
      return typeof reply?.path === 'string' && reply.path ? toDisplaySource(reply.path) : '';
    } catch {
      return '';
    }
  }

  /** The browser extension's hand-over when the library is the target. */
  async addExtensionImageToLibrary(
    rawUrl: string,
    givenName: string | undefined,
    fallbackUrls: readonly string[],
    details: WebImageDetails = {},
  ): Promise<LibraryItem> {
    const url = normalizeImageUrl(rawUrl) || normalizeImageUrl(fallbackUrls.find((u) => normalizeImageUrl(u)) ?? '');
    if (!url && !details.localPath) throw new Error(addingTexts.extensionNoImage);
    const name = givenName?.trim() || suggestWebImageName(url || details.localPath || '');
    const draft = webImageItem(url, name, { ...details, captureSource: 'browser-extension' }, this.activeFolder(), this.now());
    // Each hand-over is one drag the native side gave out once, so it is never a browser's second
    // delivery of the same drop: two images dragged in quick succession are both kept (the board's
    // hand-over has never been judged either).
    showToast(addingTexts.webImageSaving);
    let added = false;
    try {
      const dir = await webImageCacheDir();
      let path = '';
      if (details.localPath) {
        path = details.localPath;
        if (dir) {
          try {
            const moved = await invoke('relocate_web_cache_file', { path, dir });
            if (typeof moved === 'string' && moved) path = moved;
          } catch (error) {
            console.warn(addingLogs.relocateFailed, error);
          }
        }
      } else {
        path = (await this.cacheWebImageCandidates([url, ...fallbackUrls], name, dir)).cachedPath;
      }
      if (!path) throw new Error(addingTexts.extensionLocalizeFailed);
      const item: LibraryItem = { ...draft, path, url: toDisplaySource(path) };
      // A card without a thumbnail shows the original: a dragged image of up to 16 MiB would be
      // carried to the page and decoded there, holding it for seconds. The card gets the small one.
      if (details.localPath) {
        const thumbnail = await this.imageThumbnail(path);
        if (thumbnail) item.thumbnail = thumbnail;
      }
      await this.add([item], addingUndoLabels.webImage, 'image').then(() => (added = true));
      this.host.queueAnalysis?.([item]);
      if (details.dragId) void emitTo('edge', EXTENSION_SAVE_SUCCEEDED, { dragId: details.dragId }).catch(() => undefined);
      showToast(addingTexts.webImageSaved);
      return item;
    } catch (error) {
      console.error(addingLogs.extensionSaveFailed, error);
      if (added || this.holds(draft.id)) this.model.setAssets((held) => held.filter((current) => current.id !== draft.id));
      if (details.dragId) void emitTo('edge', EXTENSION_SAVE_FAILED, { dragId: details.dragId }).catch(() => undefined);
      showToast(addingTexts.webImageSaveFailed);
      throw error instanceof Error ? error : new Error(errorMessage(error));
    }
  }

  // ---- items from the phone ----

  /**
   * One item the phone receiver announced (after the page's repeat filter): a new asset with the
   * payload's keys, put first; the view shows all types and folders. The mobrel opens unless the
   * anti-touch lock is on.
   */
  async addMobileItem(payload: Record<string, unknown>, antiTouch: boolean): Promise<LibraryItem> {
    return (await this.mobileItem(payload, antiTouch, false)).item;
  }

  /** Calls `listener` whenever the library's state changes; gives the unsubscribe. */
  onLibraryChange(listener: () => void): () => void {
    return this.model.subscribe(listener);
  }

  /** Whether phone items can be stored now: the library's storage mode is settled. */
  mobileFilingReady(): boolean {
    const mode = this.model.store.storageMode;
    return this.model.getState().ready && (mode === 'sqlite' || mode === 'json');
  }

  /** Whether the library stores this item already (held or in the database). */
  storesItem(id: string): Promise<boolean> {
    return this.model.storesItem(id);
  }

  /**
   * A phone item into the library; true once the database has it. `quiet` (an item left over
   * from before the page's load) shows nothing. The legacy files are written later, so an item
   * of that mode counts as stored when a later load finds it held.
   */
  async fileMobileItem(payload: Record<string, unknown>, antiTouch: boolean, quiet: boolean): Promise<boolean> {
    return (await this.mobileItem(payload, antiTouch, quiet)).stored;
  }

  private async mobileItem(
    payload: Record<string, unknown>,
    antiTouch: boolean,
    quiet: boolean,
  ): Promise<{ item: LibraryItem; stored: boolean }> {
    const item = { id: newItemId(), createdAt: this.now(), ...payload } as LibraryItem;
    const path = typeof item.path === 'string' ? item.path : '';
    if (item.type === 'image' && path && !item.url) item.url = toDisplaySource(path);
    if (item.type === 'video' && path) {
      const thumbnail = await this.videoThumbnail(path);
      if (thumbnail) item.thumbnail = thumbnail;
      if (!item.url) item.url = toDisplaySource(path);
    }
    const sqlite = this.model.store.storageMode === 'sqlite';
    let stored = false;
    this.model.recordUndo(addingUndoLabels.mobile, { addedIds: [item.id] });
    this.model.invalidateQueries();
    try {
      await this.model.store.prependAssetsAndPersist([item]);
      stored = sqlite;
    } catch {
      // the store keeps retrying the write and says so
    } finally {
      if (!quiet) {
        this.model.setView({ activeTab: 'all', activeFolder: 'all' });
        if (!antiTouch) this.host.showPanel();
      }
    }
    if (item.type === 'image') this.host.queueAnalysis?.([item]);
    return { item, stored };
  }

  // ---- paste and the quick note ----

  async addPastedImages(dataUrls: readonly string[]): Promise<LibraryItem[]> {
    if (dataUrls.length === 0) return [];
    const now = this.now();
    const items = dataUrls.map((url, index) => pastedImageItem(url, this.activeFolder(), now + index));
    try {
      await this.add(items, addingUndoLabels.pastedImage, 'image');
    } catch {
      // retried by the store
    }
    this.host.queueAnalysis?.(items);
    return items;
  }

  async addPastedText(text: string): Promise<LibraryItem | null> {
    if (text.trim() === '') return null;
    const item = makeTextItem(text, addingTexts.pastedTextName, this.activeFolder(), this.now());
    try {
      await this.add([item], addingUndoLabels.pastedText, 'text');
    } catch {
      // retried by the store
    }
    return item;
  }

  /** The quick note, put in front of the held items. Written at once, as the other adds are, so a
   * query answering the tab change cannot drop it before the write-back ran. */
  addQuickNote(text: string): LibraryItem | null {
    if (text.trim() === '') return null;
    const item = makeTextItem(text, addingTexts.quickNoteName, this.activeFolder(), this.now());
    this.model.recordUndo(addingUndoLabels.quickNote, { addedIds: [item.id] });
    this.model.invalidateQueries();
    void this.model.store.prependAssetsAndPersist([item]).catch(() => undefined);
    this.model.setView({ activeTab: 'text' });
    return item;
  }

  // ---- drag out of the window ----

  async dragOut(items: readonly LibraryItem[]): Promise<void> {
    const caps = getCachedPlatformCapabilities();
    if (caps && !caps.nativeFileDrag) {
      showToast(unsupportedFeatureText(addingTexts.dragOutFeature, caps.platform));
      return;
    }
    const movable = items.filter((item) => item.type === 'image' || item.type === 'file' || item.type === 'video');
    const paths: string[] = [];
    let restored = 0;
    for (const item of movable) {
      let found = '';
      for (const candidate of dragOutFileCandidates(item)) {
        const path = normalizeLocalPath(candidate);
        try {
          if ((await invoke('path_kind', { path })) === 'file') {
            found = path;
            break;
          }
        } catch {
          // try the next one
        }
      }
      if (!found && item.type === 'image') {
        const sources = dragOutWebSources(item);
        if (sources.length > 0) {
          try {
            const dir = await webImageCacheDir();
            const cached = await this.cacheWebImageCandidates(sources, item.name || item.content || addingTexts.dragOutImageName, dir);
            found = cached.cachedPath;
            restored += 1;
            const web = isHttpUrl(cached.sourceUrl) ? cached.sourceUrl : undefined;
            this.model.updateItem(item.id, (held) => ({
              ...held,
              path: cached.cachedPath,
              url: toDisplaySource(cached.cachedPath),
              ...(web && !held.sourceUrl ? { sourceUrl: web } : {}),
              ...(web && !held.originalUrl ? { originalUrl: web } : {}),
            }));
          } catch (error) {
            console.warn(addingLogs.dragOutRestoreFailed, error);
          }
        }
      }
      if (found && !paths.includes(found)) paths.push(found);
    }
    if (paths.length === 0) {
      showToast(addingTexts.dragOutNoFile);
      return;
    }
    if (restored > 0) showToast(paths.length > 1 ? addingTexts.dragOutRestoredMany : addingTexts.dragOutRestoredOne);
    try {
      await invoke('start_file_drag', { paths });
    } catch (error) {
      console.warn(addingLogs.nativeDragFailed, error);
      try {
        await invoke('copy_files_to_clipboard', { paths });
        showToast(paths.length > 1 ? addingTexts.dragOutCopiedMany : addingTexts.dragOutCopiedOne);
      } catch (copyError) {
        console.warn(addingLogs.copyFallbackFailed, copyError);
        showToast(addingTexts.dragOutFailed);
      }
    }
  }
}
