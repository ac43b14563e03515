// Stands in for the desktop note page until the windows area builds it.
import type { MobrelMode, MobrelSize } from '../../shared/geometry';

export interface FloatingNoteHostProps {
  getStoredMobrelSize: () => MobrelSize;
  getStoredTriggerMode: () => MobrelMode;
}

export function FloatingNoteHost(_props: FloatingNoteHostProps) {
  return <div data-placeholder-page="note" />;
}
