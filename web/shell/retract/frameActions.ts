// Frame actions that the settings panel, the tray and the shortcuts share.
import { emitTo } from '../../shared/bridge';
import { showToast } from '../../shared/toast';
import type { MobrelFrame } from '../frame/types';
import { EDGE_EVENTS, EDGE_LABEL, retractTexts } from './strings';

export function tellEdge(event: string, payload: unknown): void {
  emitTo(EDGE_LABEL, event, payload).catch(() => undefined);
}

/** Edge strip <-> floating square; the trigger page moves itself. */
export function switchTriggerMode(frame: MobrelFrame): void {
  const next = frame.flags.current.triggerMode === 'edge' ? 'float' : 'edge';
  frame.setTriggerMode(next);
  tellEdge(EDGE_EVENTS.triggerMode, next);
  showToast(next === 'float' ? retractTexts.toFloat : retractTexts.toEdge);
}
