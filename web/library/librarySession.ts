// The library view's folder side as the other regions of the main window reach it: the view
// publishes its instance, the sidebar renders from it.
import { useSyncExternalStore } from 'react';

import type { LibraryFolders } from './LibraryFolders';

let current: LibraryFolders | null = null;
const listeners = new Set<() => void>();

export function publishLibraryFolders(folders: LibraryFolders | null): void {
  if (current === folders) return;
  current = folders;
  for (const listener of [...listeners]) listener();
}

export function currentLibraryFolders(): LibraryFolders | null {
  return current;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function usePublishedLibraryFolders(): LibraryFolders | null {
  return useSyncExternalStore(subscribe, currentLibraryFolders, currentLibraryFolders);
}
