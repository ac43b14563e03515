// Rules of the folder rail without React: ordering, name clashes, removal and move plans, counts,
// stored sizes and the rail's pointer thresholds.
import { DEFAULT_FOLDER_COLOR, flattenFolderTree, isSameOrDescendant, type FolderRecord } from '../shared/folders';
import { readText, writeText } from '../shared/storage';
import type { FolderAssetCount } from './types';

/** The home entry: the root view with the unfiled items. Never a folder of the list. */
export const ROOT_FOLDER = 'all';
export const FOLDER_DRAG_TYPE = 'application/x-quillory-folder-ids';
export const FOLDER_DRAG_THRESHOLD = 6;
export const HOME_LONG_PRESS_MS = 620;

export const FOLDER_KEYS = {
  layout: 'mobrel_sidebar_layout',
  width: 'mobrel_folder_sidebar_width',
  railHeight: 'mobrel_folder_rail_height',
  collapsed: 'mobrel_collapsed_folder_ids',
} as const;

export const SIDEBAR_WIDTH = { min: 250, max: 320, initial: 260 } as const;
export const RAIL_HEIGHT = { min: 220, initial: 386 } as const;

const sameName = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();
const parentOf = (folder: Pick<FolderRecord, 'parentId'>) => folder.parentId ?? undefined;

/**
 * Inserts a new folder before the first one with the same parent, or right after its parent when
 * the parent has no children yet: new folders come first among their siblings.
 */
export function insertFolder(folders: readonly FolderRecord[], folder: FolderRecord): FolderRecord[] {
  const parent = parentOf(folder);
  const next = [...folders];
  const sibling = next.findIndex((f) => parentOf(f) === parent);
  if (sibling >= 0) {
    next.splice(sibling, 0, folder);
    return next;
  }
  const parentIndex = parent === undefined ? -1 : next.findIndex((f) => f.id === parent);
  next.splice(parentIndex + 1, 0, folder);
  return next;
}

/** Whether a sibling under `parentId` already has `name` (ignoring case); `exceptId` is left out. */
export function siblingNameClash(
  folders: readonly FolderRecord[],
  name: string,
  parentId: string | undefined,
  exceptId?: string,
): boolean {
  return folders.some((f) => f.id !== exceptId && parentOf(f) === parentId && sameName(f.name, name));
}

export function newFolder(name: string, parent: FolderRecord | undefined, now: number, id: string): FolderRecord {
  const folder: FolderRecord = {
    id,
    name: name.trim(),
    color: parent?.color || DEFAULT_FOLDER_COLOR,
    createdAt: now,
    updatedAt: now,
  };
  if (parent) folder.parentId = parent.id;
  return folder;
}

export interface DeletionPlan {
  /** The given ids that exist. */
  given: string[];
  removed: Set<string>;
  /** Removed folder -> nearest ancestor that stays (undefined: the root). */
  destination: Map<string, string | undefined>;
}

export function planFolderDeletion(folders: readonly FolderRecord[], ids: readonly string[]): DeletionPlan {
  const byId = new Map(folders.map((f) => [f.id, f] as const));
  const given = [...new Set(ids)].filter((id) => byId.has(id));
  const removed = new Set<string>();
  const children = new Map<string, string[]>();
  for (const f of folders) {
    const p = parentOf(f);
    if (p !== undefined) children.set(p, [...(children.get(p) ?? []), f.id]);
  }
  const stack = [...given];
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (removed.has(id)) continue;
    removed.add(id);
    stack.push(...(children.get(id) ?? []));
  }
  const destination = new Map<string, string | undefined>();
  for (const id of removed) {
    const seen = new Set<string>([id]);
    let current = parentOf(byId.get(id)!);
    while (current !== undefined && removed.has(current) && !seen.has(current)) {
      seen.add(current);
      current = parentOf(byId.get(current)!);
    }
    destination.set(id, current !== undefined && !removed.has(current) && byId.has(current) ? current : undefined);
  }
  return { given, removed, destination };
}

/** Folder ids grouped by where their items go ('' = the root), in first-seen order. */
export function groupByDestination(plan: DeletionPlan): Map<string, string[]> {
  const groups = new Map<string, string[]>();
  for (const [id, dest] of plan.destination) {
    const key = dest ?? '';
    groups.set(key, [...(groups.get(key) ?? []), id]);
  }
  return groups;
}

/** A move target that is one of the moved folders or lies below one. */
export function isInvalidMoveTarget(
  folders: readonly FolderRecord[],
  movedIds: readonly string[],
  target: string | null | undefined,
): boolean {
  if (!target || target === ROOT_FOLDER) return false;
  return movedIds.some((id) => isSameOrDescendant(folders, target, id));
}

/** Shown counts: each folder sums itself and its descendants; `unfiled` is the home entry's. */
export function shownFolderCounts(
  folders: readonly FolderRecord[],
  counts: readonly FolderAssetCount[],
): { byFolder: Map<string, number>; unfiled: number } {
  const own = new Map<string, number>();
  let unfiled = 0;
  for (const entry of counts) {
    if (entry.folderId === null) unfiled += entry.count;
    else own.set(entry.folderId, (own.get(entry.folderId) ?? 0) + entry.count);
  }
  const byFolder = new Map<string, number>();
  // Add each folder's own count to itself and every ancestor (a cycle stops the walk).
  const parents = new Map(folders.map((f) => [f.id, parentOf(f)] as const));
  for (const f of folders) byFolder.set(f.id, 0);
  for (const f of folders) {
    const value = own.get(f.id) ?? 0;
    if (value === 0) continue;
    const seen = new Set<string>();
    let current: string | undefined = f.id;
    while (current !== undefined && !seen.has(current) && byFolder.has(current)) {
      seen.add(current);
      byFolder.set(current, byFolder.get(current)! + value);
      current = parents.get(current);
    }
  }
  return { byFolder, unfiled };
}

/** The rows between the anchor and `id` (inclusive, in row order); just `id` when either is not listed. */
export function visibleRun(rowIds: readonly string[], anchor: string | null, id: string): string[] {
  const a = anchor === null ? -1 : rowIds.indexOf(anchor);
  const b = rowIds.indexOf(id);
  if (a < 0 || b < 0) return [id];
  const [from, to] = a <= b ? [a, b] : [b, a];
  return rowIds.slice(from, to + 1);
}

export function passedDragThreshold(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= FOLDER_DRAG_THRESHOLD;
}

/** The context menu near the pointer, kept inside the window. */
export function contextMenuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return {
    x: Math.max(12, Math.min(x, width - 188)),
    y: Math.max(12, Math.min(y, height - 190)),
  };
}

export function sidebarWidthMax(mobrelWidth: number): number {
  return Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, mobrelWidth - 220));
}

export function clampSidebarWidth(width: number, mobrelWidth?: number): number {
  const max = mobrelWidth === undefined ? SIDEBAR_WIDTH.max : sidebarWidthMax(mobrelWidth);
  return Math.round(Math.max(SIDEBAR_WIDTH.min, Math.min(max, width)));
}

export function railHeightMax(windowHeight: number): number {
  return Math.max(260, Math.min(620, windowHeight - 260));
}

export function clampRailHeight(height: number, windowHeight: number): number {
  return Math.round(Math.max(RAIL_HEIGHT.min, Math.min(railHeightMax(windowHeight), height)));
}

function storedNumber(key: string): number | undefined {
  const text = readText(key);
  if (text === null || text.trim() === '') return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

export function readSidebarWidth(): number {
  return clampSidebarWidth(storedNumber(FOLDER_KEYS.width) ?? SIDEBAR_WIDTH.initial);
}

export function readRailHeight(): number {
  return storedNumber(FOLDER_KEYS.railHeight) ?? RAIL_HEIGHT.initial;
}

export function readCollapsedIds(): string[] {
  try {
    const value: unknown = JSON.parse(readText(FOLDER_KEYS.collapsed) ?? '[]');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

export function storeCollapsedIds(ids: readonly string[]): void {
  writeText(FOLDER_KEYS.collapsed, JSON.stringify(ids));
}

/** The ids of a folder drag of the browser's own drag and drop; empty when it is not one. */
export function folderIdsFromDrag(data: Pick<DataTransfer, 'getData'> | null | undefined): string[] {
  if (!data) return [];
  try {
    const value: unknown = JSON.parse(data.getData(FOLDER_DRAG_TYPE) || '[]');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : [];
  } catch {
    return [];
  }
}

export interface MoveTarget {
  folder: FolderRecord;
  depth: number;
}

/** Every folder of the whole tree (nothing collapsed), for the move dialogs. */
export function moveTargets(folders: readonly FolderRecord[]): MoveTarget[] {
  return flattenFolderTree(folders);
}

const QUICK_KIND_BY_EXTENSION: Record<string, string> = {
  zip: '压缩包',
  rar: '压缩包',
  '7z': '压缩包',
  tar: '压缩包',
  gz: '压缩包',
  mp3: '音频',
  wav: '音频',
  aac: '音频',
  flac: '音频',
  m4a: '音频',
};
const OFFICE = new Set(['ppt', 'pptx', 'doc', 'docx', 'xls', 'xlsx', 'pdf']);
const CODE = new Set(['js', 'ts', 'tsx', 'jsx', 'rs', 'py', 'html', 'css', 'json', 'md']);

export interface QuickAccessLike {
  type?: string;
  name?: string;
  content?: string;
  path?: string;
  isUrl?: boolean;
  isDirectory?: boolean;
}

/** The kind word of a quick-access entry's title. */
export function quickAccessKind(item: QuickAccessLike): string {
  if (item.isDirectory) return '文件夹';
  if (item.type === 'image') return '图片';
  if (item.type === 'video') return '视频';
  if (item.type === 'text') return item.isUrl ? '网址' : '文本';
  const source = item.name || item.path || item.content || '';
  const match = /\.([A-Za-z0-9]+)$/.exec(source.trim());
  const ext = match ? match[1]!.toLowerCase() : '';
  if (OFFICE.has(ext)) return ext.toUpperCase();
  if (QUICK_KIND_BY_EXTENSION[ext]) return QUICK_KIND_BY_EXTENSION[ext]!;
  if (CODE.has(ext)) return '代码';
  return '文件';
}
