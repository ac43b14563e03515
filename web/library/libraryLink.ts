// How other areas of the main window reach the library view: the view lends its model while it
// is mounted and says when its storage mode is known, and areas lend the view their additions (the
// note button of the cards, text edits passed on, card drops on the board, the pages of the notes
// and calendar tabs).
import { useSyncExternalStore, type ReactNode } from 'react';

import type { LibraryModel } from './LibraryModel';
import type { LibraryItem, LibraryTab } from './types';
import { Signal } from '../shared/store';

export interface LibraryExtensions {
  /** The cards' note button. */
  onCreateFloatingNote?: (item: LibraryItem) => void;
  /** A text card's text changed in the main window. */
  onTextEdited?: (id: string, text: string) => void;
  /** A card's remark changed in the main window. */
  onRemarkEdited?: (id: string, remark: string, lines: string[]) => void;
  /** The library view's undo put items and notes back. */
  onUndoApplied?: () => void;
  /** What a tab without the grid shows. */
  renderTab?: (tab: LibraryTab) => ReactNode;
  /** A card dropped on the open board at a client point. */
  onDropOnCanvas?: (item: LibraryItem, clientX: number, clientY: number) => void;
}

let model: LibraryModel | null = null;
let extensions: LibraryExtensions = {};
const linkChanged = new Signal();

function changed(): void {
  linkChanged.emit();
}

/** The library view lends its model; the returned function takes it back. */
export function provideLibraryModel(given: LibraryModel): () => void {
  model = given;
  changed();
  return () => {
    if (model === given) {
      model = null;
      changed();
    }
  };
}

export function libraryModel(): LibraryModel | null {
  return model;
}

export function provideLibraryExtensions(given: LibraryExtensions): () => void {
  extensions = { ...extensions, ...given };
  changed();
  return () => {
    const next = { ...extensions };
    for (const key of Object.keys(given) as Array<keyof LibraryExtensions>) {
      if (next[key] === given[key]) delete next[key];
    }
    extensions = next;
    changed();
  };
}

export function libraryExtensions(): Readonly<LibraryExtensions> {
  return extensions;
}

let followUp: ((item: LibraryItem) => void) | null = null;

/** The library view lends what it does after an item came in (a video's still, for instance). */
export function provideItemFollowUp(given: (item: LibraryItem) => void): () => void {
  followUp = given;
  return () => {
    if (followUp === given) followUp = null;
  };
}

/** Hands one new item to the library view's follow-up work; nothing while the view is away. */
export function queueItemFollowUp(item: LibraryItem): void {
  followUp?.(item);
}

let storageModeKnown = false;
const storageKnown = new Signal();

/** The library view says its storage mode; any but "initializing" makes it known for good. */
export function announceLibraryStorageMode(mode: string): void {
  if (mode === 'initializing' || storageModeKnown) return;
  storageModeKnown = true;
  storageKnown.emit();
  storageKnown.clear();
}

/** Calls `waiter` once the storage mode is known (at once when it is); gives the cancel. */
export function onLibraryStorageKnown(waiter: () => void): () => void {
  if (storageModeKnown) {
    waiter();
    return () => undefined;
  }
  return storageKnown.subscribe(() => waiter());
}

/** For tests: a page whose storage mode is not known yet. */
export function resetLibraryStorageMode(): void {
  storageModeKnown = false;
  storageKnown.clear();
}

const subscribe = linkChanged.subscribe;

export function useLibraryExtensions(): Readonly<LibraryExtensions> {
  return useSyncExternalStore(subscribe, libraryExtensions, libraryExtensions);
}

export function useLibraryModel(): LibraryModel | null {
  return useSyncExternalStore(subscribe, libraryModel, libraryModel);
}
