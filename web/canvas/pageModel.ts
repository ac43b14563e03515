// The main window's one canvas model, and what it takes from the library view through the library
// link: the library's undo (run when the board has nothing to undo) and the moment the library's
// storage mode is known (the canvas loads after the library's set-up, which may import a legacy canvas).
import { createContext, useContext } from 'react';

import { libraryModel, onLibraryStorageKnown, resetLibraryStorageMode } from '../library/libraryLink';
import { CanvasModel } from './CanvasModel';

let pageModel: CanvasModel | null = null;

export function pageCanvasModel(): CanvasModel {
  if (!pageModel) pageModel = new CanvasModel({ libraryUndo: () => libraryModel()?.undo() ?? false });
  return pageModel;
}

export const CanvasModelContext = createContext<CanvasModel | null>(null);

export function useCanvasModel(): CanvasModel {
  return useContext(CanvasModelContext) ?? pageCanvasModel();
}

/** Resolves once the library's storage mode is known, or after `fallbackMs` without a library. */
export function whenLibraryStorageKnown(fallbackMs = 4000): Promise<void> {
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let known = false;
    const cancel = onLibraryStorageKnown(() => {
      known = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve();
    });
    if (known) return;
    timer = setTimeout(() => {
      cancel();
      resolve();
    }, fallbackMs);
  });
}

/** For tests: a fresh page. */
export function resetPageCanvasModel(): void {
  pageModel?.dispose();
  pageModel = null;
  resetLibraryStorageMode();
}
