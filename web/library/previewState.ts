// What the full-window image preview and the video player show, and how they open: the preview
// store, the gallery, the quick first image and the native copy of a large local file, copying
// the shown image. MediaPreview.tsx draws them.
import './libraryPanels';

import { invoke } from '../shared/bridge';
import { imageDataInsteadOfFilesText, isUnsupportedPlatformError } from '../shared/capabilities';
import { assetUrlToPath, localFileUrlPath, isAssetProtocolUrl, isBlobUrl, toDisplaySource } from '../shared/paths';
import { clipboard } from '../shared/shell/plugins';
import { createStore } from '../shared/store';
import { setPanels } from '../shell/panels';
import { playableVideoSource } from './cardHelpers';
import { dataUrlBytes, loadImage, releaseImage, toPngDataUrl } from './pageMedia';
import { selectionLogs, selectionTexts } from './selectionStrings';
import type { LibraryItem, MediaSize } from './types';

export const ZOOM = { min: 0.25, max: 5, step: 0.12 } as const;
export const ZOOM_BADGE_MS = 1000;

export interface ImagePreviewState {
  /** The image shown now: the thumbnail, then a downscaled copy, the full source once zoomed in. */
  shown: string;
  full: string;
  /**
   * The local file whose shown parts are rendered natively once zoomed in past the copy, or ''.
   * Such a file is never decoded whole by the page.
   */
  detailPath: string;
  itemId: string | null;
  gallery: { items: LibraryItem[]; index: number } | null;
  fromCanvas: boolean;
}

export interface VideoPlayerState {
  source: string;
  fromCanvas: boolean;
}

interface PreviewStore {
  image: ImagePreviewState | null;
  video: VideoPlayerState | null;
}

/**
 * The longest side of the downscaled copy the preview shows first (the largest native thumbnail
 * bucket). A photograph of 100 megapixels takes seconds to decode and hundreds of megabytes once
 * decoded; zoomed in past the copy, the parts in view are rendered natively.
 */
export const PREVIEW_SIZE = 2048;
/** The native buckets a copy is taken from, smallest first: the smallest that fills the view wins. */
export const PREVIEW_SIZES = [1024, PREVIEW_SIZE] as const;
/** The share of the window the image may fill (the max-width and max-height of its style). */
export const PREVIEW_FILL = 0.92;
/** How long the thumbnail (already shown by its card) may take to give the image's proportions. */
export const ASPECT_TIMEOUT_MS = 400;
/** Best sources loaded per item and source, the most recent last. */
export const PREVIEW_CACHE_LIMIT = 64;

export const previewStore = createStore<PreviewStore>({ image: null, video: null });
const loadedSources = new Map<string, string>();
let openCount = 0;

function fullSourceOf(item: LibraryItem): string {
  return toDisplaySource(item.path || item.url || item.thumbnail || item.content || '');
}

function hasSource(item: LibraryItem): boolean {
  return Boolean(item.path || item.url || item.thumbnail || item.content);
}

export interface PreviewFile {
  path: string;
  width: number;
  height: number;
}

export interface OpenImageOptions {
  galleryItems?: readonly LibraryItem[];
  galleryIndex?: number;
  fromCanvas?: boolean;
  /** Loads an image before it is shown (tests). */
  load?: (source: string) => Promise<void>;
  /** The native downscaled copy of a local file (tests). */
  previewFile?: (path: string, size: number) => Promise<PreviewFile>;
  /** The pixel size of an image, null when unknown (tests). */
  imageSize?: (source: string) => Promise<MediaSize | null>;
  /** The window the preview fills, in CSS pixels, and its device pixel ratio (tests). */
  view?: { width: number; height: number; ratio: number };
}

/**
 * The copy's bucket: the smallest whose longest side covers the device pixels the image fills at
 * 100 % in `view` (with `aspect`, width over height; unknown, the longer side of the space). A
 * smaller copy is decoded and drawn in a quarter of the time; the page draws every pixel it holds.
 */
export function previewCopySize(aspect: number | null, view: { width: number; height: number; ratio: number }): number {
  const width = view.width * PREVIEW_FILL;
  const height = view.height * PREVIEW_FILL;
  let longest = Math.max(width, height);
  if (aspect !== null && Number.isFinite(aspect) && aspect > 0) {
    const shownWidth = Math.min(width, height * aspect);
    longest = Math.max(shownWidth, shownWidth / aspect);
  }
  const need = longest * (view.ratio || 1);
  return PREVIEW_SIZES.find((size) => size >= need) ?? PREVIEW_SIZE;
}

function windowView() {
  return { width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio || 1 };
}

function thumbnailSize(source: string): Promise<MediaSize | null> {
  return loadImage(source, ASPECT_TIMEOUT_MS, false).then(
    (image) => {
      const size = { width: image.naturalWidth, height: image.naturalHeight };
      releaseImage(image);
      return size.width > 0 && size.height > 0 ? size : null;
    },
    () => null,
  );
}

/** Width over height: the item's own sizes, else its thumbnail's; null when neither is known. */
async function aspectOf(item: LibraryItem, thumbnail: string, imageSize: (source: string) => Promise<MediaSize | null>): Promise<number | null> {
  if (typeof item.width === 'number' && typeof item.height === 'number' && item.width > 0 && item.height > 0) return item.width / item.height;
  if (!thumbnail) return null;
  const size = await imageSize(thumbnail).catch(() => null);
  return size && size.width > 0 && size.height > 0 ? size.width / size.height : null;
}

/** A part of an image, as fractions of its width and height. */
export interface DetailRegion {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface RenderedRegion {
  url: string;
  width: number;
  height: number;
}

export type RegionRenderer = (path: string, region: DetailRegion, maxWidth: number, maxHeight: number) => Promise<RenderedRegion>;

export function nativeRegion(path: string, region: DetailRegion, maxWidth: number, maxHeight: number): Promise<RenderedRegion> {
  return invoke('render_image_region', { path, ...region, maxWidth, maxHeight });
}

// The image being decoded for the preview, and the one decoded last: holding it keeps its decoded
// pixels for the shown element; letting go clears its source so they are freed.
const held: HTMLImageElement[] = [];

function releaseHeld(keep = 0): void {
  while (held.length > keep) {
    const image = held.shift()!;
    image.onload = null;
    image.onerror = null;
    image.removeAttribute('src');
  }
}

/**
 * Loads an image before it is put on screen. Its pixels are decoded by the shown element, which
 * asks for that off the page's thread (decoding="async"): decode() here would do it on the page's.
 */
function preloadImage(source: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = 'async';
    held.push(image);
    releaseHeld(2);
    image.onerror = () => reject(new Error(`failed to load ${source}`));
    image.onload = () => resolve();
    image.src = source;
  });
}

function nativePreviewFile(path: string, size: number): Promise<PreviewFile> {
  return (invoke('ensure_image_thumbnail_file', { path, size }) as Promise<PreviewFile>);
}

function remember(key: string, source: string): void {
  loadedSources.delete(key);
  loadedSources.set(key, source);
  while (loadedSources.size > PREVIEW_CACHE_LIMIT) loadedSources.delete(loadedSources.keys().next().value!);
}

/** Loads `source`, then shows it when the same preview is still open. */
function showWhenLoaded(open: number, key: string, source: string, load: (source: string) => Promise<void>): Promise<boolean> {
  return load(source).then(
    () => {
      const current = previewStore.get().image;
      if (open !== openCount || !current) return false;
      if (key) remember(key, source);
      previewStore.set({ image: { ...current, shown: source } });
      return true;
    },
    (error: unknown) => {
      console.warn(selectionLogs.previewLoadFailed, error);
      return false;
    },
  );
}

/**
 * Opens the preview with an item or a plain source. An item shows its thumbnail first; a local
 * file then shows its native downscaled copy, and zoomed in past it the parts in view rendered
 * natively (a file no larger than that copy, or one the native side cannot reduce, loads whole);
 * other sources load whole in the background.
 */
export function openImagePreview(target: LibraryItem | string, options: OpenImageOptions = {}): void {
  const item = typeof target === 'string' ? null : target;
  const full = item ? fullSourceOf(item) : target as string;
  const key = item ? `${item.id}|${full}` : '';
  const cached = key ? loadedSources.get(key) : undefined;
  // A local file is never put on screen whole at once: until its copy arrives the thumbnail shows,
  // or nothing.
  const local = item ? localFileOf(full) : '';
  // What is remembered of a local file is its copy; zoomed in, its parts are rendered natively.
  const detailPath = local && cached ? local : '';
  const fallback = local ? '' : full;
  const first = cached ?? (item && item.thumbnail ? toDisplaySource(item.thumbnail) : fallback);
  const withSource = (options.galleryItems ?? []).filter(hasSource);
  const gallery =
    withSource.length > 1
      ? { items: withSource, index: Math.max(0, Math.min(withSource.length - 1, options.galleryIndex ?? 0)) }
      : null;
  const open = ++openCount;
  releaseHeld();
  previewStore.set({
    image: { shown: first, full, detailPath, itemId: item?.id ?? null, gallery, fromCanvas: Boolean(options.fromCanvas) },
  });
  setPanels({ imagePreviewOpen: true });
  if (first === full || !full) return;
  const load = options.load ?? preloadImage;
  // What is remembered for the next open is what may be shown at once: the copy of a local file,
  // the whole image otherwise.
  const loadFull = () => void showWhenLoaded(open, local ? '' : key, full, load);
  if (!local) {
    loadFull();
    return;
  }
  if (cached) return;
  const thumbnail = first !== fallback ? first : '';
  void aspectOf(item!, thumbnail, options.imageSize ?? thumbnailSize).then((aspect) => {
    if (open !== openCount) return;
    const size = previewCopySize(aspect, options.view ?? windowView());
    showCopy(open, key, local, size, options, load, loadFull);
  });
}

/** Shows the native copy of `local` in the `size` bucket, or the whole file when it is no larger. */
function showCopy(
  open: number,
  key: string,
  local: string,
  size: number,
  options: OpenImageOptions,
  load: (source: string) => Promise<void>,
  loadFull: () => void,
): void {
  (options.previewFile ?? nativePreviewFile)(local, size).then(
    (copy) => {
      if (open !== openCount) return;
      // Not reduced: the file itself is no larger than the copy.
      if (Math.max(copy.width, copy.height) < size) {
        loadFull();
        return;
      }
      const source = toDisplaySource(copy.path);
      void showWhenLoaded(open, key, source, load).then((shown) => {
        if (open !== openCount) return;
        if (!shown) {
          loadFull();
          return;
        }
        const current = previewStore.get().image;
        if (current) previewStore.set({ image: { ...current, detailPath: local } });
      });
    },
    (error: unknown) => {
      console.warn(selectionLogs.previewLoadFailed, error);
      if (open === openCount) loadFull();
    },
  );
}

/** Steps the gallery, wrapping around. */
export function stepGallery(delta: number, options: Pick<OpenImageOptions, 'load' | 'previewFile'> = {}): void {
  const current = previewStore.get().image;
  if (!current?.gallery) return;
  const { items, index } = current.gallery;
  const next = (index + delta + items.length) % items.length;
  openImagePreview(items[next]!, { ...options, galleryItems: items, galleryIndex: next, fromCanvas: current.fromCanvas });
}

export function openVideoPlayer(item: Pick<LibraryItem, 'url' | 'path'>, options: { fromCanvas?: boolean } = {}): void {
  // Local videos play through the shell's media address, which the web view's player streams.
  const source = playableVideoSource(item as LibraryItem);
  if (!source) return;
  previewStore.set({ video: { source, fromCanvas: Boolean(options.fromCanvas) } });
  setPanels({ videoPreviewOpen: true });
}

export function closeImagePreview(): void {
  openCount += 1;
  releaseHeld();
  previewStore.set({ image: null });
  setPanels({ imagePreviewOpen: false });
}

export function closeVideoPlayer(): void {
  previewStore.set({ video: null });
  setPanels({ videoPreviewOpen: false });
}

function localFileOf(source: string): string {
  if (isAssetProtocolUrl(source)) return assetUrlToPath(source);
  if (/^file:/i.test(source)) return localFileUrlPath(source);
  if (/^[a-zA-Z][a-zA-Z\d+.-]+:/.test(source)) return '';
  return source;
}

/** Copies the previewed image: as a file when it is one, else as image data. */
export async function copyPreviewImage(
  source: string,
  toPng: (source: string) => Promise<string> = toPngDataUrl,
): Promise<string> {
  if (!source) return selectionTexts.noPreviewImage;
  const local = localFileOf(source);
  let copied: string = selectionTexts.imageCopied;
  if (local) {
    try {
      await invoke('copy_files_to_clipboard', { paths: [local] });
      return copied;
    } catch (error) {
      // the image data goes instead, and the toast says so where files cannot be copied
      if (isUnsupportedPlatformError(error)) copied = imageDataInsteadOfFilesText();
    }
  }
  if (!isBlobUrl(source)) {
    try {
      await invoke('copy_image', { dataUrl: source });
      return copied;
    } catch {
      // the page reads it itself
    }
  }
  try {
    const png = await toPng(source);
    await clipboard.writeImage(dataUrlBytes(png));
    return copied;
  } catch {
    return selectionTexts.imageCopyFailed;
  }
}

export const clampZoom = (zoom: number) => Math.max(ZOOM.min, Math.min(ZOOM.max, Math.round(zoom * 100) / 100));

/** Largest file the player reads into memory when the web view cannot stream it from the asset address. */
export const VIDEO_BLOB_LIMIT = 512 * 1024 * 1024;

/**
 * The web view's media engine does not read the asset address itself; the file then plays from
 * memory, when it is not too large. Null when it cannot.
 */
export async function videoBlobUrl(source: string, limit = VIDEO_BLOB_LIMIT): Promise<string | null> {
  if (!isAssetProtocolUrl(source) || typeof URL.createObjectURL !== 'function') return null;
  const abort = new AbortController();
  const response = await fetch(source, { signal: abort.signal });
  const length = Number(response.headers.get('content-length'));
  if (!response.ok || !Number.isFinite(length) || length > limit) {
    abort.abort();
    return null;
  }
  return URL.createObjectURL(await response.blob());
}
