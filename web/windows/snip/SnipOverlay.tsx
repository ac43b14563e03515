// The snip window's page: dims the display, lets the user drag out a rectangle and hands it to
// the native capture, or cancels.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { flushSync } from 'react-dom';

import { emitTo, errorMessage, invoke, useShellEvent } from '../../shared/bridge';
import { getStoredMobrelSize, getStoredTriggerMode } from '../../shared/geometry';
import { getCurrentWindow } from '../../shared/shell';
import { readText } from '../../shared/storage';
import { acquireStorageLock, sanitizeLockKey } from '../storageLock';
import { SNIP_EVENTS, SNIP_KEYS, snipTexts } from './strings';
import './snip.css';

export const MIN_SELECTION = 10;
export const SELECTION_LOCK_MS = 5000;

export interface Selection {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function selectionBetween(ax: number, ay: number, bx: number, by: number): Selection {
  return { x: Math.min(ax, bx), y: Math.min(ay, by), w: Math.abs(bx - ax), h: Math.abs(by - ay) };
}

function restoreMobrel(): boolean {
  return readText(SNIP_KEYS.restoreMobrel) === 'true';
}

async function recover(): Promise<void> {
  const size = getStoredMobrelSize();
  try {
    await invoke('recover_after_snip', { restoreMobrel: restoreMobrel(), width: size.width, height: size.height, mode: getStoredTriggerMode() });
    return;
  } catch {
    // the overlay is put away by the plainer commands
  }
  try {
    await invoke('hide_snip_window');
  } catch {
    await getCurrentWindow().hide().catch(() => undefined);
  }
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

export function SnipOverlay() {
  const [selection, setSelection] = useState<Selection | null>(null);
  const [capturing, setCapturing] = useState(false);
  const live = useRef({ dragging: false, busy: false, start: { x: 0, y: 0 }, selection: null as Selection | null });

  const select = (next: Selection | null) => {
    live.current.selection = next;
    setSelection(next);
  };

  const cancel = () => {
    const l = live.current;
    if (l.busy) return;
    l.dragging = false;
    setCapturing(false);
    select(null);
    emitTo('main', SNIP_EVENTS.cancelled, {}).catch(() => undefined);
    void recover();
  };

  const onMouseDown = (event: ReactMouseEvent) => {
    const l = live.current;
    if (event.button !== 0 || l.busy) return;
    l.dragging = true;
    l.start = { x: event.clientX, y: event.clientY };
    setCapturing(false);
    select({ x: event.clientX, y: event.clientY, w: 0, h: 0 });
  };

  const onMouseMove = (event: ReactMouseEvent) => {
    const l = live.current;
    if (!l.dragging || l.busy) return;
    select(selectionBetween(l.start.x, l.start.y, event.clientX, event.clientY));
  };

  const onMouseUp = async (event: ReactMouseEvent) => {
    const l = live.current;
    if (!l.dragging || l.busy) return;
    l.dragging = false;
    const sel = l.selection;
    if (!sel || sel.w < MIN_SELECTION || sel.h < MIN_SELECTION) {
      cancel();
      return;
    }
    const key = `${SNIP_KEYS.captureLock}_selection_${sanitizeLockKey(
      [sel.x, sel.y, sel.w, sel.h, window.innerWidth, window.innerHeight].map((v) => Math.round(v)).join('_'),
    )}`;
    if (!acquireStorageLock(key, SELECTION_LOCK_MS)) return;
    const noteX = event.screenX - (event.clientX - sel.x);
    const noteY = event.screenY - (event.clientY - sel.y);
    l.busy = true;
    flushSync(() => {
      setCapturing(true);
      select(null);
    });
    try {
      await nextFrame();
      const size = getStoredMobrelSize();
      await invoke('complete_snip_selection', {
        x: sel.x,
        y: sel.y,
        width: sel.w,
        height: sel.h,
        noteX,
        noteY,
        viewportWidth: window.innerWidth,
        viewportHeight: window.innerHeight,
        restoreMobrel: restoreMobrel(),
        mobrelWidth: size.width,
        mobrelHeight: size.height,
        mode: getStoredTriggerMode(),
      });
    } catch (error) {
      emitTo('main', SNIP_EVENTS.failed, { message: errorMessage(error) }).catch(() => undefined);
      await recover();
    } finally {
      l.busy = false;
      setCapturing(false);
      select(null);
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      cancel();
    };
    const onMenu = (event: MouseEvent) => {
      event.preventDefault();
      cancel();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('contextmenu', onMenu);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('contextmenu', onMenu);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- cancel reads only refs and stable setters
  }, []);

  useShellEvent(SNIP_EVENTS.reset, () => {
    const l = live.current;
    l.busy = false;
    l.dragging = false;
    setCapturing(false);
    select(null);
  });

  const dim = 'q-snip-dim';
  return (
    <div
      className="q-snip"
      data-snip-overlay=""
      data-capturing={capturing ? 'true' : 'false'}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={(e) => void onMouseUp(e)}
    >
      {!capturing && !selection && (
        <>
          <div className={dim} style={{ inset: 0 }} />
          <div className="q-snip-hint">{snipTexts.hint}</div>
        </>
      )}
      {!capturing && selection && (
        <>
          <div className={dim} style={{ left: 0, top: 0, right: 0, height: selection.y }} />
          <div className={dim} style={{ left: 0, top: selection.y + selection.h, right: 0, bottom: 0 }} />
          <div className={dim} style={{ left: 0, top: selection.y, width: selection.x, height: selection.h }} />
          <div className={dim} style={{ left: selection.x + selection.w, top: selection.y, right: 0, height: selection.h }} />
          <div
            className="q-snip-rect"
            data-snip-selection=""
            style={{ left: selection.x, top: selection.y, width: selection.w, height: selection.h }}
          >
            <span className="q-snip-size">
              {Math.max(0, Math.round(selection.w))} x {Math.max(0, Math.round(selection.h))}
            </span>
          </div>
        </>
      )}
    </div>
  );
}
