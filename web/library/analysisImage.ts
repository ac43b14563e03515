// The image an analysis sends: the first readable source of the item as a data URL, made into a
// small JPEG so a request stays near 360 KiB whatever the original was.
import { estimateDataUrlBytes } from '../shared/dataUrl';
import { assetUrlToPath, isAssetProtocolUrl } from '../shared/paths';
import { ToolError } from '../shared/tools/registry';
import { ANALYSIS_IMAGE_BYTES, ANALYSIS_IMAGE_EDGE, NO_SOURCE_MESSAGE } from './glimraAnalysis';
import { analysisLogs, analysisTexts } from './strings';
import type { LibraryItem } from './types';

export interface ImageReadingApi {
  /** `ensure_image_thumbnail_file` at the analysis edge: its url, else its path. */
  thumbnail(path: string): Promise<string>;
  readLocal(path: string): Promise<string>;
  /** `cache_web_image`: the cached file's path. */
  cacheWebImage(url: string): Promise<string>;
  /** A remote image fetched as a data URL; rejects with the reading errors. */
  fetchAsDataUrl(url: string): Promise<string>;
  /** The JPEG candidates at the given qualities (white background, longest edge at most 512). */
  encodeJpeg(dataUrl: string, qualities: readonly number[]): Promise<string[]>;
}

const JPEG_QUALITIES = [0.9, 0.76, 0.82] as const;
const HTTP = /^https?:\/\//i;
const DATA_IMAGE = /^data:image\/[^;,]*;base64,/i;
const OTHER_SCHEME = /^(?:https?|data):/i;

function candidateSources(item: LibraryItem, explicit: string | undefined, thumb: string | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const value of [explicit, thumb, item.path, item.url, item.sourceUrl, item.originalUrl, item.thumbnail]) {
    const text = typeof value === 'string' ? value.trim() : '';
    if (!text || seen.has(text)) continue;
    seen.add(text);
    out.push(text);
  }
  return out;
}

export class AnalysisImageReader {
  private readonly caching = new Map<string, Promise<string>>();

  constructor(private readonly api: ImageReadingApi) {}

  private cached(url: string): Promise<string> {
    let running = this.caching.get(url);
    if (!running) {
      running = this.api.cacheWebImage(url).finally(() => this.caching.delete(url));
      this.caching.set(url, running);
    }
    return running;
  }

  private async asDataUrl(source: string): Promise<string> {
    if (DATA_IMAGE.test(source)) return source;
    if (isAssetProtocolUrl(source)) return this.api.readLocal(assetUrlToPath(source));
    if (HTTP.test(source)) {
      let path = '';
      try {
        path = await this.cached(source);
      } catch (error) {
        console.warn(analysisLogs.cacheFailed, error);
      }
      return path ? this.api.readLocal(path) : this.api.fetchAsDataUrl(source);
    }
    if (!OTHER_SCHEME.test(source)) return this.api.readLocal(source);
    throw ToolError.unsupported(analysisTexts.notAnImage);
  }

  /** The data URL the analysis sends for the item. */
  async prepare(item: LibraryItem, explicitSource?: string): Promise<string> {
    let thumb: string | undefined;
    if (!explicitSource?.trim() && typeof item.path === 'string' && item.path.trim()) {
      try {
        thumb = (await this.api.thumbnail(item.path)) || undefined;
      } catch (error) {
        console.warn(analysisLogs.thumbnailFailed, error);
      }
    }
    const candidates = candidateSources(item, explicitSource, thumb);
    if (candidates.length === 0) throw ToolError.notFound(NO_SOURCE_MESSAGE);
    let lastError: unknown = null;
    for (const source of candidates) {
      try {
        const data = await this.asDataUrl(source);
        if (!/^data:image\//i.test(data)) {
          lastError = ToolError.unsupported(analysisTexts.notAnImage);
          continue;
        }
        if (thumb !== undefined && source === thumb) return data;
        return await this.compressed(data);
      } catch (error) {
        lastError = error;
      }
    }
    throw lastError instanceof Error ? lastError : ToolError.failed(lastError ? String(lastError) : NO_SOURCE_MESSAGE);
  }

  private async compressed(data: string): Promise<string> {
    let results: string[] = [];
    try {
      results = await this.api.encodeJpeg(data, JPEG_QUALITIES);
    } catch {
      results = [];
    }
    const fitting = results.find((r) => estimateDataUrlBytes(r) <= ANALYSIS_IMAGE_BYTES);
    let chosen = fitting;
    if (!chosen && results.length > 0) {
      const smallest = results.reduce((a, b) => (b.length < a.length ? b : a));
      chosen = smallest.length < data.length ? smallest : data;
    }
    chosen ??= data;
    if (!/^data:image\//i.test(chosen) && !HTTP.test(chosen)) throw ToolError.unsupported(analysisTexts.notConvertible);
    return chosen;
  }
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('image decode failed'));
    image.src = src;
  });
}

/** The page's JPEG encoder: drawn on white, scaled down (never up) to the analysis edge. */
export async function encodeJpegOnCanvas(dataUrl: string, qualities: readonly number[]): Promise<string[]> {
  const image = await loadImage(dataUrl);
  const longest = Math.max(image.naturalWidth, image.naturalHeight, 1);
  const scale = Math.min(1, ANALYSIS_IMAGE_EDGE / longest);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
  canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
  const context = canvas.getContext('2d');
  if (!context) return [];
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return qualities.map((q) => canvas.toDataURL('image/jpeg', q));
}

/** A remote image as a data URL, with the reading errors the failure rules know. */
export async function fetchImageAsDataUrl(url: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch(url);
  } catch {
    throw ToolError.failed(analysisTexts.readFailed);
  }
  if (!response.ok) throw ToolError.failed(analysisTexts.readFailed);
  const blob = await response.blob();
  if (!blob.type.toLowerCase().startsWith('image/')) throw ToolError.unsupported(analysisTexts.notAnImage);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(ToolError.failed(analysisTexts.readFailed));
    reader.readAsDataURL(blob);
  });
}
