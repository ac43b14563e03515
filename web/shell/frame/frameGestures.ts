// The frame's pointer gestures: resizing from the handles, moving the window by its header (the
// native move in workbench mode, else the page's own), and the right-button move. They read the
// frame's instant flags and latest render and change its state through the frame's operations.
import type { PointerEvent as ReactPointerEvent } from 'react';

import { invokeQuietly } from '../../shared/bridge';
import {
  MAX_MOBREL_HEIGHT,
  MAX_MOBREL_WIDTH,
  MIN_MOBREL_HEIGHT,
  MIN_MOBREL_WIDTH,
  WINDOW_WIDTH_ALLOWANCE,
  clamp,
} from '../../shared/geometry';
import { getCurrentWindow } from '../../shared/shell';
import { frameLogs } from '../strings';
import { resizedSize, startsWindowDrag, type FrameAction, type FrameSize } from './frameState';
import type { ResizeAnchor } from './sizeRequests';
import type { FrameFlags, ResizeEdge } from './types';
import { WindowMover } from './windowMover';

export const RESIZE_END_CLOSE_MS = 180;

export interface FrameGestureDeps {
  flags: { current: FrameFlags };
  live: { current: { size: FrameSize; workbenchActive: boolean } };
  /** Pointer follow-ups still running (stopped when the page goes away). */
  activeDrags: { current: Set<() => void> };
  resizeEndTimer: { current: ReturnType<typeof setTimeout> | undefined };
  set(patch: Extract<FrameAction, { type: 'set' }>['patch']): void;
  dispatch(action: FrameAction): void;
  openNow(): void;
  openMobrel(): void;
  closeMobrel(): void;
  requestWindowSize(width: number, height: number, anchor?: ResizeAnchor): void;
  hardGateHolds(): boolean;
  setWindowMoving(on: boolean): void;
  setPinned(on: boolean): void;
}

export function frameGestures(d: FrameGestureDeps) {
  const { flags, live, activeDrags, resizeEndTimer, set, dispatch, openNow, openMobrel, closeMobrel, requestWindowSize, hardGateHolds, setWindowMoving, setPinned } = d;

  const beginResize = (edge: ResizeEdge, event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    clearTimeout(resizeEndTimer.current);
    const f = flags.current;
    f.resizing = true;
    f.buttonHeld = true;
    set({ resizeActive: true });
    openNow();
    const anchor: ResizeAnchor = edge === 'bottom-right' ? 'left' : 'right';
    const start = { x: event.screenX, y: event.screenY, ...live.current.size };
    let current = { width: start.width, height: start.height };
    const sizeAt = (e: PointerEvent) => resizedSize(edge, start, e.screenX - start.x, e.screenY - start.y);
    const onMove = (e: PointerEvent) => {
      current = sizeAt(e);
      requestWindowSize(current.width + WINDOW_WIDTH_ALLOWANCE, current.height, anchor);
    };
    const detach = () => {
      document.removeEventListener('pointermove', onMove);
      document.removeEventListener('pointerup', onEnd);
      document.removeEventListener('pointercancel', onEnd);
      activeDrags.current.delete(detach);
    };
    const onEnd = () => {
      detach();
      const final = {
        width: clamp(current.width, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH),
        height: clamp(current.height, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT),
      };
      f.lastAnchor = anchor;
      f.resizing = false;
      f.buttonHeld = false;
      set({ resizeActive: false });
      dispatch({ type: 'resized', size: final });
      requestWindowSize(final.width + WINDOW_WIDTH_ALLOWANCE, final.height, anchor);
      void invokeQuietly('set_topmost', { topmost: true });
      if (!f.pointerInside && !hardGateHolds()) {
        resizeEndTimer.current = setTimeout(() => {
          if (!flags.current.pointerInside && !hardGateHolds()) closeMobrel();
        }, RESIZE_END_CLOSE_MS);
      }
    };
    document.addEventListener('pointermove', onMove);
    document.addEventListener('pointerup', onEnd);
    document.addEventListener('pointercancel', onEnd);
    activeDrags.current.add(detach);
  };

  // ---- moving the window ----

  const followPointer = (event: ReactPointerEvent<HTMLElement>, isDown: (e: PointerEvent) => boolean, onDone: () => void) => {
    const mover = new WindowMover();
    let last = { x: event.screenX, y: event.screenY };
    const onMove = (e: PointerEvent) => {
      if (!isDown(e)) return;
      mover.add(e.screenX - last.x, e.screenY - last.y);
      last = { x: e.screenX, y: e.screenY };
    };
    const detach = () => {
      document.removeEventListener('pointermove', onMove);
      document.removeEventListener('pointerup', onEnd);
      document.removeEventListener('pointercancel', onEnd);
      activeDrags.current.delete(detach);
    };
    const onEnd = (e: PointerEvent) => {
      if (e.pointerId !== event.pointerId) return;
      detach();
      void mover.finish();
      onDone();
    };
    document.addEventListener('pointermove', onMove);
    document.addEventListener('pointerup', onEnd);
    document.addEventListener('pointercancel', onEnd);
    activeDrags.current.add(detach);
  };

  const onHeaderPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0 || !startsWindowDrag(event.target)) return;
    const f = flags.current;
    if (live.current.workbenchActive) {
      f.buttonHeld = true;
      setWindowMoving(true);
      getCurrentWindow()
        .startDragging()
        .catch((error: unknown) => console.error(frameLogs.nativeDragFailed, error))
        .finally(() => {
          f.buttonHeld = false;
          setWindowMoving(false);
        });
      return;
    }
    event.preventDefault();
    f.buttonHeld = true;
    setWindowMoving(true);
    setPinned(true);
    void invokeQuietly('toggle_pin', { pinned: true });
    f.pointerInside = true;
    openNow();
    void invokeQuietly('set_topmost', { topmost: true });
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // capture is a nicety; document listeners follow the pointer anyway
    }
    followPointer(
      event,
      (e) => (e.buttons & 1) === 1 || (e.pointerType === 'pen' && e.pressure > 0),
      () => {
        f.buttonHeld = false;
        setWindowMoving(false);
        getCurrentWindow()
          .setResizable(live.current.workbenchActive)
          .catch(() => undefined);
      },
    );
  };

  const beginRightButtonMove = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 2) return;
    event.preventDefault();
    const f = flags.current;
    f.buttonHeld = true;
    setWindowMoving(true);
    openMobrel();
    void invokeQuietly('set_topmost', { topmost: true });
    const suppressMenu = (e: Event) => e.preventDefault();
    window.addEventListener('contextmenu', suppressMenu, true);
    followPointer(
      event,
      (e) => (e.buttons & 2) === 2,
      () => {
        f.buttonHeld = false;
        setWindowMoving(false);
        // The menu event follows the release; keep it suppressed until then.
        setTimeout(() => window.removeEventListener('contextmenu', suppressMenu, true), 0);
      },
    );
  };

  return { beginResize, onHeaderPointerDown, beginRightButtonMove };
}
