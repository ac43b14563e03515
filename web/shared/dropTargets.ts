// Where a file dragged from the desktop lands: the chat composer takes such drops as attachments,
// and the library leaves those to it.

export const CHAT_DROP_TARGET = '[data-chat-composer]';

/** Whether a native file drag at `position` (physical pixels) is over an element matching `selector`. */
export function dropLandsOn(position: { x: number; y: number } | undefined, selector: string): boolean {
  if (!position || typeof document.elementFromPoint !== 'function') return false;
  const scale = window.devicePixelRatio || 1;
  return !!document.elementFromPoint(position.x / scale, position.y / scale)?.closest(selector);
}
