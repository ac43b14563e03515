// The retract operations other areas of the main window call (drag and drop, dialogs, previews),
// and the actions of other areas that the shortcuts start. The main window's behaviour installs
// the rules when it mounts; before that, and in other windows, the calls do nothing.
import { useSyncExternalStore } from 'react';

import type { OverlayHandlers, RetractRules } from './retractRules';
import { Signal } from '../../shared/store';

let active: RetractRules | null = null;
const changed = new Signal();

export function installRetractRules(rules: RetractRules | null): void {
  active = rules;
  changed.emit();
}

export function activeRetractRules(): RetractRules | null {
  return active;
}

export const mobrelRetract = {
  suppressRetract(ms?: number): void {
    active?.suppressRetract(ms);
  },
  holdForDrag(entering: boolean): void {
    active?.holdForDrag(entering);
  },
  scheduleLeaveRetract(ms?: number): void {
    active?.scheduleLeaveRetract(ms);
  },
  lockClose(withToast: boolean): Promise<void> {
    return active ? active.lockClose(withToast) : Promise.resolve();
  },
};

const subscribe = changed.subscribe;

/** Handlers for an overlay that covers the shell: the pointer over it holds the mobrel out. */
export function useOverlayHandlers(): Partial<OverlayHandlers> {
  const rules = useSyncExternalStore(subscribe, activeRetractRules, activeRetractRules);
  return rules ? rules.overlayHandlers() : {};
}

/** Handlers for the bottom dialogs: presses and typing keep the mobrel out. */
export function useBottomDialogHandlers(): Partial<ReturnType<RetractRules['bottomDialogHandlers']>> {
  const rules = useSyncExternalStore(subscribe, activeRetractRules, activeRetractRules);
  return rules ? rules.bottomDialogHandlers() : {};
}

/** Actions of other areas that the global shortcuts start. */
export interface MobrelActions {
  /** The screen-snip start of the main window. */
  startSnip?: () => void;
  /** A new, empty desktop note. */
  createEmptyNote?: () => void;
  /** The open canvas's image node from a local image path (the canvas workbench lends it). */
  createImageNodeFromPath?: (path: string) => void;
  /** Enters or leaves the canvas workbench (the canvas area lends it while mounted). */
  toggleWorkbench?: () => void;
}

const actions: MobrelActions = {};

/** Lends the shortcuts an area's actions; the returned function takes them back. */
export function provideMobrelActions(provided: MobrelActions): () => void {
  Object.assign(actions, provided);
  return () => {
    for (const key of Object.keys(provided) as Array<keyof MobrelActions>) {
      if (actions[key] === provided[key]) delete actions[key];
    }
  };
}

export function mobrelActions(): Readonly<MobrelActions> {
  return actions;
}
