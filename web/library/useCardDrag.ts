// Pointer drags of library cards: onto a folder row or the home entry, onto the open canvas, or to
// a window edge, where the drag continues out of the window as a file drag.
import { useEffect, useRef } from 'react';

import { mobrelRetract } from '../shell/retract/controls';
import { blocksCardDrag, CARD_DRAG_THRESHOLD_PX, nearWindowEdge } from './adding';
import type { LibraryItem } from './types';

export const CARD_SELECTOR = '[data-library-card]';
export const FOLDER_DROP_SELECTOR = '[data-folder-drop]';
export const CANVAS_VIEWPORT_SELECTOR = '[data-canvas-viewport]';

export interface CardDragOptions {
  itemById(id: string): LibraryItem | undefined;
  /** The set that leaves the window: the selection when the card is among several selected. */
  dragSet(item: LibraryItem): LibraryItem[];
  canvasOpen(): boolean;
  resizing(): boolean;
  dropOnFolder(itemId: string, folderId: string): void;
  dropOnCanvas(item: LibraryItem, clientX: number, clientY: number): void;
  dragOut(items: LibraryItem[]): void;
}

interface Press {
  id: string;
  pointerId: number;
  x: number;
  y: number;
  dragging: boolean;
  card: HTMLElement;
  target: HTMLElement | null;
}

function targetAt(x: number, y: number): HTMLElement | null {
  if (typeof document.elementFromPoint !== 'function') return null;
  return document.elementFromPoint(x, y)?.closest<HTMLElement>(FOLDER_DROP_SELECTOR) ?? null;
}

function overCanvas(x: number, y: number): boolean {
  if (typeof document.elementFromPoint !== 'function') return false;
  return Boolean(document.elementFromPoint(x, y)?.closest(CANVAS_VIEWPORT_SELECTOR));
}

export function useCardDrag(root: HTMLElement | null, options: CardDragOptions): void {
  const live = useRef(options);
  live.current = options;

  useEffect(() => {
    if (!root) return;
    let press: Press | null = null;

    const highlight = (next: HTMLElement | null) => {
      if (!press || press.target === next) return;
      press.target?.removeAttribute('data-drop-target');
      next?.setAttribute('data-drop-target', 'true');
      press.target = next;
    };
    const end = () => {
      if (!press) return;
      press.target?.removeAttribute('data-drop-target');
      press.card.removeAttribute('data-card-dragging');
      if (press.dragging) {
        document.documentElement.style.removeProperty('cursor');
        mobrelRetract.holdForDrag(false);
      }
      press = null;
      window.removeEventListener('pointermove', onMove, true);
      window.removeEventListener('pointerup', onUp, true);
      window.removeEventListener('pointercancel', onCancel, true);
    };

    const onMove = (event: PointerEvent) => {
      if (!press || event.pointerId !== press.pointerId) return;
      if (!press.dragging) {
        if (Math.hypot(event.clientX - press.x, event.clientY - press.y) < CARD_DRAG_THRESHOLD_PX) return;
        press.dragging = true;
        press.card.setAttribute('data-card-dragging', 'true');
        document.documentElement.style.cursor = 'grabbing';
        mobrelRetract.holdForDrag(true);
      }
      event.preventDefault();
      if (nearWindowEdge(event.clientX, event.clientY, window.innerWidth, window.innerHeight)) {
        const item = live.current.itemById(press.id);
        end();
        if (item) live.current.dragOut(live.current.dragSet(item));
        return;
      }
      highlight(targetAt(event.clientX, event.clientY));
    };

    const onUp = (event: PointerEvent) => {
      if (!press || event.pointerId !== press.pointerId) return;
      const { dragging, id } = press;
      if (!dragging) {
        end();
        return;
      }
      const item = live.current.itemById(id);
      const folderTarget = targetAt(event.clientX, event.clientY);
      end();
      if (!item) return;
      if (live.current.canvasOpen() && overCanvas(event.clientX, event.clientY)) {
        live.current.dropOnCanvas(item, event.clientX, event.clientY);
        return;
      }
      const folderId = folderTarget?.dataset.folderDrop;
      if (folderId) live.current.dropOnFolder(id, folderId);
    };
    const onCancel = () => end();

    const onDown = (event: PointerEvent) => {
      if (event.button !== 0 || press || live.current.resizing()) return;
      const target = event.target instanceof Element ? event.target : null;
      const card = target?.closest<HTMLElement>(CARD_SELECTOR);
      if (!card || !root.contains(card)) return;
      if (blocksCardDrag(target, card)) return;
      const id = card.dataset.libraryCard;
      if (!id) return;
      press = { id, pointerId: event.pointerId, x: event.clientX, y: event.clientY, dragging: false, card, target: null };
      window.addEventListener('pointermove', onMove, true);
      window.addEventListener('pointerup', onUp, true);
      window.addEventListener('pointercancel', onCancel, true);
    };
    root.addEventListener('pointerdown', onDown);
    return () => {
      root.removeEventListener('pointerdown', onDown);
      end();
    };
  }, [root]);
}
