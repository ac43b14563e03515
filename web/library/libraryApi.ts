// The library commands as the view sends them: batches, and keys given twice where the commands
// expect it.
import { invoke, withSnakeKeys } from '../shared/bridge';
import { DELETE_BATCH, itemsFromReply, LIBRARY_ID, UPDATE_BATCH, UPSERT_BATCH } from './items';
import type { AssetListOptions, FolderAssetCount, LibraryItem } from './types';

function slices<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

function count(reply: unknown): number {
  return typeof reply === 'number' && Number.isFinite(reply) ? reply : 0;
}

export interface AssetPatch {
  metadata?: LibraryItem;
  clear_glimra_analysis_failure?: boolean;
}

/** A changed item and the keys it no longer has. */
export interface MetadataUpdate {
  item: LibraryItem;
  cleared: readonly string[];
}

export const ANALYSIS_FAILURE_KEY = 'glimraAnalysisFailure';

export function metadataPatch(item: LibraryItem, cleared: readonly string[] = []): AssetPatch {
  const metadata: Record<string, unknown> = { ...item };
  let clearFailure = false;
  for (const key of cleared) {
    if (key in item && item[key] !== undefined) continue;
    if (key === ANALYSIS_FAILURE_KEY) clearFailure = true;
    else metadata[key] = null;
  }
  const patch: AssetPatch = { metadata: metadata as LibraryItem };
  if (clearFailure) patch.clear_glimra_analysis_failure = true;
  return patch;
}

export const libraryApi = {
  async ensureSqliteLibrary(): Promise<unknown> {
    return invoke('ensure_sqlite_asset_library');
  },
  /** The migration status the native side keeps after the request: its `mode` decides. */
  async rollbackToJsonMode(): Promise<unknown> {
    return invoke('rollback_to_json_mode');
  },
  async loadItems(): Promise<LibraryItem[]> {
    return itemsFromReply(await invoke('load_items'));
  },
  /** Saves the whole list; gives the path a damaged file was kept under, when the save kept one. */
  async saveItems(items: readonly LibraryItem[]): Promise<string | null> {
    const reply = await invoke('save_items', { items });
    const kept = reply && typeof reply === 'object' ? (reply as { keptDamagedFile?: unknown }).keptDamagedFile : undefined;
    return typeof kept === 'string' ? kept : null;
  },
  async listAssets(options: AssetListOptions): Promise<LibraryItem[]> {
    return itemsFromReply(await invoke('list_assets', { options }));
  },
  async countAssets(options: AssetListOptions): Promise<number> {
    return count(await invoke('get_asset_count', { options }));
  },
  async getAssetById(id: string): Promise<LibraryItem | null> {
    const reply = await invoke('get_asset_by_id', { id });
    return itemsFromReply(reply ? [reply] : [])[0] ?? null;
  },
  async getAssetsByIds(ids: readonly string[]): Promise<LibraryItem[]> {
    return itemsFromReply(await invoke('get_assets_by_ids', { ids }));
  },
  /** Writes whole items in slices of 100; the sum of the replies. */
  async upsertAssets(items: readonly LibraryItem[]): Promise<number> {
    let written = 0;
    for (const part of slices(items, UPSERT_BATCH)) written += count(await invoke('upsert_assets', { assets: part }));
    return written;
  },
  async updateAsset(id: string, patch: AssetPatch): Promise<void> {
    await invoke('update_asset', { id, patch });
  },
  /**
   * Each item as its own update of its metadata, in slices of 100. The library merges the
   * metadata key by key, so keys an item lost are sent as null (the analysis failure through its
   * own flag, because its absence is what the analysis queries test).
   */
  async updateAssetsMetadata(items: readonly MetadataUpdate[]): Promise<LibraryItem[]> {
    const updated: LibraryItem[] = [];
    for (const part of slices(items, UPDATE_BATCH)) {
      const updates = part.map(({ item, cleared }) => ({ ids: [item.id], patch: metadataPatch(item, cleared) }));
      updated.push(...itemsFromReply(await invoke('update_assets_batch', { updates })));
    }
    return updated;
  },
  /** Files items into folders (an empty folder id makes them unfiled), in slices of 100. */
  async moveAssets(moves: ReadonlyArray<{ ids: readonly string[]; folderId: string }>): Promise<void> {
    for (const { ids, folderId } of moves) {
      for (const part of slices(ids, UPDATE_BATCH)) await invoke('update_assets_batch', { updates: [{ ids: part, patch: { folder_id: folderId } }] });
    }
  },
  async deleteAssets(ids: readonly string[]): Promise<number> {
    let deleted = 0;
    for (const part of slices(ids, DELETE_BATCH)) deleted += count(await invoke('delete_assets_batch', { ids: part }));
    return deleted;
  },
  async folderAssetCounts(): Promise<FolderAssetCount[]> {
    const reply = await invoke('get_folder_asset_counts', withSnakeKeys({ libraryId: LIBRARY_ID }));
    if (!Array.isArray(reply)) return [];
    return reply
      .filter((e): e is Record<string, unknown> => Boolean(e) && typeof e === 'object')
      .map((e) => ({
        folderId: typeof e.folderId === 'string' ? e.folderId : null,
        count: count(e.count),
      }));
  },
  async loadLegacyFolders(): Promise<unknown> {
    return invoke('load_folders');
  },
  async listFolders(): Promise<unknown> {
    return invoke('list_folders', withSnakeKeys({ libraryId: LIBRARY_ID }));
  },
};

export type LibraryApi = typeof libraryApi;
