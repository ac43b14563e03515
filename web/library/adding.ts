// How new items enter the library: the record each way of adding makes, and the rules that keep a
// drop or a paste from adding the same thing twice.
import { byteFileUrlPath, decodePercentLossy, toDisplaySource } from '../shared/paths';
import { isSingleHttpUrl } from './cardHelpers';
import { isDataImageUrl, isHttpUrl } from './items';
import { addingTexts } from './strings';
import type { LibraryItem } from './types';

export const PATH_DROP_REPEAT_MS = 600;
/** A browser may send a file drop right after its own web-image drop. */
export const FILE_DROP_AFTER_WEB_IMAGE_MS = 1500;
export const MAX_CACHE_CANDIDATES = 7;
export const CARD_DRAG_THRESHOLD_PX = 6;
export const CARD_DRAG_EDGE_PX = 12;

const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp']);
const VIDEO_EXT = new Set(['mp4', 'mov', 'avi', 'mkv', 'webm']);

export function newItemId(): string {
  return crypto.randomUUID();
}

/** The last segment of a path, on either kind of separator. */
export function lastPathSegment(path: string): string {
  // A file whose name is not UTF-8 comes as a file: URL; its name shows as well as it can.
  const bytes = byteFileUrlPath(path);
  const parts = (bytes || path).split(/[\\/]+/).filter((part) => part !== '');
  const last = parts.length > 0 ? parts[parts.length - 1] : '';
  return bytes ? decodePercentLossy(last) : last;
}

export function droppedPathType(path: string): 'image' | 'video' | 'file' {
  const name = lastPathSegment(path);
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (IMAGE_EXT.has(ext)) return 'image';
  if (VIDEO_EXT.has(ext)) return 'video';
  return 'file';
}

function withFolder(item: LibraryItem, folderId: string | null | undefined): LibraryItem {
  if (folderId) item.folderId = folderId;
  return item;
}

/** The item a dropped file or folder becomes (`kind` is what `path_kind` answered). */
export function droppedPathItem(
  path: string,
  kind: string,
  folderId: string | null | undefined,
  now: number,
  convert?: (path: string) => string,
): LibraryItem {
  const isDirectory = kind === 'directory';
  const name = lastPathSegment(path) || addingTexts.unknownFile;
  return withFolder(
    {
      id: newItemId(),
      type: isDirectory ? 'file' : droppedPathType(path),
      name,
      content: name,
      path,
      url: isDirectory ? '' : toDisplaySource(path, convert),
      isDirectory,
      isQuickAccess: false,
      createdAt: now,
    },
    folderId,
  );
}

function pad(value: number): string {
  return String(value).padStart(2, '0');
}

/** "粘贴图 {local time}.png", the time as the user's clock shows it. */
export function pastedImageName(now: number): string {
  const d = new Date(now);
  const stamp = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}.${pad(d.getMinutes())}.${pad(d.getSeconds())}`;
  return addingTexts.pastedImageName(stamp);
}

export function pastedImageItem(dataUrl: string, folderId: string | null | undefined, now: number): LibraryItem {
  return withFolder(
    {
      id: newItemId(),
      type: 'image',
      content: addingTexts.pastedImageContent,
      name: pastedImageName(now),
      url: dataUrl,
      createdAt: now,
    },
    folderId,
  );
}

/** A pasted or written text; a text that is one web address becomes a link. */
export function makeTextItem(
  text: string,
  defaultName: string,
  folderId: string | null | undefined,
  now: number,
): LibraryItem {
  const content = text.trim();
  const item: LibraryItem = { id: newItemId(), type: 'text', content, createdAt: now };
  if (isSingleHttpUrl(content)) {
    item.name = addingTexts.linkName;
    item.url = content;
    item.path = content;
    item.isUrl = true;
  } else {
    item.name = defaultName;
  }
  return withFolder(item, folderId);
}

export interface WebImageDetails {
  sourceUrl?: string;
  pageUrl?: string;
  pageTitle?: string;
  imageAlt?: string;
  width?: number;
  height?: number;
  captureSource?: string;
  sourceType?: string;
  folderId?: string | null;
  dragId?: string;
  localPath?: string;
}

export function hostOf(url: string | undefined): string {
  if (!url) return '';
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

/** `sourceUrl` of a web image: the given source when it is a web address, else the image's own. */
export function webImageSource(url: string, details: WebImageDetails): string | undefined {
  if (isHttpUrl(details.sourceUrl)) return details.sourceUrl;
  if (isHttpUrl(url) && !details.captureSource) return url;
  return undefined;
}

export function webImageItem(
  url: string,
  name: string,
  details: WebImageDetails,
  activeFolder: string | null | undefined,
  now: number,
): LibraryItem {
  const source = webImageSource(url, details);
  const item: LibraryItem = {
    id: newItemId(),
    type: 'image',
    name,
    content: name,
    url,
    path: url,
    isQuickAccess: false,
    createdAt: now,
  };
  if (source) {
    item.sourceUrl = source;
    item.originalUrl = source;
  }
  if (details.pageUrl) {
    item.pageUrl = details.pageUrl;
    item.sourceSite = hostOf(details.pageUrl);
  }
  if (details.pageTitle) item.pageTitle = details.pageTitle;
  if (details.imageAlt) item.imageAlt = details.imageAlt;
  if (typeof details.width === 'number') {
    item.width = details.width;
    item.originalWidth = details.width;
  }
  if (typeof details.height === 'number') {
    item.height = details.height;
    item.originalHeight = details.height;
  }
  if (details.captureSource) item.captureSource = details.captureSource;
  if (details.sourceType) item.captureSourceType = details.sourceType;
  return withFolder(item, details.folderId ?? activeFolder);
}

/** Distinct non-empty paths in drop order. */
export function distinctPaths(paths: readonly string[]): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const raw of paths) {
    const path = typeof raw === 'string' ? raw.trim() : '';
    if (path && !seen.has(path)) {
      seen.add(path);
      result.push(path);
    }
  }
  return result;
}

/** Remembers the last dropped set: the same set again within 600 ms is the same drop. */
export class PathDropGuard {
  private last = '';
  private at = -Infinity;

  accept(paths: readonly string[], now: number): boolean {
    const key = paths.join('\n');
    if (key === this.last && now - this.at < PATH_DROP_REPEAT_MS) return false;
    this.last = key;
    this.at = now;
    return true;
  }
}

export type DropPlace = 'mobrel' | 'canvas';

export interface WebImageDrop {
  itemId: string;
  place: DropPlace;
  inline: boolean;
  at: number;
}

export type WebImageVerdict = { action: 'ignore' } | { action: 'add'; replaces?: WebImageDrop };

/**
 * A browser may deliver one image twice: as its address and as inline data. The inline copy wins
 * when it follows its address; an address after inline data, or a repeat, is dropped.
 */
export class WebImageDropGuard {
  private previous: WebImageDrop | null = null;
  readonly removed = new Set<string>();
  lastDropAt = -Infinity;

  judge(url: string, itemId: string, place: DropPlace, now: number): WebImageVerdict {
    const inline = isDataImageUrl(url);
    const p = this.previous;
    this.lastDropAt = now;
    if (p) {
      const t = now - p.at;
      if ((p.inline && inline && t < 1200) || (p.inline && !inline && t < 3000) || (!p.inline && !inline && t < 500)) {
        return { action: 'ignore' };
      }
      if (!p.inline && inline && t < 3000) {
        this.removed.add(p.itemId);
        this.previous = { itemId, place, inline, at: now };
        return { action: 'add', replaces: p };
      }
    }
    this.previous = { itemId, place, inline, at: now };
    return { action: 'add' };
  }

  wasRemoved(itemId: string): boolean {
    return this.removed.has(itemId);
  }
}

/** Up to seven distinct web or inline-image addresses to try for a cached copy, in order. */
export function cacheCandidates(urls: readonly string[], normalize: (url: string) => string): string[] {
  const result: string[] = [];
  for (const raw of urls) {
    if (typeof raw !== 'string') continue;
    const url = normalize(raw.trim());
    if (!url || result.includes(url)) continue;
    if (!isHttpUrl(url) && !/^data:image\//i.test(url)) continue;
    result.push(url);
    if (result.length >= MAX_CACHE_CANDIDATES) break;
  }
  return result;
}

export interface CachedCandidate {
  cachedPath: string;
  sourceUrl: string;
}

/** Tries the cache candidates of `urls` in order; the first that `cache` answers with a path wins.
 * Every candidate failing rethrows the last failure (`noCandidates` when there was none). */
export async function cacheFirstCandidate(
  urls: readonly string[],
  normalize: (url: string) => string,
  cache: (url: string) => Promise<unknown>,
  noCandidates: string,
): Promise<CachedCandidate> {
  let lastError: unknown = new Error(noCandidates);
  for (const url of cacheCandidates(urls, normalize)) {
    try {
      const cached = await cache(url);
      if (typeof cached === 'string' && cached.trim()) return { cachedPath: cached, sourceUrl: url };
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError;
}

const WEB_SOURCE = /^(?:https?:|data:|blob:)/i;

/** The local files an item may stand for, in the order a drag out of the window tries them. */
export function dragOutFileCandidates(item: LibraryItem): string[] {
  const result: string[] = [];
  for (const key of ['path', 'url', 'sourceUrl', 'originalUrl', 'thumbnail', 'content'] as const) {
    const value = item[key];
    if (typeof value !== 'string') continue;
    const text = value.trim();
    if (!text || WEB_SOURCE.test(text) || result.includes(text)) continue;
    result.push(text);
  }
  return result;
}

/** The web sources an image can be cached from again when its local file is gone. */
export function dragOutWebSources(item: LibraryItem): string[] {
  const result: string[] = [];
  for (const key of ['sourceUrl', 'originalUrl', 'url', 'path', 'thumbnail'] as const) {
    const value = item[key];
    if (typeof value !== 'string') continue;
    const text = value.trim();
    if (!text || result.includes(text)) continue;
    if (isHttpUrl(text) || /^data:image\//i.test(text)) result.push(text);
  }
  return result;
}

/** Presses that never start a card drag: controls, labelled elements and named buttons. */
export function blocksCardDrag(target: Element | null, boundary: Element | null): boolean {
  for (let el: Element | null = target; el && el !== boundary?.parentElement; el = el.parentElement) {
    const tag = el.tagName;
    if (tag === 'BUTTON' || tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'A') return true;
    if (el.getAttribute('role') === 'button') return true;
    if ((el as HTMLElement).isContentEditable) return true;
    if (el.getAttribute('draggable') === 'false' || el.hasAttribute('data-no-drag')) return true;
    if (el.hasAttribute('aria-label')) return true;
    const title = el.getAttribute('title') ?? '';
    if (title.includes('复制') || title.includes('文件夹') || title.includes('显示')) return true;
    if (el === boundary) break;
  }
  return false;
}

/** Whether a paste may add items: not while typing or while a dialog or the search is open. */
export function pasteAllowed(active: Element | null, blockingOpen: boolean): boolean {
  if (blockingOpen) return false;
  if (!(active instanceof HTMLElement)) return true;
  const tag = active.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return false;
  return !active.isContentEditable;
}

export function nearWindowEdge(x: number, y: number, width: number, height: number): boolean {
  return x <= CARD_DRAG_EDGE_PX || y <= CARD_DRAG_EDGE_PX || width - x <= CARD_DRAG_EDGE_PX || height - y <= CARD_DRAG_EDGE_PX;
}
