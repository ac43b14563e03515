// Keeps the cards' thumbnails present and small: native thumbnail files for images, stills for
// videos, and smaller copies of thumbnails that were stored as large data URLs.
import { assetUrlToPath, localFileUrlPath, isAssetProtocolUrl, normalizeLocalPath, toDisplaySource } from '../shared/paths';
import { invokeLoose, type LooseInvoker } from '../shared/bridge';
import * as pageMedia from './pageMedia';
import { libraryLogs } from './strings';
import type { LibraryItem, MediaSize } from './types';

export const IMAGE_QUEUE_LIMIT = 32;
export const IMAGE_WORKERS = 2;
export const APPLY_DELAY_MS = 90;
export const NATIVE_THUMB_SIZE = 512;
export const LARGE_THUMBNAIL_CHARS = 64 * 1024;
const REPLACE_MARGIN_PX = 8;

export interface ThumbnailUpkeepDeps {
  getItems: () => readonly LibraryItem[];
  setAssets: (update: (held: LibraryItem[]) => LibraryItem[]) => void;
  /** Writes an item that is not held (quick-access entries outside the window). */
  updateUnheld?: (item: LibraryItem) => void;
  /** New thumbnails, after they were applied to the held items (the canvas follows them). */
  onApplied?: (results: ReadonlyMap<string, { thumbnail: string; previous: string }>) => void;
  isWaitingForGeneratedCache?: (item: LibraryItem) => boolean;
  invoke?: LooseInvoker;
  toDisplay?: (source: string) => string;
  makeImageThumbnail?: (source: string) => Promise<string>;
  makeVideoStill?: (displayUrl: string) => Promise<string>;
  dataUrlSize?: (dataUrl: string) => Promise<MediaSize | null>;
}

interface NativeThumbnail {
  url?: unknown;
  path?: unknown;
}

function localPathOf(text: string): string {
  if (isAssetProtocolUrl(text)) return assetUrlToPath(text);
  if (/^file:/i.test(text)) return localFileUrlPath(text);
  return text;
}

/** A thumbnail file of an older rendering, which the native cache no longer makes. */
export function isOutdatedThumbnailFile(thumbnail: string): boolean {
  if (/^(?:data|blob|https?):/i.test(thumbnail) && !isAssetProtocolUrl(thumbnail)) return false;
  const path = localPathOf(thumbnail);
  return /(?:^|[\\/])thumbs[\\/]/i.test(path) && /\.jpe?g$/i.test(path) && !/\.alpha-v2\.jpg$/i.test(path);
}

/** A data-URL thumbnail the page once made (about 360 x 240, but not quite). */
export function isPageMadeSize(size: MediaSize): boolean {
  return (size.width >= 359 || size.height >= 239) && !(size.width >= 360 && size.height >= 240);
}

export class ThumbnailUpkeep {
  private readonly deps: ThumbnailUpkeepDeps;
  private queue: LibraryItem[] = [];
  private readonly queued = new Set<string>();
  private working = 0;
  private readonly results = new Map<string, { thumbnail: string; previous: string }>();
  private applyTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly videosInWork = new Set<string>();
  private readonly shrinking = new Set<string>();
  private stopped = false;

  constructor(deps: ThumbnailUpkeepDeps) {
    this.deps = deps;
  }

  private get invoke() {
    return this.deps.invoke ?? invokeLoose;
  }

  private display(source: string): string {
    return (this.deps.toDisplay ?? toDisplaySource)(source);
  }

  /** The ids waiting in the image queue, oldest first. */
  get waitingIds(): string[] {
    return this.queue.map((i) => i.id);
  }

  ensureItemThumbnail(item: LibraryItem): void {
    if (this.stopped || !item) return;
    if (item.type === 'image') this.enqueueImage(item);
    else if (item.type === 'video') void this.ensureVideoStill(item);
  }

  stop(): void {
    this.stopped = true;
    this.queue = [];
    this.queued.clear();
    this.results.clear();
    if (this.applyTimer !== undefined) clearTimeout(this.applyTimer);
    this.applyTimer = undefined;
  }

  // ---- images ----

  private imageSource(item: LibraryItem): string {
    if (item.url) return item.url;
    return item.path ? this.display(item.path) : '';
  }

  private enqueueImage(item: LibraryItem): void {
    if (item.isDirectory || this.deps.isWaitingForGeneratedCache?.(item)) return;
    if (this.queued.has(item.id) || !this.imageSource(item)) return;
    // A current thumbnail file or address stays as it is; no need to queue for that.
    const thumbnail = item.thumbnail;
    if (thumbnail && !/^data:image\//i.test(thumbnail) && !isOutdatedThumbnailFile(thumbnail)) return;
    while (this.queue.length >= IMAGE_QUEUE_LIMIT) {
      const dropped = this.queue.shift()!;
      this.queued.delete(dropped.id);
    }
    this.queue.push(item);
    this.queued.add(item.id);
    this.work();
  }

  private work(): void {
    while (!this.stopped && this.working < IMAGE_WORKERS && this.queue.length > 0) {
      const item = this.queue.shift()!;
      this.working += 1;
      void this.makeImageThumbnail(item)
        .catch((error: unknown) => console.warn(libraryLogs.imageThumbFillFailed, error))
        .finally(() => {
          this.working -= 1;
          this.queued.delete(item.id);
          this.work();
        });
    }
  }

  private latest(item: LibraryItem): LibraryItem {
    return this.deps.getItems().find((i) => i.id === item.id) ?? item;
  }

  private async needsThumbnail(thumbnail: string): Promise<boolean> {
    if (!thumbnail) return true;
    if (isOutdatedThumbnailFile(thumbnail)) return true;
    if (!/^data:image\//i.test(thumbnail)) return false;
    const size = await (this.deps.dataUrlSize ?? pageMedia.dataUrlSize)(thumbnail);
    return size !== null && isPageMadeSize(size);
  }

  private async pageThumbnail(source: string): Promise<string> {
    try {
      return await (this.deps.makeImageThumbnail ?? pageMedia.makeImageThumbnail)(source);
    } catch (error) {
      console.warn(libraryLogs.imageThumbFailed, error);
      return '';
    }
  }

  private async makeImageThumbnail(queuedItem: LibraryItem): Promise<void> {
    const item = this.latest(queuedItem);
    const source = this.imageSource(item);
    if (!source) return;
    const previous = typeof item.thumbnail === 'string' ? item.thumbnail : '';
    if (!(await this.needsThumbnail(previous))) return;
    let thumbnail = '';
    if (item.path) {
      try {
        const reply = await this.invoke<NativeThumbnail>('ensure_image_thumbnail_file', {
          path: item.path,
          size: NATIVE_THUMB_SIZE,
        });
        if (typeof reply?.url === 'string' && reply.url) thumbnail = reply.url;
        else if (typeof reply?.path === 'string' && reply.path) thumbnail = this.display(reply.path);
      } catch {
        thumbnail = '';
      }
    }
    if (!thumbnail) thumbnail = await this.pageThumbnail(source);
    if (!thumbnail || this.stopped) return;
    if (previous && /^data:image\//i.test(previous) && /^data:image\//i.test(thumbnail)) {
      const size = this.deps.dataUrlSize ?? pageMedia.dataUrlSize;
      const [before, after] = await Promise.all([size(previous), size(thumbnail)]);
      if (before && after) {
        const larger =
          after.width > before.width + REPLACE_MARGIN_PX || after.height > before.height + REPLACE_MARGIN_PX;
        if (!larger) return;
      }
    }
    if (this.stopped) return;
    this.results.set(item.id, { thumbnail, previous });
    if (this.applyTimer === undefined) {
      this.applyTimer = setTimeout(() => this.applyResults(), APPLY_DELAY_MS);
    }
  }

  private applyResults(): void {
    this.applyTimer = undefined;
    if (this.stopped || this.results.size === 0) return;
    const results = new Map(this.results);
    this.results.clear();
    const applies = (item: LibraryItem) => {
      const result = results.get(item.id);
      return item.type === 'image' && result !== undefined && (item.thumbnail ?? '') === result.previous;
    };
    if (this.deps.getItems().some(applies)) {
      this.deps.setAssets((held) =>
        held.map((item) => (applies(item) ? { ...item, thumbnail: results.get(item.id)!.thumbnail } : item)),
      );
    }
    this.deps.onApplied?.(results);
  }

  // ---- videos ----

  private async videoStill(path: string): Promise<string> {
    const normalized = normalizeLocalPath(path);
    try {
      const still = await this.invoke<unknown>('get_video_thumb', { path: normalized });
      if (typeof still === 'string' && still) return still;
      console.warn(libraryLogs.videoThumbNativeFailed, 'empty');
    } catch (error) {
      console.warn(libraryLogs.videoThumbNativeFailed, error);
    }
    return (this.deps.makeVideoStill ?? pageMedia.makeVideoStill)(this.display(path));
  }

  private async ensureVideoStill(item: LibraryItem, onFailure: string = libraryLogs.videoThumbFailed): Promise<void> {
    if (!item.path || item.thumbnail || this.videosInWork.has(item.id)) return;
    this.videosInWork.add(item.id);
    try {
      const still = await this.videoStill(item.path);
      if (!still || this.stopped) return;
      const held = this.deps.getItems().find((i) => i.id === item.id);
      if (held) {
        if (held.thumbnail) return;
        this.deps.setAssets((list) =>
          list.map((i) => (i.id === item.id && !i.thumbnail ? { ...i, thumbnail: still } : i)),
        );
      } else {
        this.deps.updateUnheld?.({ ...item, thumbnail: still });
      }
    } catch (error) {
      console.warn(onFailure, error);
    } finally {
      this.videosInWork.delete(item.id);
    }
  }

  /** The quick-access list's first video without a thumbnail gets one. */
  ensureQuickAccessVideo(list: readonly LibraryItem[]): void {
    if (this.stopped) return;
    const video = list.find((i) => i.type === 'video' && i.path && !i.thumbnail);
    if (video) void this.ensureVideoStill(video, libraryLogs.quickAccessVideoThumbFailed);
  }

  // ---- large stored thumbnails ----

  /** Shrinks the first held thumbnail stored as a large data URL (one at a time). */
  shrinkLargeThumbnails(items: readonly LibraryItem[]): void {
    if (this.stopped || this.shrinking.size > 0) return;
    const item = items.find(
      (i) =>
        (i.type === 'image' || i.type === 'video') &&
        typeof i.thumbnail === 'string' &&
        i.thumbnail.length > LARGE_THUMBNAIL_CHARS &&
        /^data:image\//i.test(i.thumbnail),
    );
    if (!item) return;
    const original = item.thumbnail!;
    this.shrinking.add(item.id);
    void (async () => {
      try {
        const smaller = await (this.deps.makeImageThumbnail ?? pageMedia.makeImageThumbnail)(original);
        if (!smaller || smaller.length >= original.length || this.stopped) return;
        this.deps.setAssets((held) =>
          held.map((i) => (i.id === item.id && i.thumbnail === original ? { ...i, thumbnail: smaller } : i)),
        );
      } catch (error) {
        console.warn(libraryLogs.shrinkFailed, error);
      } finally {
        this.shrinking.delete(item.id);
      }
    })();
  }
}
