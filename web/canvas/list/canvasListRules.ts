// Naming and formatting rules of the canvas list: default names, the element folder's name,
// item copies for the library and the record merges after a switch or a create.
import type { LibraryItem } from '../../library/types';
import { sortCanvases } from '../nodes';
import type { CanvasNodeRecord, CanvasRecord } from '../types';

export const CANVAS_FALLBACK_NAME = '画布';
export const ELEMENT_FOLDER_COLOR = '#f59e0b';
const FOLDER_NAME_LIMIT = 18;

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** "快照 2026-05-03 14:07": local time, 24-hour clock. */
export function snapshotDefaultName(now: Date): string {
  return `快照 ${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

/** "2026/05/03 14:07" for the trash's deletion time. */
export function deletionTimeText(deletedAt: number | null | undefined): string {
  if (!deletedAt || !Number.isFinite(deletedAt)) return '删除时间未知';
  const d = new Date(deletedAt);
  return `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function canvasName(canvas: Pick<CanvasRecord, 'name'> | null | undefined): string {
  return canvas?.name?.trim() || CANVAS_FALLBACK_NAME;
}

/** "画布 元素 05-03 14-07": the canvas name (cut to 18 characters) and the local time. */
export function elementFolderName(name: string, now: Date): string {
  const trimmed = name.trim() || CANVAS_FALLBACK_NAME;
  const chars = [...trimmed];
  const base = chars.length > FOLDER_NAME_LIMIT ? `${chars.slice(0, FOLDER_NAME_LIMIT).join('')}...` : trimmed;
  return `${base} 元素 ${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}-${pad(now.getMinutes())}`;
}

/** Library copies of the nodes' items: ids kept unless empty or taken, all in the new folder. */
export function libraryCopies(
  nodes: readonly CanvasNodeRecord[],
  folderId: string,
  takenIds: ReadonlySet<string>,
  newId: () => string,
  now: number,
): LibraryItem[] {
  const used = new Set(takenIds);
  const out: LibraryItem[] = [];
  for (const node of nodes) {
    if (!node.item) continue;
    const item = JSON.parse(JSON.stringify(node.item)) as LibraryItem;
    let id = typeof item.id === 'string' ? item.id : '';
    if (!id || used.has(id)) id = newId();
    used.add(id);
    out.push({ ...item, id, folderId, createdAt: item.createdAt || now });
  }
  return out;
}

/** The list after `record` became the active canvas (appended when missing), sorted again. */
export function withActive(list: readonly CanvasRecord[], record: CanvasRecord): CanvasRecord[] {
  let found = false;
  const next = list.map((c) => {
    if (c.id === record.id) {
      found = true;
      return { ...c, ...record, isActive: true };
    }
    return c.isActive ? { ...c, isActive: false } : c;
  });
  if (!found) next.push({ ...record, isActive: true });
  return sortCanvases(next);
}

/** A floating menu's window point. */
export interface MenuPlace {
  left: number;
  top: number;
}

export const LIST_MENU_SIZE = { width: 140, height: 176 } as const;

/** Beside a row (right of it, level with its top), kept inside the window. */
export function menuBeside(row: Pick<DOMRect, 'top' | 'right'> | null, windowWidth: number, windowHeight: number): MenuPlace {
  const left = (row?.right ?? 0) + 4;
  const top = row?.top ?? 0;
  return {
    left: Math.max(4, Math.min(left, windowWidth - LIST_MENU_SIZE.width - 4)),
    top: Math.max(4, Math.min(top, windowHeight - LIST_MENU_SIZE.height - 4)),
  };
}
