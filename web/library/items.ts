// Library items: sanitising, search text, the query of a view and whether an item matches it.
import { folderAndDescendants, type FolderRecord } from '../shared/folders';
import { profileSearchWords } from './glimraProfile';
import type { AssetQuery, LibraryItem, LibraryTab } from './types';

export const LIBRARY_ID = 'default';
export const PAGE_SIZE = 200;
export const UPSERT_BATCH = 100;
export const UPDATE_BATCH = 100;
export const DELETE_BATCH = 500;
export const WINDOW_CAP = 2000;
export const MAX_EMBEDDED_THUMBNAIL = 96 * 1024;

const BASE64_IMAGE_URL = /^data:image\/[^;,]*;base64,/i;

/** Drops what must not enter the page's memory or storage; an unchanged item stays the same object. */
export function sanitizeItem<T extends LibraryItem>(item: T): T {
  if (!item || typeof item !== 'object') return item;
  const dropAlchemy = 'alchemy' in item;
  const dropSource = typeof item.sourceUrl === 'string' && BASE64_IMAGE_URL.test(item.sourceUrl);
  const dropOriginal = typeof item.originalUrl === 'string' && BASE64_IMAGE_URL.test(item.originalUrl);
  const dropThumb =
    typeof item.thumbnail === 'string' &&
    item.thumbnail.length > MAX_EMBEDDED_THUMBNAIL &&
    BASE64_IMAGE_URL.test(item.thumbnail);
  if (!dropAlchemy && !dropSource && !dropOriginal && !dropThumb) return item;
  const next: Record<string, unknown> = { ...item };
  if (dropAlchemy) delete next.alchemy;
  if (dropSource) delete next.sourceUrl;
  if (dropOriginal) delete next.originalUrl;
  if (dropThumb) delete next.thumbnail;
  return next as T;
}

export function sanitizeItems<T extends LibraryItem>(items: readonly T[]): T[] {
  return items.map(sanitizeItem);
}

/** Replies of list commands: the objects that carry an id, sanitised. */
export function itemsFromReply(reply: unknown): LibraryItem[] {
  if (!Array.isArray(reply)) return [];
  const items: LibraryItem[] = [];
  for (const entry of reply) {
    if (entry && typeof entry === 'object' && typeof (entry as LibraryItem).id === 'string') {
      items.push(sanitizeItem(entry as LibraryItem));
    }
  }
  return items;
}

function notEmbedded(text: unknown): string | undefined {
  if (typeof text !== 'string' || /^(?:data|blob):/i.test(text)) return undefined;
  return text;
}

export function remarkLines(item: Pick<LibraryItem, 'remark' | 'remarks'>): string[] {
  if (Array.isArray(item.remarks) && item.remarks.length > 0) {
    return item.remarks.filter((l): l is string => typeof l === 'string').map((l) => l.trim()).filter(Boolean);
  }
  if (typeof item.remark !== 'string') return [];
  return item.remark.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
}

/** The lower-cased words the search looks through. */
export function itemSearchText(item: LibraryItem): string {
  const words: unknown[] = [item.name, item.content];
  if (item.type !== 'image') {
    words.push(item.remark);
    if (Array.isArray(item.remarks)) words.push(...item.remarks);
  }
  words.push(notEmbedded(item.path), notEmbedded(item.url));
  words.push(...profileSearchWords(item.glimraProfile));
  return words
    .filter((w): w is string => typeof w === 'string')
    .map((w) => w.trim())
    .filter(Boolean)
    .join(' ')
    .toLowerCase();
}

const searchTextCache = new WeakMap<LibraryItem, string>();

/** The search text, computed once per item object. */
export function cachedSearchText(item: LibraryItem): string {
  let text = searchTextCache.get(item);
  if (text === undefined) {
    text = itemSearchText(item);
    searchTextCache.set(item, text);
  }
  return text;
}

const databaseTextCache = new WeakMap<LibraryItem, string>();

// SQLite's LIKE folds ASCII letters only.
function foldAscii(text: string): string {
  return text.replace(/[A-Z]+/g, (m) => m.toLowerCase());
}

/**
 * The text the database's keyword search reads of an item as it stores it: the file name, the
 * remark, the source address and the whole record. Used for items the page changed or added
 * before the query saw them.
 */
export function databaseSearchText(item: LibraryItem): string {
  let text = databaseTextCache.get(item);
  if (text === undefined) {
    const str = (v: unknown) => (typeof v === 'string' ? v : '');
    const name = str(item.name) || str(item.content);
    const source = str(item.sourceUrl) || str(item.originalUrl);
    text = foldAscii([name, str(item.remark), source, JSON.stringify(item)].join('\n'));
    databaseTextCache.set(item, text);
  }
  return text;
}

export function matchesDatabaseKeyword(item: LibraryItem, keyword: string): boolean {
  return databaseSearchText(item).includes(foldAscii(keyword.trim()));
}

export interface ViewFilter {
  activeFolder: string;
  activeTab: LibraryTab;
  searchText: string;
  searchActive: boolean;
  folders: readonly FolderRecord[];
}

function typeFilter(tab: LibraryTab): string | undefined {
  return tab === 'all' || tab === 'notes' || tab === 'calendar' ? undefined : tab;
}

/** The SQLite query of a view (no paging). */
export function buildAssetQuery(view: ViewFilter): AssetQuery {
  const query: AssetQuery = {};
  const keyword = view.searchActive ? view.searchText.trim() : '';
  if (keyword) query.keyword = keyword;
  else if (view.activeFolder === 'all') query.folder_id = 'all';
  else query.folder_ids = [...folderAndDescendants(view.folders, view.activeFolder)].sort();
  const fileType = typeFilter(view.activeTab);
  if (fileType) query.file_type = fileType;
  query.sort = 'created_at_desc';
  return query;
}

export function queryKey(query: AssetQuery): string {
  return JSON.stringify(query);
}

/**
 * Whether a held item belongs to the rows of `query` (paging offsets and counts). A row the query
 * returned belongs to it whatever the page would make of its text.
 */
export function itemMatchesQuery(
  item: LibraryItem,
  query: AssetQuery,
  isQueryRow: (item: LibraryItem) => boolean = () => false,
): boolean {
  if (query.file_type && item.type !== query.file_type) return false;
  if (query.keyword) return isQueryRow(item) || matchesDatabaseKeyword(item, query.keyword);
  const folder = typeof item.folderId === 'string' && item.folderId !== '' ? item.folderId : undefined;
  if (query.folder_ids && query.folder_ids.length > 0) return folder !== undefined && query.folder_ids.includes(folder);
  if (query.folder_id === 'all') return folder === undefined;
  if (query.folder_id) return folder === query.folder_id;
  return true;
}

/**
 * What the grid shows of the held items. With `isQueryRow` (the database's library) a keyword
 * keeps every row the query returned, in its order, and tests the page's own changes as the
 * database would; without it (the JSON library) the page searches its own text.
 */
export function filterShownItems(
  items: readonly LibraryItem[],
  view: ViewFilter,
  searchTextOf: (item: LibraryItem) => string = cachedSearchText,
  isQueryRow?: (item: LibraryItem) => boolean,
): LibraryItem[] {
  if (view.activeTab === 'notes' || view.activeTab === 'calendar') return [];
  const search = view.searchText.trim().toLowerCase();
  let shown: readonly LibraryItem[] = items;
  if (search && isQueryRow) {
    const keyword = view.searchText.trim();
    shown = shown.filter((item) => isQueryRow(item) || matchesDatabaseKeyword(item, keyword));
  } else if (search) {
    shown = shown.filter((item) => searchTextOf(item).includes(search));
  } else if (view.activeFolder === 'all') {
    shown = shown.filter((item) => !item.folderId);
  } else {
    const inTree = folderAndDescendants(view.folders, view.activeFolder);
    shown = shown.filter((item) => typeof item.folderId === 'string' && inTree.has(item.folderId));
  }
  const type = typeFilter(view.activeTab);
  if (type) shown = shown.filter((item) => item.type === type);
  return shown === items ? [...items] : (shown as LibraryItem[]);
}

export const AI_IMAGES_FOLDER_ID = 'ai_generated_images';
const AI_IMAGES_FOLDER_NAME = 'AI生图';

/** The folder "ai_generated_images", every root folder named "AI生图", and all their descendants. */
export function aiGeneratedFolderTree(folders: readonly FolderRecord[]): Set<string> {
  const roots = folders.filter((f) => f.id === AI_IMAGES_FOLDER_ID || (!f.parentId && f.name === AI_IMAGES_FOLDER_NAME));
  const tree = new Set<string>([AI_IMAGES_FOLDER_ID]);
  for (const root of roots) for (const id of folderAndDescendants(folders, root.id)) tree.add(id);
  return tree;
}

const AI_NAME = /^(?:ai\s*生图|ai generated)(?:[\s\-·:：]|$)/i;

/** Generated images whose prompt was stored as their remark by older versions. */
export function isGeneratedImageWithPrompt(item: LibraryItem, aiTree: ReadonlySet<string>): boolean {
  if (item.type !== 'image' || remarkLines(item).length === 0) return false;
  if (item.folderId && aiTree.has(item.folderId)) return true;
  const id = item.id;
  if (id.startsWith('canvas_ai_output_')) return true;
  if (id.startsWith('canvas_realesrgan_') && id.indexOf('_output_', 'canvas_realesrgan_'.length) >= 0) return true;
  const name = item.name || item.content || '';
  return AI_NAME.test(name);
}

export function isHttpUrl(text: unknown): text is string {
  return typeof text === 'string' && /^https?:\/\//i.test(text.trim());
}

export function isDataImageUrl(text: unknown): text is string {
  return typeof text === 'string' && /^data:image\//i.test(text);
}
