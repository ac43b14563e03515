// Desktop notes as every window sees them: labels, stored snapshots, view settings, sizes, colours.
import {
  assetUrlToPath,
  localFileUrlPath,
  isAssetProtocolUrl,
  isBlobUrl,
  normalizeLocalPath,
  toDisplaySource,
} from './paths';
import { readJson, removeKey, writeJson } from './storage';
import { noteSizeLabels, noteThemeLabels } from './strings';

export const NOTE_WINDOW_LABELS = [
  'note_1', 'note_2', 'note_3', 'note_4', 'note_5', 'note_6', 'note_7', 'note_8',
] as const;
export type NoteWindowLabel = (typeof NOTE_WINDOW_LABELS)[number];

export const NOTE_STORAGE_KEYS = {
  openNotes: 'mobrel_open_floating_notes',
  textBridge: 'mobrel_floating_note_text_bridge',
  titleBridge: 'mobrel_floating_note_title_bridge',
  sourceBridge: 'mobrel_floating_note_source_bridge',
  destroyBridge: 'mobrel_floating_note_destroy_bridge',
  foldersCache: 'mobrel_folders_cache',
  foldersCacheUpdatedAt: 'mobrel_folders_cache_updated_at',
} as const;

export const NOTE_EVENTS = {
  textUpdated: 'floating-note-text-updated',
  titleUpdated: 'floating-note-title-updated',
  sourceUpdated: 'floating-note-source-updated',
  destroyed: 'floating-note-destroyed',
} as const;

export function noteSnapshotKey(label = 'note_1'): string {
  return `mobrel_floating_note_${label}`;
}

export function noteViewKey(itemId: string): string {
  return `mobrel_floating_note_view_${itemId}`;
}

export interface NoteView {
  zoom?: number;
  width?: number;
  height?: number;
  mediumWidth?: number;
}

export interface NoteSnapshot extends NoteView {
  id: string;
  itemId: string;
  type: string;
  name?: string;
  content?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  folderId?: string;
  tagIds?: string[];
  createdAt?: number;
  updatedAt?: number;
  [key: string]: unknown;
}

/** The library item fields a note is made from. */
export interface NoteSourceItem {
  id: string;
  type: string;
  name?: string;
  remark?: string;
  content?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
  folderId?: string;
  [key: string]: unknown;
}

export type NoteSizeMode = 'large' | 'medium';

export const NOTE_SIZES: ReadonlyArray<{ id: NoteSizeMode; width: number; height: number; label: string }> = [
  { id: 'large', width: 360, height: 360, label: noteSizeLabels.large },
  { id: 'medium', width: 360, height: 56, label: noteSizeLabels.medium },
];

export interface NoteThemeColors {
  body: string;
  header: string;
  border: string;
  text: string;
  icon: string;
}

export interface NoteTheme {
  id: string;
  label: string;
  swatch: string;
  light: NoteThemeColors;
  dark: NoteThemeColors;
}

function colors(body: string, header: string, border: string, text: string, icon: string): NoteThemeColors {
  return { body, header, border, text, icon };
}

export const NOTE_THEMES: readonly NoteTheme[] = [
  {
    id: 'white', label: noteThemeLabels.white, swatch: '#f7f7f3',
    light: colors('#fbfaf7', '#f1eee8', 'rgba(170, 164, 152, 0.34)', '#3f3d38', '#8b867a'),
    dark: colors('#2c2c2a', '#353532', 'rgba(180, 176, 166, 0.28)', '#f1eee7', '#c5c0b4'),
  },
  {
    id: 'butter', label: noteThemeLabels.butter, swatch: '#f3df9d',
    light: colors('#fff7d7', '#f5e5ad', 'rgba(205, 168, 76, 0.42)', '#5b4627', '#b7791f'),
    dark: colors('#2d281f', '#3a3022', 'rgba(202, 162, 86, 0.35)', '#f6e7bd', '#e7bf69'),
  },
  {
    id: 'sage', label: noteThemeLabels.sage, swatch: '#d6e6ca',
    light: colors('#f0f6eb', '#dcebd3', 'rgba(141, 166, 126, 0.38)', '#354935', '#6f8b5e'),
    dark: colors('#202a23', '#2a352c', 'rgba(142, 166, 127, 0.32)', '#dcebd4', '#a6bf92'),
  },
  {
    id: 'mist', label: noteThemeLabels.mist, swatch: '#d7e8f0',
    light: colors('#eef7fb', '#dcecf3', 'rgba(119, 153, 171, 0.36)', '#314958', '#6c95a8'),
    dark: colors('#1f2930', '#273540', 'rgba(116, 154, 174, 0.32)', '#d8eaf2', '#99bfd0'),
  },
  {
    id: 'blush', label: noteThemeLabels.blush, swatch: '#efd9d6',
    light: colors('#fbf1ef', '#f0ddda', 'rgba(180, 132, 128, 0.34)', '#563b3b', '#b57373'),
    dark: colors('#302525', '#3b2d2d', 'rgba(186, 139, 135, 0.3)', '#f0dcd9', '#d9aaa6'),
  },
  {
    id: 'lilac', label: noteThemeLabels.lilac, swatch: '#e4dcf0',
    light: colors('#f6f2fb', '#e8dff3', 'rgba(151, 132, 178, 0.34)', '#483d58', '#8f7ab0'),
    dark: colors('#292531', '#332d3d', 'rgba(156, 138, 184, 0.32)', '#e8def5', '#bdacd6'),
  },
  {
    id: 'linen', label: noteThemeLabels.linen, swatch: '#e8ddcf',
    light: colors('#f8f3ec', '#ebe1d4', 'rgba(166, 143, 115, 0.34)', '#4d4237', '#92785b'),
    dark: colors('#2b2824', '#36312a', 'rgba(166, 143, 115, 0.3)', '#eadfce', '#c5aa88'),
  },
  {
    id: 'charcoal', label: noteThemeLabels.charcoal, swatch: '#3d3d3a',
    light: colors('#3f3f3c', '#4a4945', 'rgba(255, 255, 255, 0.14)', '#fff8e8', '#ffe8a8'),
    dark: colors('#222220', '#2c2c2a', 'rgba(255, 255, 255, 0.12)', '#fff8e8', '#ffe8a8'),
  },
];

export function noteTheme(id: string | null | undefined): NoteTheme {
  return NOTE_THEMES.find((theme) => theme.id === id) ?? NOTE_THEMES[0]!;
}

function isNoteLabel(label: unknown): label is NoteWindowLabel {
  return typeof label === 'string' && (NOTE_WINDOW_LABELS as readonly string[]).includes(label);
}

function isSnapshot(value: unknown): value is NoteSnapshot {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return Boolean(record.itemId) && Boolean(record.type);
}

export function readNoteSnapshot(label = 'note_1'): NoteSnapshot | undefined {
  const value = readJson(noteSnapshotKey(label));
  return isSnapshot(value) ? value : undefined;
}

export function openNoteLabels(): NoteWindowLabel[] {
  const value = readJson(NOTE_STORAGE_KEYS.openNotes);
  return Array.isArray(value) ? value.filter(isNoteLabel) : [];
}

export function storeOpenNoteLabels(labels: readonly string[]): NoteWindowLabel[] {
  const distinct = [...new Set(labels.filter(isNoteLabel))];
  writeJson(NOTE_STORAGE_KEYS.openNotes, distinct);
  return distinct;
}

export function addOpenNoteLabel(label: string): NoteWindowLabel[] {
  return storeOpenNoteLabels([...openNoteLabels(), label]);
}

export function removeOpenNoteLabel(label: string): NoteWindowLabel[] {
  return storeOpenNoteLabels(openNoteLabels().filter((l) => l !== label));
}

/** Drops a closed note's records; the item's view settings stay while another note shows it. */
export function forgetNote(label: string): NoteSnapshot | undefined {
  const snapshot = readNoteSnapshot(label);
  const remaining = removeOpenNoteLabel(label);
  removeKey(noteSnapshotKey(label));
  if (snapshot?.itemId) {
    const shownElsewhere = remaining.some((other) => readNoteSnapshot(other)?.itemId === snapshot.itemId);
    if (!shownElsewhere) removeKey(noteViewKey(String(snapshot.itemId)));
  }
  return snapshot;
}

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function readNoteView(itemId: string): NoteView {
  const value = readJson(noteViewKey(itemId));
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
  const raw = value as Record<string, unknown>;
  const view: NoteView = {};
  if (finite(raw.zoom)) view.zoom = Math.min(Math.max(raw.zoom, 0.45), 3);
  for (const key of ['width', 'height', 'mediumWidth'] as const) {
    const v = raw[key];
    if (finite(v)) view[key] = Math.max(48, v);
  }
  return view;
}

export function storeNoteView(itemId: string, patch: NoteView): NoteView {
  const merged = { ...readNoteView(itemId), ...patch };
  writeJson(noteViewKey(itemId), merged);
  return merged;
}

export interface CachedFolder {
  id: string;
  name: string;
  [key: string]: unknown;
}

export function readFoldersCache(): CachedFolder[] {
  const value = readJson(NOTE_STORAGE_KEYS.foldersCache);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (f): f is CachedFolder =>
      Boolean(f) && typeof f === 'object' && typeof f.id === 'string' && typeof f.name === 'string',
  );
}

/** The local path behind a plain path, a file URL or an asset URL; empty for anything else. */
function localPathOf(text: string | undefined): string {
  if (!text) return '';
  if (isAssetProtocolUrl(text)) return assetUrlToPath(text);
  if (/^file:/i.test(text)) return localFileUrlPath(text);
  if (/^[a-zA-Z][a-zA-Z\d+.-]+:/.test(text)) return '';
  return normalizeLocalPath(text);
}

function remoteOnly(text: string | undefined): string | undefined {
  if (!text || localPathOf(text) || isBlobUrl(text)) return undefined;
  return text;
}

export function noteSnapshotFromItem(item: NoteSourceItem): NoteSnapshot {
  const now = Date.now();
  const isImage = item.type === 'image';
  const name = item.type === 'text' ? item.remark || item.name || item.content : item.name;
  const snapshot: NoteSnapshot = {
    id: `note_${item.id}`,
    itemId: item.id,
    type: item.type,
    name,
    content: item.content,
    path: isImage
      ? localPathOf(item.path) || localPathOf(item.url) || localPathOf(item.thumbnail) || undefined
      : item.path,
    url: isImage ? remoteOnly(item.url) : item.url,
    thumbnail: isImage ? remoteOnly(item.thumbnail) : item.thumbnail,
    folderId: item.folderId,
    tagIds: item.folderId ? [item.folderId] : [],
    ...readNoteView(item.id),
    createdAt: now,
    updatedAt: now,
  };
  return snapshot;
}

export function noteDisplaySource(snapshot: Pick<NoteSnapshot, 'path' | 'url' | 'thumbnail'>): string {
  return toDisplaySource(snapshot.path || snapshot.url || snapshot.thumbnail || '');
}

export interface NoteSourceDiagnostics {
  noteId: string | undefined;
  assetId: string | undefined;
  originalSource: string;
  storedSource: string;
  storedPath: string;
  storedUrl: string;
  resolvedSource: string;
}

export function noteSourceDiagnostics(
  snapshot: Partial<NoteSnapshot> | null | undefined,
  item?: Partial<NoteSourceItem> | null,
): NoteSourceDiagnostics {
  const first = (...values: Array<string | undefined>) => values.find((v) => Boolean(v)) ?? '';
  return {
    noteId: snapshot?.id,
    assetId: item?.id ?? snapshot?.itemId,
    originalSource: first(item?.sourceUrl, item?.originalUrl, item?.path, snapshot?.path, item?.url, snapshot?.url),
    storedSource: first(snapshot?.path, snapshot?.url, snapshot?.thumbnail),
    storedPath: snapshot?.path ?? '',
    storedUrl: snapshot?.url ?? '',
    resolvedSource: toDisplaySource(
      first(item?.path, snapshot?.path, item?.url, snapshot?.url, item?.thumbnail, snapshot?.thumbnail),
    ),
  };
}

/** A note window's size for an image of that aspect: 360 x 320 worth of area, at most 460 x 420. */
export function noteSizeForAspect(ratio: number): { width: number; height: number } {
  const r = typeof ratio === 'number' && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  let width = Math.sqrt(115200 * r);
  let height = width / r;
  if (width > 460) {
    width = 460;
    height = width / r;
  }
  if (height > 420) {
    height = 420;
    width = height * r;
  }
  return { width: Math.max(48, Math.round(width)), height: Math.max(48, Math.round(height)) };
}

/** Resolves the note image's width / height, or 1 when there is no image to measure. */
export function imageAspectOfNote(snapshot: Partial<NoteSnapshot> | null | undefined): Promise<number> {
  if (!snapshot || snapshot.type !== 'image') return Promise.resolve(1);
  const source = noteDisplaySource(snapshot);
  if (!source) return Promise.resolve(1);
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => {
      const { naturalWidth: w, naturalHeight: h } = image;
      resolve(w > 0 && h > 0 ? w / h : 1);
    };
    image.onerror = () => resolve(1);
    image.src = source;
  });
}

export function noteSizeMode(width: number, height: number): NoteSizeMode {
  if (!Number.isFinite(width) || !Number.isFinite(height)) return 'large';
  return height <= 96 ? 'medium' : 'large';
}

export function noteTagIds(folderId: string | null | undefined, tagIds?: readonly unknown[] | null): string[] {
  const tags = (tagIds ?? []).filter((t): t is string => typeof t === 'string' && t !== '');
  if (tags.length > 0) return tags;
  return folderId ? [folderId] : [];
}
