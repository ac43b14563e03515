// Moving and resizing a note window by its header, body or corner: the pointer's moves go to the
// host once per frame, and nothing else runs while the pointer is held.
import type { PointerEvent as ReactPointerEvent } from 'react';

import { invoke } from '../../shared/bridge';
import { noteLogs } from '../strings';
import { NOTE_MIN_SIZE, STRIP_HEIGHT } from './noteLogic';

export function beginNoteMove(event: ReactPointerEvent<HTMLElement>, fromHeader: boolean, dragging: { current: boolean }): void {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (!fromHeader && target.closest('input, textarea, button, select, [data-note-text], [data-no-drag]')) return;
  if (fromHeader && target.closest('input, textarea, button, select, [data-no-drag]')) return;
  let lastX = event.screenX;
  let lastY = event.screenY;
  let dx = 0;
  let dy = 0;
  let frame: number | undefined;
  dragging.current = true;
  const flush = () => {
    frame = undefined;
    if (dx === 0 && dy === 0) return;
    const args = { dx, dy };
    dx = 0;
    dy = 0;
    invoke('move_current_window_by', args).catch((error: unknown) => console.warn(noteLogs.moveFailed, error));
  };
  const move = (e: PointerEvent) => {
    if ((e.buttons & 1) === 0) {
      up();
      return;
    }
    dx += e.screenX - lastX;
    dy += e.screenY - lastY;
    lastX = e.screenX;
    lastY = e.screenY;
    if (frame === undefined) frame = requestAnimationFrame(flush);
  };
  const up = () => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', up, true);
    window.removeEventListener('pointercancel', up, true);
    if (frame !== undefined) cancelAnimationFrame(frame);
    flush();
    dragging.current = false;
  };
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', up, true);
  window.addEventListener('pointercancel', up, true);
}

export function beginNoteResize(
  event: ReactPointerEvent<HTMLElement>,
  strip: boolean,
  sizeRef: { current: { width: number; height: number } },
  dragging: { current: boolean },
  done: (last: { width: number; height: number }) => void,
): void {
  if (event.button !== 0) return;
  event.preventDefault();
  event.stopPropagation();
  const startW = strip ? Math.max(NOTE_MIN_SIZE, sizeRef.current.width) : Math.max(220, sizeRef.current.width);
  const startH = strip ? STRIP_HEIGHT : Math.max(160, sizeRef.current.height);
  const x0 = event.screenX;
  const y0 = event.screenY;
  let pending: { width: number; height: number } | null = null;
  let last = { width: startW, height: startH };
  let frame: number | undefined;
  dragging.current = true;
  const flush = () => {
    frame = undefined;
    if (!pending) return;
    const args = pending;
    pending = null;
    invoke('resize_current_window', args).catch((error: unknown) => console.warn(noteLogs.resizeFailed, error));
  };
  const move = (e: PointerEvent) => {
    const width = Math.max(NOTE_MIN_SIZE, Math.round(startW + e.screenX - x0));
    const height = strip ? STRIP_HEIGHT : Math.max(NOTE_MIN_SIZE, Math.round(startH + e.screenY - y0));
    last = { width, height };
    pending = last;
    if (frame === undefined) frame = requestAnimationFrame(flush);
  };
  const up = () => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', up, true);
    window.removeEventListener('pointercancel', up, true);
    if (frame !== undefined) cancelAnimationFrame(frame);
    flush();
    dragging.current = false;
    done(last);
  };
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', up, true);
  window.addEventListener('pointercancel', up, true);
}
