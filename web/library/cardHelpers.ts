// What a card derives from its item: sources, the format label, links and local paths.
import { isAssetProtocolUrl, toDisplaySource } from '../shared/paths';
import { convertMediaSrc } from '../shared/shell';
import { isDataImageUrl, isHttpUrl } from './items';
import { cardTexts } from './strings';
import type { LibraryItem, MediaSize } from './types';

function firstText(...values: unknown[]): string {
  for (const value of values) if (typeof value === 'string' && value !== '') return value;
  return '';
}

/** The thumbnail as an address the page can load. */
export function thumbnailSource(item: LibraryItem): string {
  return item.thumbnail ? toDisplaySource(item.thumbnail) : '';
}

/** The full image: `path`, `url`, `thumbnail` or `content`, the first present, made loadable. */
export function fullImageSource(item: LibraryItem): string {
  const raw = firstText(item.path, item.url, item.thumbnail, item.content);
  return raw ? toDisplaySource(raw) : '';
}

/** What an image card shows: its thumbnail, else (when allowed) the full source, else nothing. */
export function shownImageSource(item: LibraryItem, preferFullImageSource: boolean): string {
  const thumb = thumbnailSource(item);
  if (thumb) return thumb;
  return preferFullImageSource ? fullImageSource(item) : '';
}

/** The display URL of `path`, or empty text when it has none. */
export function pathDisplayUrl(item: LibraryItem): string {
  return item.path ? toDisplaySource(item.path) : '';
}

export function playableVideoSource(item: LibraryItem): string {
  const source = firstText(item.url, item.path);
  return source && !isDataImageUrl(source) ? toDisplaySource(source, convertMediaSrc) : '';
}

export function videoStill(item: LibraryItem): string {
  const still = firstText(item.thumbnail, item.cover, isDataImageUrl(item.url) ? item.url : '');
  return still ? toDisplaySource(still) : '';
}

const EXTENSION = /\.([a-z0-9]{2,5})(?:[?#].*)?$/i;
const DATA_IMAGE_SUBTYPE = /^data:image\/([a-z0-9.+-]+)/i;
const TYPE_LABELS: Record<string, string> = { image: 'IMAGE', video: 'VIDEO', text: 'TEXT' };

/** The metadata strip's format: an extension, else a data URL's image subtype, else the type. */
export function formatLabel(item: LibraryItem): string {
  const candidates = [item.name, item.path, item.url, item.content].filter(
    (v): v is string => typeof v === 'string' && v !== '',
  );
  for (const text of candidates) {
    if (/^data:/i.test(text)) continue;
    const match = EXTENSION.exec(text);
    if (match) return match[1]!.toUpperCase();
  }
  for (const text of candidates) {
    const match = DATA_IMAGE_SUBTYPE.exec(text);
    if (match) return match[1]!.toLowerCase() === 'jpeg' ? 'JPG' : match[1]!.toUpperCase();
  }
  return TYPE_LABELS[item.type] ?? 'FILE';
}

export function metadataLine(item: LibraryItem, size: MediaSize | undefined): string {
  const format = formatLabel(item);
  return size ? `${format} · ${size.width} × ${size.height}` : format;
}

const FIRST_HTTP_URL = /https?:\/\/[^\s"'<>]+/i;

/** The link a text item stands for, when it is one. */
export function textItemLink(item: LibraryItem): string | null {
  if (item.type !== 'text') return null;
  const content = typeof item.content === 'string' ? item.content.trim() : '';
  // Without the flag only a text that is one address is a link; a long text is not searched whole.
  if (!item.isUrl && !/^https?:\/\//i.test(content)) return null;
  let url = '';
  for (const value of [item.sourceUrl, item.pageUrl, item.originalUrl, item.path, item.url, item.content]) {
    if (typeof value !== 'string') continue;
    const match = FIRST_HTTP_URL.exec(value);
    if (match) {
      url = match[0];
      break;
    }
  }
  if (!url || isAssetProtocolUrl(url)) return null;
  return item.isUrl || content === url ? url : null;
}

/** Whether a text is one http(s) address and nothing else. */
export function isSingleHttpUrl(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text.trim());
}

/** A chip that opens its address: http(s) but not the asset protocol. */
export function isOpenableUrl(text: string): boolean {
  return isHttpUrl(text) && !isAssetProtocolUrl(text.trim());
}

/** Local as the reveal button means it: not an http(s) address and not a data URL. */
export function isLocalPathText(text: unknown): text is string {
  return typeof text === 'string' && text !== '' && !isHttpUrl(text) && !/^data:/i.test(text);
}

/** The original file behind a cached copy, when the item names one. */
export function originalSourceCandidate(item: LibraryItem): string | null {
  for (const value of [item.sourceUrl, item.originalUrl, item.sourcePath, item.originalPath]) {
    if (!isLocalPathText(value) || isAssetProtocolUrl(value)) continue;
    if (value !== item.path) return value;
  }
  return null;
}

/** A source that the native side can put on the clipboard as a file. */
export function isClipboardFileSource(text: string): boolean {
  return (
    /^[a-zA-Z]:[\\/]/.test(text) ||
    /^\\\\/.test(text) ||
    text.startsWith('/') ||
    /^file:/i.test(text) ||
    isAssetProtocolUrl(text)
  );
}

export function defaultSaveName(item: LibraryItem, now: number): string {
  if (item.type === 'image') return item.name || cardTexts.defaultImageName(now);
  if (item.type === 'text') return cardTexts.defaultTextName(item.name ?? '', now);
  return item.name || cardTexts.defaultFileName(now);
}

export function saveFilters(item: LibraryItem): Array<{ name: string; extensions: string[] }> {
  if (item.type === 'image') return [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'] }];
  if (item.type === 'text') return [{ name: 'Text', extensions: ['txt'] }];
  return [{ name: 'All Files', extensions: ['*'] }];
}

/** A card's appearance scale and the sizes that follow it. */
export function cardScale(cardWidth: number) {
  const s = Math.min(1.16, Math.max(0.56, cardWidth / 320));
  const size = (base: number, min: number) => Math.max(min, Math.round(base * s));
  return {
    scale: s,
    radius: size(12, 8),
    panelRadius: size(16, 8),
    chipRadius: size(14, 7),
    swatchSize: size(18, 10),
    swatchGap: size(6, 4),
    compactToolbar: cardWidth < 200,
  };
}
