// Each window shows the page its label names; the label is read once, when the script loads.
// Every page is its own module, fetched when the window's router first renders.
import { Suspense } from 'react';

import { getStoredMobrelSize, getStoredTriggerMode } from '../shared/geometry';
import { getCurrentWindow } from '../shared/shell';
import { LazyEdgeTriggerPage, LazyFloatingNoteHost, LazyMainWindowPage, LazySnipOverlayPage } from './pages';

export type WindowPage = 'edge' | 'snip' | 'note' | 'main';

export function pageForWindowLabel(label: string): WindowPage {
  if (label === 'edge') return 'edge';
  if (label === 'snip') return 'snip';
  if (label === 'note' || label.startsWith('note_')) return 'note';
  return 'main';
}

/** The calling window's label as the shell reported it at load. */
export const windowLabel: string = getCurrentWindow().label;

function RoutedPage({ label }: { label: string }) {
  switch (pageForWindowLabel(label)) {
    case 'edge':
      return <LazyEdgeTriggerPage />;
    case 'snip':
      return <LazySnipOverlayPage />;
    case 'note':
      return <LazyFloatingNoteHost getStoredMobrelSize={getStoredMobrelSize} getStoredTriggerMode={getStoredTriggerMode} />;
    default:
      return <LazyMainWindowPage />;
  }
}

export function WindowRouter({ label = windowLabel }: { label?: string }) {
  return (
    <Suspense fallback={null}>
      <RoutedPage label={label} />
    </Suspense>
  );
}
