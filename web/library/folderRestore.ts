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

function readCache(): { valid: boolean; time: number; folders: FolderRecord[] } {
  const text = readText(NOTE_STORAGE_KEYS.foldersCache);
  if (text === null) return { valid: false, time: 0, folders: [] };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { valid: false, time: 0, folders: [] };
  }
  const time = Number(readText(NOTE_STORAGE_KEYS.foldersCacheUpdatedAt));
  return {
    valid: Array.isArray(parsed),
    time: Number.isFinite(time) ? time : 0,
    folders: normalizeFolders(parsed),
  };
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
  if (cache.valid && cache.time > 0) return { folders: cache.folders, touched: true };
  if (taken.length === 0 && cache.folders.length > 0) return { folders: cache.folders, touched: true };
  return { folders: taken, touched: taken.length > 0 };
}
