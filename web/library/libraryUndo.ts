// The library's undo: entries recorded before an operation runs, and the text-edit rule that
// records one entry per edited item. The model lends what an entry records and what undoing
// puts back; the stack and its rules live here.
import { invoke } from '../shared/bridge';
import type { FolderRecord } from '../shared/folders';
import { libraryTexts } from './strings';
import type { LibraryItem, LibraryTab } from './types';
import { itemsAfterUndo, makeUndoEntry, restoreNotes, UndoStack, type RecordOptions, type UndoEntry } from './undo';

export const TEXT_EDIT_GRACE_MS = 900;

/** What the undo reads and writes of the library. */
export interface LibraryUndoHost {
  items(): LibraryItem[];
  setItems(items: LibraryItem[]): void;
  /** Removes items that are only in storage (an add larger than the page's window). */
  deleteStored?: (ids: string[]) => void;
  view(): { folders: FolderRecord[]; activeFolder: string; activeTab: LibraryTab };
  restoreView(view: { folders: FolderRecord[]; activeFolder: string; activeTab: LibraryTab }): void;
  toast(message: string): void;
  /** Called after undo put folders back; the folder feature saves them. */
  onFoldersRestored?: (folders: FolderRecord[]) => void;
  /** Called by undo to close what the page has open (selection, dialogs). */
  onUndoApplied?: () => void;
}

export class LibraryUndo {
  readonly stack = new UndoStack();
  private readonly textEditMarkers = new Map<string, ReturnType<typeof setTimeout> | 'editing'>();
  private readonly pendingTextUndo = new Map<string, UndoEntry>();

  constructor(private readonly host: LibraryUndoHost) {}

  record(label: string, options: RecordOptions = {}): void {
    if (this.stack.applying) return;
    this.stack.push(this.entry(label, options));
  }

  private entry(label: string, options: RecordOptions = {}): UndoEntry {
    return makeUndoEntry(label, { items: this.host.items(), ...this.host.view() }, options);
  }

  /** A text edit records one entry per item until its editing ends (and a short grace after). */
  textEditStart(id: string, label: string): void {
    const marker = this.textEditMarkers.get(id);
    if (marker !== undefined && marker !== 'editing') clearTimeout(marker);
    // The entry holds the text as it was at the start, but joins the stack only with the first
    // change: a cancelled edit leaves no step that undoes nothing.
    if (marker === undefined && !this.stack.applying) this.pendingTextUndo.set(id, this.entry(label));
    this.textEditMarkers.set(id, 'editing');
  }

  textEditEnd(id: string): void {
    if (!this.textEditMarkers.has(id)) return;
    const timer = setTimeout(() => {
      this.textEditMarkers.delete(id);
      this.pendingTextUndo.delete(id);
    }, TEXT_EDIT_GRACE_MS);
    this.textEditMarkers.set(id, timer);
  }

  /** Records `label` unless the item is being edited (its entry is then kept, once). */
  recordTextEdit(id: string, label: string): void {
    if (!this.textEditMarkers.has(id)) {
      this.record(label);
      return;
    }
    const pending = this.pendingTextUndo.get(id);
    if (pending && !this.stack.applying) {
      this.pendingTextUndo.delete(id);
      this.stack.push(pending);
    }
  }

  /** The view moved to another query: the entries no longer apply. */
  reset(): void {
    this.stack.clear();
    this.clearTextEdits();
  }

  clearTextEdits(): void {
    for (const marker of this.textEditMarkers.values()) if (marker !== 'editing') clearTimeout(marker);
    this.textEditMarkers.clear();
    this.pendingTextUndo.clear();
  }

  undo(): boolean {
    const entry = this.stack.pop();
    if (!entry) {
      this.host.toast(libraryTexts.nothingToUndo);
      return false;
    }
    this.stack.applying = true;
    try {
      for (const label of restoreNotes(entry)) {
        void invoke('hide_note_window', { label }).catch(() => undefined);
      }
      // An add larger than the window left items only in storage: they go too.
      const held = new Set(this.host.items().map((item) => item.id));
      const unheld = [...entry.addedIds].filter((id) => !held.has(id));
      this.host.setItems(itemsAfterUndo(entry, this.host.items()));
      if (unheld.length > 0) this.host.deleteStored?.(unheld);
      this.host.restoreView({ folders: entry.folders, activeFolder: entry.activeFolder, activeTab: entry.activeTab });
      this.host.onFoldersRestored?.(entry.folders);
      this.host.onUndoApplied?.();
    } finally {
      this.stack.applying = false;
    }
    this.host.toast(libraryTexts.undone(entry.label));
    return true;
  }
}
