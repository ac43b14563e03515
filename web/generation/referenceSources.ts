// The source of one reference image, video or audio file: which of an item's addresses a
// provider can fetch, which only this machine can read, and the one to send.
import { invoke } from '../shared/bridge';
import { isAudioPath } from '../shared/paths';
import { convertFileSrc } from '../shared/shell';
import { errorText } from './errors';
import { compressReferenceImage, encodeReferenceJpeg } from './referenceImageCodec';
import { isZorvAttachmentKey } from './zorvRoads';

export type SourceStrategy = 'stable' | 'remote-first';
export type PublishingMode = 'auto' | 'remote-only' | 'direct';
export type FormatNeed = 'any' | 'jpeg';

/** What a reference is read from: a library or canvas item, or an output of another AI node. */
export interface ReferenceItem {
  id?: string;
  type?: string;
  mediaType?: string;
  name?: string;
  content?: string;
  url?: string;
  path?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
}

export interface ReferenceChoice {
  source: string;
  remoteFallback: string | null;
  usedRemoteFirst: boolean;
  warning: string | null;
}

const LOOPBACK_HOSTS = ['localhost', 'asset.localhost', '127.0.0.1', '[::1]', '::1'];

function hostOf(value: string): string | null {
  try {
    return new URL(value).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** An http(s) address that a remote provider can fetch. */
export function isPublicSource(value: string): boolean {
  const v = value.trim();
  if (!/^https?:\/\//i.test(v)) return false;
  const host = hostOf(v);
  return host !== null && host !== '' && !LOOPBACK_HOSTS.includes(host);
}

/**
 * A source only this machine can read: a data URL, an asset or file address, a loopback http
 * address, a drive, network or absolute path.
 */
export function isLocalSource(value: string): boolean {
  const v = value.trim();
  if (!v) return false;
  if (/^data:/i.test(v) || /^asset:/i.test(v) || /^file:\/\//i.test(v)) return true;
  if (/^https?:\/\//i.test(v)) {
    const host = hostOf(v);
    return host !== null && LOOPBACK_HOSTS.includes(host);
  }
  return /^[a-zA-Z]:[\\/]/.test(v) || v.startsWith('\\\\') || v.startsWith('/');
}

const isDataUrl = (v: string) => /^data:/i.test(v);
const isPlainLocalPath = (v: string) => /^[a-zA-Z]:[\\/]/.test(v) || v.startsWith('\\\\') || v.startsWith('/');

/** A PNG or JPEG source: a png/jpeg data URL or an address ending in .png, .jpg or .jpeg. */
export function isJpegOrPngSource(value: string): boolean {
  const v = value.trim();
  if (/^data:image\/(?:png|jpe?g)[;,]/i.test(v)) return true;
  if (isDataUrl(v)) return false;
  const bare = v.replace(/[?#].*$/, '');
  return /\.(?:png|jpe?g)$/i.test(bare);
}

export type ReferenceKind = 'image' | 'video' | 'audio';

/** Video, audio (a file with an audio name) or image: how a reference travels and is counted. */
export function referenceKind(item: ReferenceItem): ReferenceKind {
  const type = (item.mediaType || item.type || '').toLowerCase();
  if (type === 'video') return 'video';
  if (type === 'audio') return 'audio';
  if (type === 'file' && [item.name, item.path, item.url].some((v) => typeof v === 'string' && isAudioPath(v))) {
    return 'audio';
  }
  return 'image';
}

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function displayAddress(item: ReferenceItem): string {
  const raw = text(item.path) || text(item.url) || text(item.thumbnail);
  if (!raw) return '';
  if (/^(?:https?|data|asset|blob):/i.test(raw)) return raw;
  try {
    return /^file:/i.test(raw) || isPlainLocalPath(raw) ? convertFileSrc(raw.replace(/^file:\/\//i, '')) : raw;
  } catch {
    return raw;
  }
}

/** The candidate sources of an item in the order they are tried, without duplicates. */
export function referenceCandidates(item: ReferenceItem): string[] {
  const kind = referenceKind(item);
  const list: string[] = [];
  const add = (v: unknown) => {
    const s = text(v);
    if (s && !/^blob:/i.test(s) && !list.includes(s)) list.push(s);
  };
  if (kind !== 'image') {
    for (const v of [item.sourceUrl, item.originalUrl, item.url, item.path]) if (isPublicSource(text(v))) add(v);
    for (const v of [item.path, item.url, item.sourceUrl, item.originalUrl]) add(v);
    return list;
  }
  add(displayAddress(item));
  add(item.url);
  const path = text(item.path);
  if (path && isPlainLocalPath(path)) {
    try {
      add(convertFileSrc(path));
    } catch {
      // the plain path below still serves
    }
  }
  add(item.path);
  add(item.sourceUrl);
  add(item.originalUrl);
  add(item.thumbnail);
  return list;
}

async function readAsDataUrl(source: string): Promise<string> {
  if (isDataUrl(source)) return source;
  let local = source;
  if (isPublicSource(source)) local = String(await invoke('cache_web_image', { url: source }));
  const data = String(await invoke('read_local_image_data_url', { path: local }));
  if (!data.startsWith('data:image/')) throw new Error('reference image could not be read');
  return data;
}

/**
 * The source of one reference: its public origin when the strategy prefers it, else a local file
 * read (and re-encoded when the provider needs JPEG), with the public address as fall-back.
 * Throws when the item has no usable source at all.
 */
export async function pickReferenceSource(
  item: ReferenceItem,
  strategy: SourceStrategy,
  mode: PublishingMode,
  formatNeed: FormatNeed,
): Promise<ReferenceChoice> {
  const kind = referenceKind(item);
  const jpegNeed = formatNeed === 'jpeg' && kind === 'image';
  const candidates = referenceCandidates(item);
  const publicSource = candidates.find(isPublicSource) ?? null;
  const locals = candidates.filter(isLocalSource);
  const choice = (source: string, warning: string | null = null, usedRemoteFirst = false): ReferenceChoice => ({
    source,
    remoteFallback: publicSource,
    usedRemoteFirst,
    warning,
  });

  if (strategy === 'remote-first' && publicSource && !jpegNeed) return choice(publicSource, null, true);

  if (kind !== 'image') {
    const source = locals[0] ?? publicSource;
    if (source) return choice(source);
    throw new Error(kind === 'video' ? '参考视频没有可用视频源' : '参考音频没有可用音频源');
  }

  // A key the provider already holds (an earlier ZORV upload) is the source when nothing else is.
  if (locals.length === 0 && !publicSource) {
    const key = candidates.find(isZorvAttachmentKey);
    if (key) return choice(key);
  }

  if (mode === 'remote-only' && !jpegNeed) {
    const file = locals.find((s) => !isDataUrl(s));
    if (file) return choice(file);
  }

  if (jpegNeed) {
    const direct =
      mode === 'remote-only'
        ? [
            ...locals.filter((s) => !isDataUrl(s) && isJpegOrPngSource(s)),
            ...(publicSource && isJpegOrPngSource(publicSource) ? [publicSource] : []),
            ...locals.filter((s) => isDataUrl(s) && isJpegOrPngSource(s)),
          ]
        : [
            ...(publicSource && isJpegOrPngSource(publicSource) ? [publicSource] : []),
            ...locals.filter(isJpegOrPngSource),
          ];
    if (direct[0]) return choice(direct[0]);
  }

  let lastError: string | null = null;
  const readable = jpegNeed && publicSource ? [...locals, publicSource] : locals;
  for (const source of readable) {
    try {
      const data = await readAsDataUrl(source);
      const out = jpegNeed ? await encodeReferenceJpeg(data) : await compressReferenceImage(data);
      if (out.startsWith('data:image/')) return choice(out);
      lastError = 'reference image could not be encoded';
    } catch (error) {
      lastError = errorText(error);
    }
  }

  if (jpegNeed) {
    const local = locals.find(isJpegOrPngSource);
    if (local) return choice(local, lastError);
    if (publicSource && isJpegOrPngSource(publicSource)) return choice(publicSource, lastError);
    throw new Error('Image2 reference image must be readable as JPG or PNG');
  }
  const fallback = locals[0] ?? publicSource;
  if (fallback) return choice(fallback, lastError);
  throw new Error('参考图没有可用图片源');
}

