// The main window's one canvas model, and the hooks other areas of the page give it: the
// library's undo (run when the board has nothing to undo) and the moment the library's storage
// mode is known (the canvas loads after the library's set-up, which may import a legacy canvas).
import { createContext, useContext } from 'react';

import { CanvasModel } from './CanvasModel';

let pageModel: CanvasModel | null = null;
let libraryUndo: (() => boolean) | null = null;
let storageModeKnown = false;
const storageWaiters: Array<() => void> = [];

export function pageCanvasModel(): CanvasModel {
  if (!pageModel) pageModel = new CanvasModel({ libraryUndo: () => (libraryUndo ? libraryUndo() : false) });
  return pageModel;
}

export const CanvasModelContext = createContext<CanvasModel | null>(null);

export function useCanvasModel(): CanvasModel {
  return useContext(CanvasModelContext) ?? pageCanvasModel();
}

/** The library view registers its undo here; gives the unregister. */
export function registerLibraryUndo(undo: () => boolean): () => void {
  libraryUndo = undo;
  return () => {
    if (libraryUndo === undo) libraryUndo = null;
  };
}

/** The library view says when its storage mode is known. */
export function notifyLibraryStorageMode(mode: string): void {
  if (mode === 'initializing' || storageModeKnown) return;
  storageModeKnown = true;
  for (const waiter of storageWaiters.splice(0)) waiter();
}

/** Resolves once the library's storage mode is known, or after `fallbackMs` without a library. */
export function whenLibraryStorageKnown(fallbackMs = 4000): Promise<void> {
  if (storageModeKnown) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, fallbackMs);
    storageWaiters.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

/** For tests: a fresh page. */
export function resetPageCanvasModel(): void {
  pageModel?.dispose();
  pageModel = null;
  libraryUndo = null;
  storageModeKnown = false;
  storageWaiters.splice(0);
}
