// The folder list at start-up: the page's cache, the legacy folder file or the library's folders.
import { normalizeFolders, type FolderRecord } from '../shared/folders';
import { NOTE_STORAGE_KEYS } from '../shared/notes';
import { readText } from '../shared/storage';
import { libraryApi, type LibraryApi } from './libraryApi';
import { libraryLogs } from './strings';

export interface RestoredFolders {
  folders: FolderRecord[];
  /** A non-empty list was taken, or the cache won. */
  touched: boolean;
}

export interface FolderCache {
  valid: boolean;
  time: number;
  folders: FolderRecord[];
  /** Ids of cached entries that could not be used (no name, say). */
  unreadable: Set<string>;
}

function readCache(): FolderCache {
  const invalid: FolderCache = { valid: false, time: 0, folders: [], unreadable: new Set() };
  const text = readText(NOTE_STORAGE_KEYS.foldersCache);
  if (text === null) return invalid;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return invalid;
  }
  const time = Number(readText(NOTE_STORAGE_KEYS.foldersCacheUpdatedAt));
  const folders = normalizeFolders(parsed);
  const usable = new Set(folders.map((f) => f.id));
  const unreadable = new Set<string>();
  if (Array.isArray(parsed)) {
    for (const entry of parsed) {
      const id = entry && typeof entry === 'object' ? (entry as Record<string, unknown>).id : undefined;
      if (typeof id === 'string' && id.trim() !== '' && !usable.has(id.trim())) unreadable.add(id.trim());
    }
  }
  return { valid: Array.isArray(parsed), time: Number.isFinite(time) ? time : 0, folders, unreadable };
}

function updatedAtOf(folder: FolderRecord): number {
  const value = folder.updatedAt;
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/**
 * The cached list merged with the stored one by id: the newer update time wins a folder both
 * hold; a stored folder the cache lacks stays unless it is known to be older than the cache (then
 * the page removed it). Folders other features made meanwhile, and entries the cache could not
 * use, are never lost.
 */
export function mergeFolderLists(cache: FolderCache, stored: readonly FolderRecord[]): FolderRecord[] {
  const storedById = new Map(stored.map((f) => [f.id, f] as const));
  const merged = cache.folders.map((cached) => {
    const other = storedById.get(cached.id);
    return other && updatedAtOf(other) > updatedAtOf(cached) ? other : cached;
  });
  const inCache = new Set(cache.folders.map((f) => f.id));
  for (const folder of stored) {
    if (inCache.has(folder.id)) continue;
    const time = updatedAtOf(folder);
    if (cache.unreadable.has(folder.id) || time === 0 || time > cache.time) merged.push(folder);
  }
  return normalizeFolders(merged);
}

export async function restoreFolders(
  api: Pick<LibraryApi, 'loadLegacyFolders' | 'listFolders'> = libraryApi,
): Promise<RestoredFolders> {
  const cache = readCache();
  let taken: FolderRecord[] = [];
  try {
    const legacy = normalizeFolders(await api.loadLegacyFolders());
    if (legacy.length > 0) taken = legacy;
  } catch (error) {
    console.warn(libraryLogs.legacyFoldersFailed, error);
  }
  if (taken.length === 0) {
    try {
      const stored = normalizeFolders(await api.listFolders());
      if (stored.length > 0) taken = stored;
    } catch (error) {
      console.warn(libraryLogs.backendFoldersFailed, error);
    }
  }
  if (cache.valid && cache.time > 0) return { folders: mergeFolderLists(cache, taken), touched: true };
  if (taken.length === 0 && cache.folders.length > 0) return { folders: cache.folders, touched: true };
  return { folders: taken, touched: taken.length > 0 };
}
