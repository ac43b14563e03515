// The library view's folder side as the other regions of the main window reach it: the view
// publishes its instance, the sidebar renders from it.
import { useSyncExternalStore } from 'react';

import type { LibraryFolders } from './LibraryFolders';
import { Signal } from '../shared/store';

let current: LibraryFolders | null = null;
const changed = new Signal();

export function publishLibraryFolders(folders: LibraryFolders | null): void {
  if (current === folders) return;
  current = folders;
  changed.emit();
}

export function currentLibraryFolders(): LibraryFolders | null {
  return current;
}

const subscribe = changed.subscribe;

export function usePublishedLibraryFolders(): LibraryFolders | null {
  return useSyncExternalStore(subscribe, currentLibraryFolders, currentLibraryFolders);
}
