// The folder side of the library view: saving the folder list, the folder operations (create,
// rename, delete, move), filing items, and the rail's own state (selection, menus, dialogs).
import './libraryPanels';
import { folderPathLabel, normalizeFolders, type FolderRecord } from '../shared/folders';
import { NOTE_STORAGE_KEYS } from '../shared/notes';
import { errorMessage, invoke, withSnakeKeys } from '../shared/bridge';
import { writeText } from '../shared/storage';
import { showToast } from '../shared/toast';
import { setPanels } from '../shell/panels';
import { createStore, type Store } from '../shared/store';
import {
  groupByDestination,
  insertFolder,
  isInvalidMoveTarget,
  newFolder,
  planFolderDeletion,
  readCollapsedIds,
  ROOT_FOLDER,
  siblingNameClash,
  storeCollapsedIds,
} from './folderRules';
import { LIBRARY_ID } from './items';
import type { LibraryModel } from './LibraryModel';
import { folderLogs, folderTexts, folderUndo } from './folderStrings';
import type { LibraryItem } from './types';

export interface FolderUiState {
  selected: string[];
  anchor: string | null;
  collapsed: string[];
  renaming: { id: string; text: string } | null;
  contextMenu: { x: number; y: number; folderId: string } | null;
  /** The create dialog; `parentId` null for a root folder. */
  createDialog: { parentId: string | null } | null;
  /** The folder-move dialog with its chosen target (ROOT_FOLDER = the root, null = none yet). */
  moveDialog: { target: string | null } | null;
  moving: boolean;
  dragging: string[];
  dropTarget: { id: string; invalid: boolean } | null;
}

export interface FolderCommands {
  saveFolders(folders: readonly FolderRecord[]): Promise<unknown>;
  replaceFolders(folders: readonly FolderRecord[]): Promise<unknown>;
  moveFolders(ids: readonly string[], parentId: string | null): Promise<unknown>;
  moveAssetsFromFolders(sourceIds: readonly string[], destinationId: string | null): Promise<unknown>;
}

export const folderCommands: FolderCommands = {
  saveFolders: (folders) => invoke('save_folders', withSnakeKeys({ folders, allowEmpty: true })),
  replaceFolders: (folders) => invoke('replace_folders', withSnakeKeys({ folders, libraryId: LIBRARY_ID })),
  moveFolders: (ids, parentId) =>
    invoke('move_folders', {
      options: {
        folderIds: ids,
        newParentId: parentId,
        libraryId: LIBRARY_ID,
        folder_ids: ids,
        new_parent_id: parentId,
        library_id: LIBRARY_ID,
      },
    }),
  moveAssetsFromFolders: (sourceIds, destinationId) =>
    invoke('move_assets_from_folders', withSnakeKeys({ sourceFolderIds: sourceIds, destinationFolderId: destinationId })),
};

export interface LibraryFoldersOptions {
  commands?: FolderCommands;
  toast?: (message: string) => void;
  now?: () => number;
  newId?: () => string;
}

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `folder-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}


export class LibraryFolders {
  readonly ui: Store<FolderUiState>;
  private readonly commands: FolderCommands;
  private readonly options: LibraryFoldersOptions;
  private lastFolders: readonly FolderRecord[];
  private saveChain: Promise<void> = Promise.resolve();
  private pendingSave: FolderRecord[] | null = null;
  private readonly unsubscribe: () => void;

  constructor(readonly model: LibraryModel, options: LibraryFoldersOptions = {}) {
    this.options = options;
    this.commands = options.commands ?? folderCommands;
    this.ui = createStore<FolderUiState>({
      selected: [],
      anchor: null,
      collapsed: readCollapsedIds(),
      renaming: null,
      contextMenu: null,
      createDialog: null,
      moveDialog: null,
      moving: false,
      dragging: [],
      dropTarget: null,
    });
    this.lastFolders = model.getState().folders;
    // Every change of the list after it was restored is saved (operations, undo, other features).
    this.unsubscribe = model.subscribe(() => {
      const { folders, foldersLoaded } = model.getState();
      if (folders === this.lastFolders) return;
      this.lastFolders = folders;
      this.pruneSelection(folders);
      if (foldersLoaded) this.saveFolders(folders);
    });
  }

  dispose(): void {
    this.unsubscribe();
  }

  get folders(): FolderRecord[] {
    return this.model.getState().folders;
  }

  private toast(message: string): void {
    (this.options.toast ?? showToast)(message);
  }

  private now(): number {
    return (this.options.now ?? Date.now)();
  }

  setUi(patch: Partial<FolderUiState>): void {
    this.ui.set(patch);
    const s = this.ui.get();
    setPanels({
      folderDialogOpen: s.createDialog !== null,
      moveFoldersDialogOpen: s.moveDialog !== null,
      folderContextMenuOpen: s.contextMenu !== null,
      folderRenameActive: s.renaming !== null,
    });
  }

  private pruneSelection(folders: readonly FolderRecord[]): void {
    const ids = new Set(folders.map((f) => f.id));
    const s = this.ui.get();
    const selected = s.selected.filter((id) => ids.has(id));
    const anchor = s.anchor !== null && ids.has(s.anchor) ? s.anchor : null;
    if (selected.length !== s.selected.length || anchor !== s.anchor) this.setUi({ selected, anchor });
  }

  /** Sets the list in the view; the subscription above saves it. */
  private setFolders(folders: FolderRecord[], view: { activeFolder?: string } = {}): void {
    this.model.setView({ folders, ...view });
  }

  // ---- saving ----

  /**
   * Persists a list: the page's cache at once, then the legacy file and the library, one save
   * after another (a save asked for while one runs sends only the latest list).
   */
  saveFolders(list: readonly FolderRecord[]): Promise<void> {
    if (list.length > 0) this.model.foldersTouched = true;
    else if (!this.model.foldersTouched) return this.saveChain;
    writeText(NOTE_STORAGE_KEYS.foldersCache, JSON.stringify(list));
    writeText(NOTE_STORAGE_KEYS.foldersCacheUpdatedAt, String(this.now()));
    const queued = this.pendingSave !== null;
    this.pendingSave = [...list];
    if (queued) return this.saveChain;
    this.saveChain = this.saveChain.then(async () => {
      const folders = this.pendingSave ?? [];
      this.pendingSave = null;
      await Promise.all([
        this.commands.saveFolders(folders).catch((error: unknown) => console.error(folderLogs.saveFailed, error)),
        this.commands.replaceFolders(folders).catch((error: unknown) => console.error(folderLogs.syncFailed, error)),
      ]);
    });
    return this.saveChain;
  }

  /** Resolves when every save started so far has ended. */
  whenSaved(): Promise<void> {
    return this.saveChain;
  }

  // ---- create and rename ----

  openCreateDialog(parentId: string | null): void {
    this.setUi({ createDialog: { parentId }, contextMenu: null });
  }

  /** Creates a folder under `parentId` (null: the root); false when the name is refused. */
  createFolder(name: string, parentId: string | null): boolean {
    const trimmed = name.trim();
    if (!trimmed) return false;
    const folders = this.folders;
    const parent = parentId ? folders.find((f) => f.id === parentId) : undefined;
    if (parentId && !parent) return false;
    if (siblingNameClash(folders, trimmed, parent?.id)) {
      this.toast(parent ? folderTexts.subfolderNameClash : folderTexts.nameClash);
      return false;
    }
    this.model.recordUndo(parent ? folderUndo.newSubfolder : folderUndo.newFolder);
    const folder = newFolder(trimmed, parent, this.now(), (this.options.newId ?? randomId)());
    this.setFolders(insertFolder(folders, folder));
    if (parent) this.expand(parent.id);
    this.setUi({ createDialog: null });
    this.toast(parent ? folderTexts.subfolderCreated(parent.name) : folderTexts.folderCreated);
    return true;
  }

  startRename(id: string): void {
    const folder = this.folders.find((f) => f.id === id);
    if (!folder) return;
    this.setUi({ renaming: { id, text: folder.name }, contextMenu: null });
  }

  cancelRename(): void {
    this.setUi({ renaming: null });
  }

  /** Ends the editing; renames when the text is new and free among the siblings. */
  renameFolder(id: string, text: string): void {
    this.setUi({ renaming: null });
    const folders = this.folders;
    const folder = folders.find((f) => f.id === id);
    const name = text.trim();
    if (!folder || !name || name === folder.name) return;
    if (siblingNameClash(folders, name, folder.parentId, folder.id)) {
      this.toast(folder.parentId ? folderTexts.subfolderNameClash : folderTexts.nameClash);
      return;
    }
    this.model.recordUndo(folderUndo.rename);
    const now = this.now();
    this.setFolders(folders.map((f) => (f.id === id ? { ...f, name, updatedAt: now } : f)));
    this.toast(folder.parentId ? folderTexts.subfolderRenamed : folderTexts.folderRenamed);
  }

  // ---- collapse and selection ----

  toggleCollapsed(id: string): void {
    const collapsed = this.ui.get().collapsed;
    const next = collapsed.includes(id) ? collapsed.filter((c) => c !== id) : [...collapsed, id];
    storeCollapsedIds(next);
    this.setUi({ collapsed: next });
  }

  expand(id: string): void {
    const collapsed = this.ui.get().collapsed;
    if (!collapsed.includes(id)) return;
    const next = collapsed.filter((c) => c !== id);
    storeCollapsedIds(next);
    this.setUi({ collapsed: next });
  }

  /** A plain click: opens the folder and makes it the only selected one and the anchor. */
  openFolder(id: string): void {
    this.setUi({ selected: id === ROOT_FOLDER ? [] : [id], anchor: id === ROOT_FOLDER ? null : id, contextMenu: null });
    this.model.setView({ activeFolder: id });
  }

  toggleSelected(id: string): void {
    const selected = this.ui.get().selected;
    this.setUi({
      selected: selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id],
      anchor: id,
    });
  }

  selectRun(ids: string[]): void {
    this.setUi({ selected: ids });
  }

  /** The folders a row action works on: the selection when the row is in it, else the row. */
  actionTargets(id: string): string[] {
    const selected = this.ui.get().selected;
    return selected.includes(id) ? [...selected] : [id];
  }

  openContextMenu(folderId: string, x: number, y: number): void {
    const selected = this.ui.get().selected;
    this.setUi({
      contextMenu: { x, y, folderId },
      selected: selected.includes(folderId) ? selected : [folderId],
      anchor: selected.includes(folderId) ? this.ui.get().anchor : folderId,
    });
  }

  closeContextMenu(): void {
    if (this.ui.get().contextMenu) this.setUi({ contextMenu: null });
  }

  // ---- delete ----

  /** Deletes folders with their descendants; their items go to the nearest surviving ancestor. */
  deleteFolders(ids: readonly string[]): void {
    const folders = this.folders;
    const plan = planFolderDeletion(folders, ids);
    if (plan.given.length === 0) return;
    const several = plan.given.length > 1;
    this.model.recordUndo(several ? folderUndo.deleteSeveral : folderUndo.deleteFolder);
    this.removeFolders(plan.removed, plan.destination);
    if (this.model.getState().storageMode === 'sqlite') {
      void this.moveItemsOfRemoved(groupByDestination(plan), folderLogs.batchMoveFailed);
    }
    this.toast(several ? folderTexts.deletedSeveral(plan.given.length) : folderTexts.folderDeleted);
  }

  /** One folder (other features): its items go to its parent. */
  deleteFolder(id: string): void {
    const folders = this.folders;
    const plan = planFolderDeletion(folders, [id]);
    const folder = folders.find((f) => f.id === id);
    if (!folder || plan.given.length === 0) return;
    const parent = folder.parentId;
    this.model.recordUndo(parent ? folderUndo.deleteSubfolder : folderUndo.deleteFolder);
    const hadChildren = plan.removed.size > 1;
    this.removeFolders(plan.removed, plan.destination);
    if (this.model.getState().storageMode === 'sqlite') {
      void this.moveItemsOfRemoved(new Map([[parent ?? '', [...plan.removed]]]), folderLogs.moveDeletedFailed);
    }
    this.toast(
      parent ? folderTexts.subfolderDeleted : hadChildren ? folderTexts.rootTreeDeleted : folderTexts.rootDeleted,
    );
  }

  private removeFolders(removed: ReadonlySet<string>, destination: ReadonlyMap<string, string | undefined>): void {
    const folders = this.folders.filter((f) => !removed.has(f.id));
    this.model.setAssets((held) =>
      held.map((item) => {
        if (typeof item.folderId !== 'string' || !removed.has(item.folderId)) return item;
        return withFolder(item, destination.get(item.folderId));
      }),
    );
    const active = this.model.getState().activeFolder;
    const activeFolder = removed.has(active) ? (destination.get(active) ?? ROOT_FOLDER) : active;
    const collapsed = this.ui.get().collapsed.filter((id) => !removed.has(id));
    storeCollapsedIds(collapsed);
    this.setUi({ collapsed, selected: [], anchor: null, contextMenu: null });
    this.setFolders(folders, { activeFolder });
  }

  private async moveItemsOfRemoved(groups: Map<string, string[]>, failureLog: string): Promise<void> {
    try {
      for (const [destination, sources] of groups) {
        await this.commands.moveAssetsFromFolders(sources, destination === '' ? null : destination);
      }
      this.model.notePersisted();
    } catch (error) {
      console.error(failureLog, error);
    }
  }

  // ---- move ----

  /** Moves folders under `parentId` (null or ROOT_FOLDER: the root). */
  async moveFolders(ids: readonly string[], parentId: string | null): Promise<boolean> {
    const folders = this.folders;
    const known = new Set(folders.map((f) => f.id));
    const moving = [...new Set(ids)].filter((id) => known.has(id));
    if (moving.length === 0) return false;
    const target = parentId && parentId !== ROOT_FOLDER ? parentId : null;
    if (isInvalidMoveTarget(folders, moving, target)) {
      this.toast(folderTexts.invalidMove);
      return false;
    }
    this.setUi({ moving: true });
    try {
      const moved = new Set(moving);
      const now = this.now();
      const next = normalizeFolders(
        folders.map((f) => {
          if (!moved.has(f.id)) return f;
          const { parentId: _old, ...rest } = f;
          return (target ? { ...rest, parentId: target, updatedAt: now } : { ...rest, updatedAt: now }) as FolderRecord;
        }),
      );
      this.setFolders(next);
      const still = new Set(next.map((f) => f.id));
      this.setUi({ selected: moving.filter((id) => still.has(id)) });
      // After the list's own save, so the library ends with the move's sort order.
      await this.saveChain;
      await this.commands.moveFolders(moving, target);
      if (target) this.expand(target);
      this.setUi({ moveDialog: null, contextMenu: null });
      this.toast(target ? folderTexts.movedFolders(moving.length) : folderTexts.movedFoldersToRoot(moving.length));
      return true;
    } catch (error) {
      console.error(folderLogs.moveFailed, error);
      this.toast(folderTexts.moveFailed((error instanceof Error || typeof error === 'string' ? errorMessage(error) : '') || '未知错误'));
      return false;
    } finally {
      this.setUi({ moving: false });
    }
  }

  openMoveDialog(): void {
    this.setUi({ moveDialog: { target: null }, contextMenu: null });
  }

  // ---- filing items ----

  /** Files one item (a card dropped on a folder or the home entry). */
  moveItemToFolder(itemId: string, folderId: string | null, folderLabel?: string): boolean {
    const item = this.model.store.assets.find((i) => i.id === itemId);
    const target = folderId && folderId !== ROOT_FOLDER ? folderId : null;
    if (!item || (item.folderId ?? null) === target) return false;
    this.model.recordUndo(target ? folderUndo.moveToFolder : folderUndo.moveOutOfFolder);
    this.model.updateItem(itemId, (held) => withFolder(held, target ?? undefined));
    this.toast(
      target
        ? folderTexts.filedInto(folderLabel || folderPathLabel(this.folders, target) || '文件夹')
        : folderTexts.movedOutToRoot,
    );
    return true;
  }

  /** Files the given (selected) items; the caller ends the selection. */
  moveSelectedToFolder(itemIds: readonly string[], folderId: string | null, folderLabel?: string): number {
    const ids = new Set(itemIds);
    const target = folderId && folderId !== ROOT_FOLDER ? folderId : null;
    const count = this.model.store.assets.filter((i) => ids.has(i.id)).length;
    this.model.recordUndo(target ? folderUndo.batchMoveToFolder : folderUndo.batchMoveOut);
    this.model.setAssets((held) => held.map((item) => (ids.has(item.id) ? withFolder(item, target ?? undefined) : item)));
    this.toast(
      target
        ? folderTexts.movedItems(count, folderLabel || folderPathLabel(this.folders, target) || '文件夹')
        : folderTexts.movedItemsToRoot(count),
    );
    return count;
  }

  /** The item-move dialog's new-folder action: a folder under the active one, then the items into it. */
  createFolderAndMoveSelected(name: string, itemIds: readonly string[]): boolean {
    const trimmed = name.trim();
    if (!trimmed) return false;
    const folders = this.folders;
    const activeId = this.model.getState().activeFolder;
    const active = activeId !== ROOT_FOLDER ? folders.find((f) => f.id === activeId) : undefined;
    if (siblingNameClash(folders, trimmed, active?.id)) {
      this.toast(active ? folderTexts.subfolderNameClash : folderTexts.nameClash);
      return false;
    }
    this.model.recordUndo(active ? folderUndo.newSubfolderAndMove : folderUndo.newFolderAndMove);
    const folder = newFolder(trimmed, active, this.now(), (this.options.newId ?? randomId)());
    this.setFolders(insertFolder(folders, folder));
    if (active) this.expand(active.id);
    const ids = new Set(itemIds);
    const count = this.model.store.assets.filter((i) => ids.has(i.id)).length;
    this.model.setAssets((held) => held.map((item) => (ids.has(item.id) ? withFolder(item, folder.id) : item)));
    this.toast(active ? folderTexts.createdSubfolderAndMoved(active.name, count) : folderTexts.createdAndMoved(count, folder.name));
    return true;
  }
}

/** The item in `folderId`, or unfiled without one. */
export function withFolder(item: LibraryItem, folderId: string | undefined): LibraryItem {
  if (folderId) return { ...item, folderId };
  const { folderId: _old, ...rest } = item;
  return rest as LibraryItem;
}
