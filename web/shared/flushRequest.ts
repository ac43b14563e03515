// Before the application restarts (after an update), every window writes what it still holds
// (canvas, desktop notes): a restart replaces the process without the pages' own pagehide.
import { emit, listen } from './shell';

export const FLUSH_BEFORE_RESTART_EVENT = 'app-before-restart';

/** Runs `flush` when a restart is about to happen, in this window or any other. */
export function onFlushBeforeRestart(flush: () => void): () => void {
  let unlisten: (() => void) | undefined;
  let gone = false;
  void listen(FLUSH_BEFORE_RESTART_EVENT, () => flush()).then(
    (fn) => {
      if (gone) fn();
      else unlisten = fn;
    },
    () => undefined,
  );
  return () => {
    gone = true;
    unlisten?.();
  };
}

/** Asks every window to write what it holds. */
export async function requestFlushBeforeRestart(): Promise<void> {
  try {
    await emit(FLUSH_BEFORE_RESTART_EVENT);
  } catch {
    // a window that cannot be told still writes on its own timers
  }
}
