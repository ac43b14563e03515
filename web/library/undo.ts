// The library view's undo stack: what an operation is about to change, recorded before it runs.
import type { FolderRecord } from '../shared/folders';
import { NOTE_WINDOW_LABELS, noteSnapshotKey, openNoteLabels, storeOpenNoteLabels } from '../shared/notes';
import { readText, removeKey, writeText } from '../shared/storage';
import { sanitizeItem } from './items';
import type { LibraryItem, LibraryTab } from './types';

export const UNDO_LIMIT = 8;

export interface UndoEntry {
  label: string;
  time: number;
  items: LibraryItem[];
  /** Ids of the items the recorded operation adds; undoing it removes exactly these. */
  addedIds: ReadonlySet<string>;
  folders: FolderRecord[];
  activeFolder: string;
  activeTab: LibraryTab;
  openNotes: string[];
  /** Each note window's stored snapshot text (null: none stored). */
  noteSnapshots: Record<string, string | null>;
}

export interface UndoContext {
  items: readonly LibraryItem[];
  folders: readonly FolderRecord[];
  activeFolder: string;
  activeTab: LibraryTab;
}

export interface RecordOptions {
  /** The operation only replaces items: keep the objects instead of deep copies. */
  sameObjects?: boolean;
  addedIds?: Iterable<string>;
}

function deepCopy<T>(value: T): T {
  try {
    return structuredClone(value);
  } catch {
    return JSON.parse(JSON.stringify(value)) as T;
  }
}

export function makeUndoEntry(label: string, context: UndoContext, options: RecordOptions = {}): UndoEntry {
  const noteSnapshots: Record<string, string | null> = {};
  for (const label of NOTE_WINDOW_LABELS) noteSnapshots[label] = readText(noteSnapshotKey(label));
  return {
    label,
    time: Date.now(),
    items: options.sameObjects ? [...context.items] : context.items.map((i) => deepCopy(sanitizeItem(i))),
    addedIds: new Set(options.addedIds ?? []),
    folders: deepCopy([...context.folders]),
    activeFolder: context.activeFolder,
    activeTab: context.activeTab,
    openNotes: openNoteLabels(),
    noteSnapshots,
  };
}

/**
 * The items after undoing `entry`: its items, then the held items it does not know, except those
 * the undone operation itself added. Items other features added meanwhile stay.
 */
export function itemsAfterUndo(entry: UndoEntry, held: readonly LibraryItem[]): LibraryItem[] {
  const known = new Set(entry.items.map((i) => i.id));
  const later = held.filter((i) => !known.has(i.id) && !entry.addedIds.has(i.id));
  return [...entry.items, ...later];
}

/** Puts the desktop notes back as they were; returns the labels of notes to hide. */
export function restoreNotes(entry: UndoEntry): string[] {
  const keep = new Set(entry.openNotes);
  const toHide = openNoteLabels().filter((label) => !keep.has(label));
  for (const [label, text] of Object.entries(entry.noteSnapshots)) {
    if (text === null) removeKey(noteSnapshotKey(label));
    else writeText(noteSnapshotKey(label), text);
  }
  storeOpenNoteLabels(entry.openNotes);
  return toHide;
}

export class UndoStack {
  private entries: UndoEntry[] = [];
  applying = false;

  get size(): number {
    return this.entries.length;
  }

  push(entry: UndoEntry): void {
    if (this.applying) return;
    this.entries.push(entry);
    if (this.entries.length > UNDO_LIMIT) this.entries.splice(0, this.entries.length - UNDO_LIMIT);
  }

  pop(): UndoEntry | undefined {
    return this.entries.pop();
  }

  clear(): void {
    this.entries = [];
  }
}
