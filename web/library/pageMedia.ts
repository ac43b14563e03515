// Image and video work the page does itself: thumbnails and stills drawn on a canvas, sizes of
// data URLs, PNG conversion for the clipboard.
import { invoke } from '../shared/bridge';
import { clipboard } from '../shared/shell/plugins';
import { libraryLogs } from './strings';
import type { MediaSize } from './types';

export const PAGE_THUMB_MAX = { width: 360, height: 240 } as const;
export const PAGE_THUMB_QUALITY = 0.66;
export const VIDEO_STILL_MAX = { width: 360, height: 220 } as const;
export const VIDEO_STILL_QUALITY = 0.68;
export const IMAGE_TIMEOUT_MS = 8000;
export const VIDEO_TIMEOUT_MS = 9000;
export const DATA_URL_SIZE_TIMEOUT_MS = 2000;
export const VIDEO_FETCH_LIMIT = 24 * 1024 * 1024;

function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function loadImage(src: string, timeoutMs = IMAGE_TIMEOUT_MS, crossOrigin = true): Promise<HTMLImageElement> {
  const loading = new Promise<HTMLImageElement>((resolve, reject) => {
    const image = new Image();
    if (crossOrigin && !/^data:/i.test(src)) image.crossOrigin = 'anonymous';
    image.decoding = 'async';
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('image failed to load'));
    image.src = src;
  });
  return withTimeout(loading, timeoutMs, 'image load');
}

/** Lets go of a loaded image's data: an image element keeps it as long as it has its source. */
export function releaseImage(image: HTMLImageElement): void {
  image.onload = null;
  image.onerror = null;
  image.removeAttribute('src');
}

/** The size that fits within `max` keeping the aspect ratio, never enlarged. */
export function fitWithin(size: MediaSize, max: MediaSize): MediaSize {
  const scale = Math.min(1, max.width / size.width, max.height / size.height);
  return {
    width: Math.max(1, Math.round(size.width * scale)),
    height: Math.max(1, Math.round(size.height * scale)),
  };
}

function drawToDataUrl(
  source: CanvasImageSource,
  size: MediaSize,
  target: MediaSize,
  type: string,
  quality: number,
): { url: string; canvas: HTMLCanvasElement } {
  const canvas = document.createElement('canvas');
  canvas.width = target.width;
  canvas.height = target.height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('2d canvas unavailable');
  context.drawImage(source, 0, 0, size.width, size.height, 0, 0, target.width, target.height);
  return { url: canvas.toDataURL(type, quality), canvas };
}

/** A small WebP data URL of an image; empty text for SVG data URLs and empty sources. */
export async function makeImageThumbnail(source: string): Promise<string> {
  if (!source || /^data:image\/svg/i.test(source)) return '';
  const image = await loadImage(source, IMAGE_TIMEOUT_MS);
  try {
    const size = { width: image.naturalWidth, height: image.naturalHeight };
    if (size.width <= 0 || size.height <= 0) return '';
    return drawToDataUrl(image, size, fitWithin(size, PAGE_THUMB_MAX), 'image/webp', PAGE_THUMB_QUALITY).url;
  } finally {
    releaseImage(image);
  }
}

/** The pixel size a data URL decodes to, or null. */
export async function dataUrlSize(dataUrl: string): Promise<MediaSize | null> {
  if (!/^data:image\//i.test(dataUrl)) return null;
  try {
    const image = await loadImage(dataUrl, DATA_URL_SIZE_TIMEOUT_MS, false);
    const size = { width: image.naturalWidth, height: image.naturalHeight };
    releaseImage(image);
    return size;
  } catch {
    return null;
  }
}

export async function naturalImageSize(source: string): Promise<MediaSize | null> {
  try {
    const image = await loadImage(source, IMAGE_TIMEOUT_MS, false);
    const size = { width: image.naturalWidth, height: image.naturalHeight };
    releaseImage(image);
    if (size.width > 0 && size.height > 0) return size;
  } catch {
    // unknown size
  }
  return null;
}

/** The image as a PNG data URL, drawn by the page. */
export async function toPngDataUrl(source: string): Promise<string> {
  const response = await fetch(source);
  if (!response.ok) throw new Error(`fetch failed: ${response.status}`);
  const blob = await response.blob();
  const objectUrl = URL.createObjectURL(blob);
  try {
    const image = await loadImage(objectUrl, IMAGE_TIMEOUT_MS, false);
    const size = { width: image.naturalWidth, height: image.naturalHeight };
    return drawToDataUrl(image, size, size, 'image/png', 1).url;
  } finally {
    URL.revokeObjectURL(objectUrl);
  }
}

export function dataUrlBytes(dataUrl: string): Uint8Array {
  const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// ---- video stills ----

/** Seek times: 1 s, 12 %, 25 %, 50 %, 75 %, 0.25 s and 0, clamped, rounded, without repeats. */
export function stillSeekTimes(duration: number): number[] {
  const known = Number.isFinite(duration) && duration > 0;
  const raw = known ? [1, duration * 0.12, duration * 0.25, duration * 0.5, duration * 0.75, 0.25, 0] : [1, 0.25, 0];
  const times: number[] = [];
  for (const t of raw) {
    const clamped = known ? Math.min(Math.max(t, 0), duration) : t;
    const rounded = Math.round(clamped * 100) / 100;
    if (!times.includes(rounded)) times.push(rounded);
  }
  return times;
}

/** A frame is dark when fewer than 3.5 % of about 1,200 sampled pixels are brighter than 28. */
export function isDarkFrame(pixels: Uint8ClampedArray, width: number, height: number): boolean {
  const total = width * height;
  if (total <= 0) return true;
  const step = Math.max(1, Math.floor(total / 1200));
  let samples = 0;
  let bright = 0;
  for (let i = 0; i < total; i += step) {
    const o = i * 4;
    const alpha = pixels[o + 3]! / 255;
    const luminance = (0.2126 * pixels[o]! + 0.7152 * pixels[o + 1]! + 0.0722 * pixels[o + 2]!) * alpha;
    samples += 1;
    if (luminance > 28) bright += 1;
  }
  return bright < samples * 0.035;
}

/**
 * Grabs frames at `times` in order and keeps the first that is not dark; after the last time the
 * last frame is used, and after an error the last frame made (or nothing).
 */
export async function firstBrightFrame(
  times: readonly number[],
  grab: (time: number) => Promise<{ url: string; dark: boolean }>,
): Promise<string> {
  let last = '';
  for (const time of times) {
    try {
      const frame = await grab(time);
      last = frame.url;
      if (!frame.dark) return frame.url;
    } catch {
      return last;
    }
  }
  return last;
}

async function videoSourceFor(displayUrl: string): Promise<{ src: string; release: () => void }> {
  const direct = { src: displayUrl, release: () => undefined };
  let length = Number.NaN;
  try {
    const head = await fetch(displayUrl, { method: 'HEAD' });
    length = Number(head.headers.get('content-length'));
  } catch (error) {
    console.warn(libraryLogs.videoProbeFailed, error);
    return direct;
  }
  if (!Number.isFinite(length) || length <= 0 || length > VIDEO_FETCH_LIMIT) {
    console.warn(libraryLogs.videoProbeFailed, length);
    return direct;
  }
  try {
    const response = await fetch(displayUrl);
    if (!response.ok) throw new Error(`fetch failed: ${response.status}`);
    const url = URL.createObjectURL(await response.blob());
    return { src: url, release: () => URL.revokeObjectURL(url) };
  } catch (error) {
    console.warn(libraryLogs.videoFetchFailed, error);
    return direct;
  }
}

function once(target: HTMLVideoElement, event: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const ok = () => {
      target.removeEventListener('error', fail);
      resolve();
    };
    const fail = () => {
      target.removeEventListener(event, ok);
      reject(new Error(`video ${event} failed`));
    };
    target.addEventListener(event, ok, { once: true });
    target.addEventListener('error', fail, { once: true });
  });
}

/** A JPEG still of a video drawn by the page: the first frame that is not dark. */
export function makeVideoStill(displayUrl: string): Promise<string> {
  let lastFrame = '';
  const work = async () => {
    const { src, release } = await videoSourceFor(displayUrl);
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.preload = 'auto';
    video.crossOrigin = 'anonymous';
    try {
      const loaded = once(video, 'loadeddata');
      video.src = src;
      await loaded;
      const size = { width: video.videoWidth || 640, height: video.videoHeight || 360 };
      const target = fitWithin(size, VIDEO_STILL_MAX);
      return await firstBrightFrame(stillSeekTimes(video.duration), async (time) => {
        if (Math.abs(video.currentTime - time) > 0.001) {
          const seeked = once(video, 'seeked');
          video.currentTime = time;
          await seeked;
        }
        const { url, canvas } = drawToDataUrl(video, size, target, 'image/jpeg', VIDEO_STILL_QUALITY);
        lastFrame = url;
        const pixels = canvas.getContext('2d')?.getImageData(0, 0, canvas.width, canvas.height).data;
        return { url, dark: !pixels || isDarkFrame(pixels, canvas.width, canvas.height) };
      });
    } finally {
      video.removeAttribute('src');
      video.load();
      release();
    }
  };
  return withTimeout(work(), VIDEO_TIMEOUT_MS, 'video still').catch(() => lastFrame);
}

/** Copies image data: the native copy first, then a PNG through the shell's clipboard, then the browser's. */
export async function copyImageDataUrlToClipboard(dataUrl: string): Promise<void> {
  if (!/^data:image\//i.test(dataUrl)) throw new Error('invalid image data url');
  let last: unknown;
  try {
    await invoke('copy_image', { dataUrl });
    return;
  } catch (error) {
    last = error;
  }
  try {
    const png = await toPngDataUrl(dataUrl);
    await clipboard.writeImage(dataUrlBytes(png));
    return;
  } catch (error) {
    last = error;
  }
  try {
    const blob = new Blob([dataUrlBytes(dataUrl) as BlobPart], { type: dataUrl.slice(5, dataUrl.indexOf(';')) || 'image/png' });
    await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]);
    return;
  } catch (error) {
    last = error;
  }
  throw last instanceof Error ? last : new Error(String(last));
}
