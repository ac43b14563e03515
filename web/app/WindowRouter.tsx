// Each window shows the page its label names; the label is read once, when the script loads.
import { Suspense } from 'react';

import { getStoredMobrelSize, getStoredTriggerMode } from '../shared/geometry';
import { getCurrentWindow } from '../shared/shell';
import { MobrelWindow } from '../shell/MobrelWindow';
import { EdgeTriggerPage, LazyFloatingNoteHost, SnipOverlayPage } from './pages';
import { mainWindowSlots } from './slots';

export type WindowPage = 'edge' | 'snip' | 'note' | 'main';

export function pageForWindowLabel(label: string): WindowPage {
  if (label === 'edge') return 'edge';
  if (label === 'snip') return 'snip';
  if (label === 'note' || label.startsWith('note_')) return 'note';
  return 'main';
}

/** The calling window's label as the shell reported it at load. */
export const windowLabel: string = getCurrentWindow().label;

export function WindowRouter({ label = windowLabel }: { label?: string }) {
  switch (pageForWindowLabel(label)) {
    case 'edge':
      return <EdgeTriggerPage />;
    case 'snip':
      return <SnipOverlayPage />;
    case 'note':
      return (
        <Suspense fallback={null}>
          <LazyFloatingNoteHost
            getStoredMobrelSize={getStoredMobrelSize}
            getStoredTriggerMode={getStoredTriggerMode}
          />
        </Suspense>
      );
    default:
      return <MobrelWindow slots={mainWindowSlots} />;
  }
}
