// Navigator thumbnails: which picture a node shows in the minimap, the signature that says when a
// cached one is stale, and the cache that makes small WebP copies in the page one at a time, never
// while the board moves and one a frame at most (the picture is decoded off the page's thread).
import { toDisplaySource } from '../../shared/paths';
import { convertMediaSrc } from '../../shared/shell';
import type { CanvasAiOutput, CanvasNodeRecord } from '../types';
import { Signal } from '../../shared/store';
import { timed } from '../timings';

export const THUMB_WIDTH = 96;
export const THUMB_HEIGHT = 72;
export const THUMB_QUALITY = 0.42;
export const IMAGE_TIMEOUT_MS = 5000;
export const VIDEO_TIMEOUT_MS = 6000;
/** How often a held cache looks again whether the board still moves. */
export const HOLD_RETRY_MS = 200;
const LONG_TEXT = 260;
const KEEP_TEXT = 120;

export type ThumbStatus = 'empty' | 'loading' | 'ready' | 'error';

export interface NavigatorThumb {
  signature: string;
  thumbnail: string;
  status: ThumbStatus;
}

export interface PreviewSource {
  mediaType: 'image' | 'video';
  /** The raw source (a path, URL or data URL), not yet made displayable. */
  source: string;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** A long text stands in the signature as "{length}:{first 120}:{last 120}". */
export function shortenForSignature(value: unknown): string {
  const s = typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
  if (s.length <= LONG_TEXT) return s;
  return `${s.length}:${s.slice(0, KEEP_TEXT)}:${s.slice(-KEEP_TEXT)}`;
}

function ownPreview(node: CanvasNodeRecord): PreviewSource | null {
  const item = node.item;
  if (!item) return null;
  if (item.type === 'image') {
    const src = text(item.thumbnail) || text(item.path) || text(item.url);
    return src ? { mediaType: 'image', source: src } : null;
  }
  if (item.type === 'video') {
    if (text(item.thumbnail)) return { mediaType: 'image', source: text(item.thumbnail) };
    const src = text(item.path) || text(item.url);
    return src ? { mediaType: 'video', source: src } : null;
  }
  if (item.type === 'three-scene' && text(item.thumbnail)) return { mediaType: 'image', source: text(item.thumbnail) };
  return null;
}

function outputPreview(output: CanvasAiOutput): PreviewSource | null {
  if (!output || typeof output !== 'object' || output.status === 'error' || output.status === 'working') return null;
  if (text(output.thumbnail)) return { mediaType: 'image', source: text(output.thumbnail) };
  const src = text(output.path) || text(output.url);
  if (!src) return null;
  return { mediaType: output.mediaType === 'video' ? 'video' : 'image', source: src };
}

function ownOrOutput(node: CanvasNodeRecord): PreviewSource | null {
  const own = ownPreview(node);
  if (own) return own;
  for (const output of node.ai?.outputs ?? []) {
    const p = outputPreview(output);
    if (p) return p;
  }
  return null;
}

/** The node's own picture, else its first usable output, else the same of its inputs in order. */
export function navigatorPreview(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): PreviewSource | null {
  const own = ownOrOutput(node);
  if (own) return own;
  for (const id of node.inputs ?? []) {
    const input = lookup(id);
    const p = input ? ownOrOutput(input) : null;
    if (p) return p;
  }
  return null;
}

/** Everything the minimap picture of a node depends on, long texts shortened. */
export function navigatorSignature(node: CanvasNodeRecord, preview: PreviewSource | null): string {
  const item = node.item ?? { id: '', type: '' };
  const ai = node.ai ?? {};
  const s = shortenForSignature;
  const parts: unknown[] = [
    node.id,
    item.id,
    item.type,
    s(item.name),
    s(item.content),
    s(item.path),
    s(item.url),
    s(item.sourceUrl),
    s(item.originalUrl),
    preview?.mediaType ?? '',
    s(preview?.source ?? ''),
    s(item.thumbnail),
    item.createdAt ?? '',
    item.isDirectory ? 1 : 0,
    item.isUrl ? 1 : 0,
    (node.inputs ?? []).join(','),
    ai.type ?? '',
    ai.status ?? '',
    ai.generatedAt ?? '',
    s(ai.presetLabel),
    ai.presetId ?? '',
    s(ai.error),
  ];
  for (const o of ai.outputs ?? []) {
    if (!o || typeof o !== 'object') continue;
    parts.push([o.id ?? '', o.status ?? '', o.mediaType ?? '', s(o.url), s(o.path), o.generatedAt ?? '', o.width ?? '', o.height ?? ''].join('|'));
  }
  return parts.map((p) => String(p)).join('\u0001');
}

/** The size a picture is drawn at: at most 96 x 72, aspect kept, at least 1 x 1. */
export function thumbSize(width: number, height: number): { width: number; height: number } {
  const w = Math.max(1, width || 1);
  const h = Math.max(1, height || 1);
  const k = Math.min(1, THUMB_WIDTH / w, THUMB_HEIGHT / h);
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}

/** The moment a video's frame is taken: min(0.8 s, 12 % of the duration), for videos over 0.1 s. */
export function videoFrameTime(duration: number): number {
  return Number.isFinite(duration) && duration > 0.1 ? Math.min(0.8, duration * 0.12) : 0;
}

/** An address a media element loads. */
export function displayPreview(preview: PreviewSource): string {
  if (preview.mediaType === 'video') return toDisplaySource(preview.source, convertMediaSrc);
  return toDisplaySource(preview.source);
}

function withTimeout<T>(promise: Promise<T>, ms: number, onTimeout: () => void): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(new Error(`timed out after ${ms} ms`));
    }, ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

let webpEncoding: boolean | undefined;

/** Whether the engine encodes WebP (some give PNG for any type they cannot write). */
function canEncodeWebp(): boolean {
  if (webpEncoding === undefined) {
    const probe = document.createElement('canvas');
    probe.width = probe.height = 1;
    webpEncoding = probe.toDataURL('image/webp', THUMB_QUALITY).startsWith('data:image/webp');
  }
  return webpEncoding;
}

function encode(source: CanvasImageSource, width: number, height: number): string {
  const size = thumbSize(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no drawing context');
  const webp = canEncodeWebp();
  if (!webp) {
    // JPEG at the same quality keeps the copy small where WebP cannot be written; it has no alpha.
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, size.width, size.height);
  }
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, 0, 0, size.width, size.height);
  return canvas.toDataURL(webp ? 'image/webp' : 'image/jpeg', THUMB_QUALITY);
}

/** A WebP thumbnail of an image; an SVG data URL is used as it is. */
export function imageThumbnail(src: string): Promise<string> {
  if (/^data:image\/svg\+xml[;,]/i.test(src)) return Promise.resolve(src);
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.decoding = 'async';
  const loaded = new Promise<string>((resolve, reject) => {
    img.onload = () => {
      // decode() prepares the bitmap away from the page's thread; drawing it then only scales.
      const decoded = typeof img.decode === 'function' ? img.decode().catch(() => undefined) : Promise.resolve();
      void decoded.then(() => {
        try {
          resolve(timed('navigator thumb', () => encode(img, img.naturalWidth, img.naturalHeight)));
        } catch (error) {
          reject(error);
        }
      });
    };
    img.onerror = () => reject(new Error('image failed to load'));
  });
  img.src = src;
  return withTimeout(loaded, IMAGE_TIMEOUT_MS, () => img.removeAttribute('src'));
}

/** A WebP thumbnail of a frame early in a video. */
export function videoThumbnail(src: string): Promise<string> {
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.crossOrigin = 'anonymous';
  const release = () => {
    video.removeAttribute('src');
    video.load();
  };
  const framed = new Promise<string>((resolve, reject) => {
    const grab = () => {
      try {
        resolve(encode(video, video.videoWidth, video.videoHeight));
      } catch (error) {
        reject(error);
      }
    };
    video.onloadeddata = () => {
      const at = videoFrameTime(video.duration);
      if (at > 0) {
        video.onseeked = grab;
        video.currentTime = at;
      } else grab();
    };
    video.onerror = () => reject(new Error('video failed to load'));
  });
  video.src = src;
  return withTimeout(framed, VIDEO_TIMEOUT_MS, release).finally(release);
}

export interface ThumbMaker {
  image(src: string): Promise<string>;
  video(src: string): Promise<string>;
}

const pageMaker: ThumbMaker = { image: imageThumbnail, video: videoThumbnail };

export interface ThumbPacing {
  /** True while the board moves: no thumbnail is made then. */
  held(): boolean;
  /** Resolves when the next job may run (by default the next frame). */
  turn(): Promise<void>;
}

const nextFrame = (): Promise<void> =>
  new Promise((resolve) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 16)));

const unpaced: ThumbPacing = { held: () => false, turn: () => Promise.resolve() };

/** A view of a listener set that calls each listener at most once a frame. */
export function framedSubscribe(subscribe: (listener: () => void) => () => void) {
  return (listener: () => void): (() => void) => {
    let frame = 0;
    const stop = subscribe(() => {
      if (!frame) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          listener();
        });
      }
    });
    return () => {
      stop();
      if (frame) cancelAnimationFrame(frame);
    };
  };
}

/** The page's pacing: held while `moving` says so, one job a frame. */
export function framePacing(moving: () => boolean): ThumbPacing {
  return { held: moving, turn: nextFrame };
}

/** The navigator's thumbnails by node id; made one at a time, each once per signature. */
export class NavigatorThumbCache {
  private readonly entries = new Map<string, NavigatorThumb>();
  private readonly signal = new Signal();
  private version = 0;
  private running = false;
  private queue: Array<{ id: string; signature: string; preview: PreviewSource }> = [];
  private disposed = false;

  constructor(
    private readonly maker: ThumbMaker = pageMaker,
    private readonly display: (p: PreviewSource) => string = displayPreview,
    private readonly pacing: ThumbPacing = unpaced,
  ) {}

  get(id: string): NavigatorThumb | undefined {
    return this.entries.get(id);
  }

  /** Grows whenever an entry changes, so that a view can redraw. */
  get counter(): number {
    return this.version;
  }

  subscribe = (listener: () => void): (() => void) => {
    return this.signal.subscribe(listener);
  };

  getCounter = (): number => this.version;

  private changed(): void {
    this.version += 1;
    this.signal.emit();
  }

  /** Brings the cache up to the drawn nodes: drops the others and queues stale or missing ones. */
  update(drawn: readonly CanvasNodeRecord[], lookup: (id: string) => CanvasNodeRecord | undefined): void {
    if (this.disposed) return;
    const ids = new Set(drawn.map((n) => n.id));
    let dropped = false;
    for (const id of [...this.entries.keys()]) {
      if (!ids.has(id)) {
        this.entries.delete(id);
        dropped = true;
      }
    }
    this.queue = this.queue.filter((q) => ids.has(q.id));
    for (const node of drawn) {
      const preview = navigatorPreview(node, lookup);
      const signature = navigatorSignature(node, preview);
      const known = this.entries.get(node.id);
      if (known && known.signature === signature) continue;
      if (!preview) {
        this.entries.set(node.id, { signature, thumbnail: '', status: 'empty' });
        dropped = true;
        continue;
      }
      this.entries.set(node.id, { signature, thumbnail: '', status: 'loading' });
      this.queue = this.queue.filter((q) => q.id !== node.id);
      this.queue.push({ id: node.id, signature, preview });
    }
    if (dropped) this.changed();
    void this.pump();
  }

  /** Stops making thumbnails (queued work is dropped); `update` starts again. */
  pause(): void {
    this.queue = [];
    for (const [id, e] of this.entries) if (e.status === 'loading') this.entries.delete(id);
  }

  dispose(): void {
    this.disposed = true;
    this.queue = [];
    this.signal.clear();
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      // Each job ends (or times out) before the next; the queue only shrinks here.
      while (!this.disposed && this.queue.length > 0) {
        if (this.pacing.held()) {
          await new Promise((resolve) => setTimeout(resolve, HOLD_RETRY_MS));
          continue;
        }
        const job = this.queue.shift()!;
        const video = job.preview.mediaType === 'video';
        let thumbnail = '';
        let status: ThumbStatus = 'ready';
        try {
          const src = this.display(job.preview);
          thumbnail = video ? await this.maker.video(src) : await this.maker.image(src);
        } catch (error) {
          console.warn(video ? '画布导航视频缩略图生成失败:' : '画布导航缩略图缓存失败:', error);
          status = 'error';
        }
        const current = this.entries.get(job.id);
        if (this.disposed || !current || current.signature !== job.signature) continue;
        this.entries.set(job.id, { signature: job.signature, thumbnail, status });
        this.changed();
        await this.pacing.turn();
      }
    } finally {
      this.running = false;
    }
  }
}
