// Local paths, file URLs and the shell's asset-protocol addresses.
import { getCachedPlatformCapabilities } from './capabilities';
import { convertFileSrc } from './shell';

/** Host name of the asset protocol when the web view reaches it over http(s). */
export const ASSET_PROTOCOL_HOST = 'asset.localhost';

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif'];
const VIDEO_EXTENSIONS = ['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v'];
const AUDIO_EXTENSIONS = ['mp3', 'wav', 'aac', 'flac', 'm4a', 'ogg', 'opus', 'aiff', 'wma'];
const TEXT_EXTENSIONS = [
  'txt', 'md', 'markdown', 'json', 'jsonl', 'csv', 'tsv', 'yml', 'yaml', 'xml',
  'htm', 'html', 'css', 'mjs', 'cjs', 'js', 'jsx', 'ts', 'tsx',
];

function extensionTest(extensions: string[]): (path: string) => boolean {
  const pattern = new RegExp(`\\.(?:${extensions.join('|')})$`, 'i');
  return (path) => typeof path === 'string' && pattern.test(path);
}

export const isImagePath = extensionTest(IMAGE_EXTENSIONS);
export const isVideoPath = extensionTest(VIDEO_EXTENSIONS);
export const isAudioPath = extensionTest(AUDIO_EXTENSIONS);
export const isTextDocumentPath = extensionTest(TEXT_EXTENSIONS);

const TRAILING_NUL_AND_BLANKS = /[\u0000\s]+$/;

export function isJsonPath(path: string): boolean {
  return typeof path === 'string' && /\.json$/i.test(path.replace(TRAILING_NUL_AND_BLANKS, ''));
}

export function isBlobUrl(text: string): boolean {
  return typeof text === 'string' && /^blob:/i.test(text);
}

const DRIVE_AFTER_SLASH = /^\\(?=[a-zA-Z]:)/;
const LONG_PATH_PREFIX = /^\\?\?\\(?=[a-zA-Z]:)/;

function platformNow(platform?: string): string {
  return platform ?? getCachedPlatformCapabilities()?.platform ?? 'unknown';
}

/** The local path of a "file:" URL; empty text for anything else or a malformed URL. */
export function fileUrlToPath(url: string, platform?: string): string {
  if (typeof url !== 'string' || !/^file:/i.test(url)) return '';
  let path: string;
  let host: string;
  try {
    const parsed = new URL(url);
    path = decodeURIComponent(parsed.pathname);
    host = parsed.hostname;
  } catch {
    return '';
  }
  const name = platformNow(platform);
  const windows =
    name === 'windows' || (name === 'unknown' && (/^\/[a-zA-Z]:/.test(path) || host !== ''));
  const remote = host !== '' && host.toLowerCase() !== 'localhost';
  if (!windows) return remote ? `//${host}${path}` : path;
  const backslashed = path.replace(/\//g, '\\');
  if (remote) return `\\\\${host}${backslashed}`;
  return backslashed.replace(DRIVE_AFTER_SLASH, '').replace(LONG_PATH_PREFIX, '');
}

/** A dropped or stored path in plain form: no padding, quotes, file URL or long-path prefix. */
export function normalizeLocalPath(text: string, platform?: string): string {
  if (typeof text !== 'string') return '';
  let value = text.replace(TRAILING_NUL_AND_BLANKS, '').trim();
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
  if (/^file:/i.test(value)) return fileUrlToPath(value, platform) || value;
  return value.replace(LONG_PATH_PREFIX, '');
}

function parseAssetUrl(text: string): URL | null {
  if (typeof text !== 'string' || !/^(?:https?|asset):/i.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const host = url.hostname.toLowerCase();
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    return host === ASSET_PROTOCOL_HOST ? url : null;
  }
  return url.protocol === 'asset:' && (host === '' || host === 'localhost') ? url : null;
}

export function isAssetProtocolUrl(text: string): boolean {
  return parseAssetUrl(text) !== null;
}

/** The local path inside an asset-protocol URL; empty text for any other URL. */
export function assetUrlToPath(text: string): string {
  const url = parseAssetUrl(text);
  if (!url) return '';
  const raw = url.pathname;
  let decoded: string;
  try {
    decoded = decodeURIComponent(raw);
  } catch {
    return '';
  }
  const rest = decoded.slice(1);
  const dropSlash =
    decoded.startsWith('/') &&
    (/^[a-zA-Z]:[\\/]/.test(rest) ||
      rest.startsWith('\\\\') ||
      (/^\/%2f/i.test(raw) && decoded.startsWith('//')));
  return dropSlash ? rest : decoded;
}

const SCHEME = /^[a-zA-Z][a-zA-Z\d+.-]+:/;

/**
 * The escaped path of a local "file:" URL whose escapes are not UTF-8: the native side names a
 * file whose name is not UTF-8 that way, keeping its bytes. Empty text for any other text.
 */
export function byteFileUrlPath(url: string): string {
  if (typeof url !== 'string' || !/^file:/i.test(url)) return '';
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return '';
  }
  if (parsed.hostname !== '' && parsed.hostname.toLowerCase() !== 'localhost') return '';
  const escaped = parsed.pathname;
  try {
    decodeURIComponent(escaped);
    return '';
  } catch {
    return /^(?:[^%]|%[0-9a-fA-F]{2})*$/.test(escaped) ? escaped : '';
  }
}

/**
 * The path a local "file:" URL names, as the native commands take it: the plain path, or the URL
 * itself when its escapes are not UTF-8 (its bytes can only travel in that form). Empty text for
 * any other text.
 */
export function localFileUrlPath(url: string, platform?: string): string {
  return fileUrlToPath(url, platform) || (byteFileUrlPath(url) ? url.trim() : '');
}

/**
 * `name` inside `folder` with `separator`. A folder named by a byte file URL takes the name
 * percent-escaped, so that the URL still reads back to the folder's bytes and the name's.
 */
export function pathInFolder(folder: string, name: string, separator = '/'): string {
  if (byteFileUrlPath(folder)) return `${folder.replace(/\/+$/, '')}/${encodeURIComponent(name)}`;
  return `${folder}${separator}${name}`;
}

const UTF8 = new TextDecoder('utf-8');

/** Percent-escapes decoded as UTF-8, a malformed sequence shown as U+FFFD: a name to show. */
export function decodePercentLossy(text: string): string {
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < text.length; ) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 3;
      continue;
    }
    const char = String.fromCodePoint(text.codePointAt(i)!);
    bytes.push(...encoder.encode(char));
    i += char.length;
  }
  return UTF8.decode(new Uint8Array(bytes));
}

// The shell's conversion applied to a marker shows where the escaped path goes.
const MARKER = '\u0001';

/** The asset address of a file named by bytes: the URL's own escapes, each slash escaped too. */
function byteFileDisplaySource(escapedPath: string, convert: (path: string) => string): string {
  const shown = convert(MARKER);
  const encodedMarker = encodeURIComponent(MARKER);
  const at = typeof shown === 'string' ? shown.lastIndexOf(encodedMarker) : -1;
  if (at < 0) return '';
  const escaped = escapedPath.replace(/%[0-9a-fA-F]{2}|[^%]/gu, (part) => (part.startsWith('%') ? part : encodeURIComponent(part)));
  return shown.slice(0, at) + escaped + shown.slice(at + encodedMarker.length);
}

/** An address a page can load for a stored source: local paths go through the asset protocol. */
export function toDisplaySource(
  source: string,
  convert: (path: string) => string = convertFileSrc,
): string {
  if (!source) return '';
  const attempt = (path: string) => {
    try {
      return path ? convert(path) || source : source;
    } catch {
      return source;
    }
  };
  if (/^(?:data|blob):/i.test(source)) return source;
  if (isAssetProtocolUrl(source)) return attempt(assetUrlToPath(source));
  if (/^(?:https?|asset):/i.test(source)) return source;
  if (/^file:/i.test(source)) {
    const bytes = byteFileUrlPath(source);
    if (bytes) {
      try {
        return byteFileDisplaySource(bytes, convert) || source;
      } catch {
        return source;
      }
    }
    return attempt(fileUrlToPath(source));
  }
  if (SCHEME.test(source)) return source;
  return attempt(source);
}

/** The window pages' name for the same conversion. */
export const resolveLoadableSource = toDisplaySource;

export interface ItemSources {
  type?: string;
  path?: string;
  url?: string;
  sourceUrl?: string;
  originalUrl?: string;
  sourcePath?: string;
  originalPath?: string;
  eagleSourcePath?: string;
}

function localCandidate(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const value = text.trim();
  if (!value || /^data:/i.test(value)) return null;
  const mentionsAssetHost = value.toLowerCase().includes(ASSET_PROTOCOL_HOST);
  if (/^https?:/i.test(value) && !mentionsAssetHost) return null;
  if (SCHEME.test(value) && !/^(?:file|asset|https?):/i.test(value) && !mentionsAssetHost) return null;
  if (/^file:/i.test(value)) return normalizeLocalPath(value);
  if (isAssetProtocolUrl(value)) return assetUrlToPath(value) || value;
  return value;
}

/** The distinct local files behind an image item (never its Eagle original). */
export function localSourcesOfItem(item: ItemSources | null | undefined): string[] {
  if (!item || item.type !== 'image') return [];
  const eagle = item.eagleSourcePath ? normalizeLocalPath(item.eagleSourcePath) : '';
  const candidates = [
    item.path,
    item.path ? undefined : item.url,
    item.sourceUrl,
    item.originalUrl,
    item.sourcePath,
    item.originalPath,
  ];
  const result: string[] = [];
  for (const candidate of candidates) {
    const local = localCandidate(candidate);
    if (local && local !== eagle && !result.includes(local)) result.push(local);
  }
  return result;
}

function isDroppableMedia(path: string): boolean {
  return isImagePath(path) || isVideoPath(path) || isAudioPath(path) || isJsonPath(path);
}

type FileWithPath = File & { path?: unknown };

function pathOfFile(file: File | null | undefined): string {
  const path = (file as FileWithPath | null | undefined)?.path;
  return typeof path === 'string' ? path : '';
}

function linesOf(text: string): string[] {
  const paths: string[] = [];
  for (const rawLine of text.split(/\r?\n/)) {
    let line = rawLine.trim();
    if (!line || line.startsWith('#')) continue;
    line = line.replace(/^["']+|["']+$/g, '').trim();
    // A name that is not UTF-8 stays a file URL, the form the commands read its bytes from.
    if (/^file:/i.test(line)) line = localFileUrlPath(line);
    else if (SCHEME.test(line)) continue; // web addresses are not local media
    if (line) paths.push(line);
  }
  return paths;
}

/** Local image, video, audio and JSON paths carried by a drop, each once, in source order. */
export function mediaPathsFromDataTransfer(data: DataTransfer | null | undefined): string[] {
  if (!data) return [];
  const found: string[] = [];
  const take = (path: string) => {
    if (path && isDroppableMedia(path) && !found.includes(path)) found.push(path);
  };
  for (const file of Array.from(data.files ?? [])) take(pathOfFile(file));
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === 'file') take(pathOfFile(item.getAsFile()));
  }
  for (const type of ['text/uri-list', 'text/plain']) {
    let text = '';
    try {
      text = data.getData(type) ?? '';
    } catch {
      text = '';
    }
    linesOf(text).forEach(take);
  }
  return found;
}
