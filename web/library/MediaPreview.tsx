// The full-window image preview (gallery, zoom, pan, copy) and the video player; what they show
// and how they open is previewState's.
import { useContext, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type SyntheticEvent, type WheelEvent as ReactWheelEvent } from 'react';

import { CloseIcon } from '../shared/icons';
import { useStore } from '../shared/store';
import { showToast } from '../shared/toast';
import { FrameContext } from '../shell/frame/FrameContext';
import {
  clampZoom,
  closeImagePreview,
  closeVideoPlayer,
  copyPreviewImage,
  nativeRegion,
  previewStore,
  stepGallery,
  videoBlobUrl,
  ZOOM,
  ZOOM_BADGE_MS,
  type DetailRegion,
  type RegionRenderer,
} from './previewState';
import { selectionLogs, selectionTexts } from './selectionStrings';

export * from './previewState';

const PAN_THRESHOLD = 2;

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
