// The full-window image preview (gallery, zoom, pan, copy) and the video player.
import './libraryPanels';
import { useContext, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type SyntheticEvent, type WheelEvent as ReactWheelEvent } from 'react';

import { CloseIcon } from '../shared/icons';
import { assetUrlToPath, fileUrlToPath, isAssetProtocolUrl, isBlobUrl, toDisplaySource } from '../shared/paths';
import { invoke } from '../shared/bridge';
import { clipboard } from '../shared/shell/plugins';
import { showToast } from '../shared/toast';
import { FrameContext } from '../shell/frame/FrameContext';
import { setPanels } from '../shell/panels';
import { createStore, useStore } from '../shared/store';
import { playableVideoSource } from './cardHelpers';
import { dataUrlBytes, loadImage, releaseImage, toPngDataUrl } from './pageMedia';
import { selectionLogs, selectionTexts } from './selectionStrings';
import type { LibraryItem, MediaSize } from './types';

export const ZOOM = { min: 0.25, max: 5, step: 0.12 } as const;
export const ZOOM_BADGE_MS = 1000;
const PAN_THRESHOLD = 2;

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

function nativeRegion(path: string, region: DetailRegion, maxWidth: number, maxHeight: number): Promise<RenderedRegion> {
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
  if (/^file:/i.test(source)) return fileUrlToPath(source);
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
  if (local) {
    try {
      await invoke('copy_files_to_clipboard', { paths: [local] });
      return selectionTexts.imageCopied;
    } catch {
      // the image data goes instead
    }
  }
  if (!isBlobUrl(source)) {
    try {
      await invoke('copy_image', { dataUrl: source });
      return selectionTexts.imageCopied;
    } catch {
      // the page reads it itself
    }
  }
  try {
    const png = await toPng(source);
    await clipboard.writeImage(dataUrlBytes(png));
    return selectionTexts.imageCopied;
  } catch {
    return selectionTexts.imageCopyFailed;
  }
}

export const clampZoom = (zoom: number) => Math.max(ZOOM.min, Math.min(ZOOM.max, Math.round(zoom * 100) / 100));

/** Keeps the frame from retracting while shown, and re-pins it after a preview from the canvas. */
function usePreviewFrame(open: boolean) {
  const frame = useContext(FrameContext);
  const owner = useRef({});
  const setHold = frame?.setHold;
  useEffect(() => {
    if (!setHold) return undefined;
    const token = owner.current;
    setHold('preview', token, open);
    return () => setHold('preview', token, false);
  }, [setHold, open]);
  return frame;
}

/** How long the view rests before its shown part is rendered sharp. */
export const DETAIL_DELAY_MS = 160;

interface Detail {
  key: string;
  url: string;
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the image's pixels are drawn inside its (transformed) box, as object-fit: contain does. */
function drawnRect(element: HTMLImageElement): DOMRect | null {
  const box = element.getBoundingClientRect();
  const nw = element.naturalWidth;
  const nh = element.naturalHeight;
  if (box.width <= 0 || box.height <= 0) return null;
  if (nw <= 0 || nh <= 0) return box;
  const scale = Math.min(box.width / nw, box.height / nh);
  const width = nw * scale;
  const height = nh * scale;
  return new DOMRect(box.left + (box.width - width) / 2, box.top + (box.height - height) / 2, width, height);
}

export function ImagePreview({ renderRegion = nativeRegion }: { renderRegion?: RegionRenderer } = {}) {
  const { image } = useStore(previewStore);
  const frame = usePreviewFrame(image !== null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const [detail, setDetail] = useState<Detail | null>(null);
  const [badge, setBadge] = useState(false);
  const badgeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const drag = useRef<{ x: number; y: number; panX: number; panY: number; moved: boolean } | null>(null);
  const openKey = image ? `${image.itemId}|${image.full}` : '';

  useEffect(() => {
    setZoom(1);
    setPan({ x: 0, y: 0 });
    setDetail(null);
  }, [openKey]);

  // A local file zoomed in past its copy: once the view rests, the part in view is rendered
  // natively at the pixels it covers and laid over the enlarged copy until the view moves again.
  // The whole file is never decoded nor drawn by the page (100 megapixels hold it for seconds).
  const imageRef = useRef<HTMLImageElement | null>(null);
  const detailPath = image?.detailPath ?? '';
  const backdropRef = useRef<HTMLDivElement | null>(null);
  const viewKey = `${openKey}|${zoom}|${pan.x}|${pan.y}`;
  const viewKeyRef = useRef(viewKey);
  viewKeyRef.current = viewKey;
  useEffect(() => {
    if (!detailPath || zoom <= 1) return undefined;
    const key = viewKey;
    const timer = setTimeout(() => {
      const element = imageRef.current;
      const backdrop = backdropRef.current;
      const drawn = element ? drawnRect(element) : null;
      if (!element || !backdrop || !drawn) return;
      const ratio = window.devicePixelRatio || 1;
      // The copy still has a pixel for every screen pixel.
      const natural = Math.max(element.naturalWidth, element.naturalHeight);
      if (natural > 0 && Math.max(drawn.width, drawn.height) * ratio <= natural) return;
      const view = backdrop.getBoundingClientRect();
      const left = Math.max(drawn.left, view.left);
      const top = Math.max(drawn.top, view.top);
      const right = Math.min(drawn.right, view.right);
      const bottom = Math.min(drawn.bottom, view.bottom);
      if (right - left < 1 || bottom - top < 1) return;
      const region: DetailRegion = {
        left: (left - drawn.left) / drawn.width,
        top: (top - drawn.top) / drawn.height,
        right: (right - drawn.left) / drawn.width,
        bottom: (bottom - drawn.top) / drawn.height,
      };
      renderRegion(detailPath, region, Math.ceil((right - left) * ratio), Math.ceil((bottom - top) * ratio)).then(
        (rendered) => {
          if (viewKeyRef.current !== key || !rendered?.url) return;
          setDetail({ key, url: rendered.url, left: left - view.left, top: top - view.top, width: right - left, height: bottom - top });
        },
        (error: unknown) => console.warn(selectionLogs.previewLoadFailed, error),
      );
    }, DETAIL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [viewKey, detailPath, zoom, renderRegion]);
  const shownDetail = detail && detail.key === viewKey ? detail : null;

  // A closed preview lets go of its decoded image at once.
  const shownElement = image !== null;
  useEffect(() => {
    const element = imageRef.current;
    return () => element?.removeAttribute('src');
  }, [shownElement]);

  const close = () => {
    const fromCanvas = previewStore.get().image?.fromCanvas;
    closeImagePreview();
    if (fromCanvas && frame?.canvasMode) frame.reopenPinned();
  };

  useEffect(() => {
    if (!image) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      } else if (event.key === 'ArrowLeft') {
        event.preventDefault();
        stepGallery(-1);
      } else if (event.key === 'ArrowRight') {
        event.preventDefault();
        stepGallery(1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  useEffect(() => () => clearTimeout(badgeTimer.current), []);

  if (!image) return null;

  const showBadge = () => {
    setBadge(true);
    clearTimeout(badgeTimer.current);
    badgeTimer.current = setTimeout(() => setBadge(false), ZOOM_BADGE_MS);
  };
  const onWheel = (event: ReactWheelEvent) => {
    if (event.deltaY === 0) return;
    setZoom((z) => clampZoom(z + (event.deltaY < 0 ? ZOOM.step : -ZOOM.step)));
    showBadge();
  };
  const onBackdropPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.button === 2) frame?.beginRightButtonMove(event);
    else if (event.button === 0) close();
  };
  const onImagePointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    drag.current = { x: event.clientX, y: event.clientY, panX: pan.x, panY: pan.y, moved: false };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const dx = e.clientX - d.x;
      const dy = e.clientY - d.y;
      if (!d.moved && Math.hypot(dx, dy) < PAN_THRESHOLD) return;
      d.moved = true;
      setPan({ x: d.panX + dx, y: d.panY + dy });
    };
    const up = () => {
      drag.current = null;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const gallery = image.gallery;

  return (
    <div
      ref={backdropRef}
      className="media-preview"
      data-image-preview=""
      onPointerDown={onBackdropPointerDown}
      onWheel={onWheel}
      onContextMenu={(e) => e.preventDefault()}
    >
      <img
        ref={imageRef}
        className="media-preview__image"
        src={image.shown || undefined}
        alt=""
        decoding="async"
        draggable={false}
        data-zoom={zoom}
        style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }}
        onPointerDown={onImagePointerDown}
        onContextMenu={(event) => {
          event.preventDefault();
          void copyPreviewImage(image.full || image.shown).then(showToast);
        }}
      />
      {shownDetail && (
        <img
          className="media-preview__detail"
          data-preview-detail=""
          src={shownDetail.url}
          alt=""
          decoding="async"
          draggable={false}
          style={{ left: shownDetail.left, top: shownDetail.top, width: shownDetail.width, height: shownDetail.height }}
        />
      )}
      <button type="button" className="media-preview__close" title={selectionTexts.closePreview} aria-label={selectionTexts.closePreview} onClick={close}>
        <CloseIcon />
      </button>
      {gallery && (
        <>
          <button type="button" className="media-preview__step media-preview__step--prev" title={selectionTexts.previous} onClick={() => stepGallery(-1)}>
            ‹
          </button>
          <button type="button" className="media-preview__step media-preview__step--next" title={selectionTexts.next} onClick={() => stepGallery(1)}>
            ›
          </button>
          <div className="media-preview__counter" data-preview-counter="">
            {gallery.index + 1} / {gallery.items.length}
          </div>
        </>
      )}
      {badge && (
        <button
          type="button"
          className="media-preview__badge"
          data-zoom-badge=""
          title={selectionTexts.resetZoom}
          onClick={() => {
            setZoom(1);
            setPan({ x: 0, y: 0 });
          }}
        >
          {Math.round(zoom * 100)}%
        </button>
      )}
    </div>
  );
}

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

export function VideoPlayer() {
  const { video } = useStore(previewStore);
  const frame = usePreviewFrame(video !== null);
  const [fallback, setFallback] = useState<{ source: string; url: string | null } | null>(null);
  useEffect(() => {
    if (!fallback?.url) return undefined;
    const url = fallback.url;
    return () => URL.revokeObjectURL(url);
  }, [fallback]);
  const source = video && fallback?.source === video.source && fallback.url ? fallback.url : video?.source;
  const onError = (event: SyntheticEvent<HTMLVideoElement>) => {
    const current = video?.source;
    const code = event.currentTarget.error?.code;
    if (!current || fallback?.source === current || code !== 4) return;
    setFallback({ source: current, url: null });
    void videoBlobUrl(current).then(
      (url) => setFallback({ source: current, url }),
      () => undefined,
    );
  };
  const close = () => {
    const fromCanvas = previewStore.get().video?.fromCanvas;
    closeVideoPlayer();
    if (fromCanvas && frame?.canvasMode) frame.reopenPinned();
  };
  useEffect(() => {
    if (!video) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  if (!video) return null;
  return (
    <div
      className="media-preview"
      data-video-player=""
      onPointerDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.button === 2) frame?.beginRightButtonMove(event);
        else if (event.button === 0) close();
      }}
    >
      <video
        className="media-preview__video"
        src={source}
        controls
        autoPlay
        onError={onError}
        onCanPlay={(event) => {
          // A source swapped in after a read from memory starts as well.
          if (event.currentTarget.paused) void event.currentTarget.play().catch(() => undefined);
        }}
      />
      <button type="button" className="media-preview__close" aria-label={selectionTexts.closePlayer} onClick={close}>
        {selectionTexts.closePlayer}
      </button>
    </div>
  );
}
