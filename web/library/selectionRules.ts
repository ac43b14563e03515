// Rules of the select mode, the delete flow and the export, without React.
import { isAssetProtocolUrl, localSourcesOfItem, toDisplaySource } from '../shared/paths';
import type { LibraryItem } from './types';

export interface SelectionState {
  selectMode: boolean;
  /** In the order they were selected. */
  selected: string[];
  anchor: string | null;
}

export const EMPTY_SELECTION: SelectionState = Object.freeze({ selectMode: false, selected: [], anchor: null }) as SelectionState;

/**
 * A click on a card in the select mode: with Shift and both the anchor and the card shown, every
 * card between them is added; otherwise the card is toggled. The card becomes the anchor.
 */
export function selectionAfterClick(
  state: SelectionState,
  shownIds: readonly string[],
  id: string,
  shift: boolean,
): SelectionState {
  const from = state.anchor === null ? -1 : shownIds.indexOf(state.anchor);
  const to = shownIds.indexOf(id);
  if (shift && from >= 0 && to >= 0) {
    const [a, b] = from <= to ? [from, to] : [to, from];
    const selected = [...state.selected];
    for (const each of shownIds.slice(a, b + 1)) if (!selected.includes(each)) selected.push(each);
    return { ...state, selected, anchor: id };
  }
  const selected = state.selected.includes(id) ? state.selected.filter((s) => s !== id) : [...state.selected, id];
  return { ...state, selected, anchor: id };
}

/** The selected items among the held ones, in held order. */
export function selectedHeldItems(held: readonly LibraryItem[], selected: readonly string[]): LibraryItem[] {
  const ids = new Set(selected);
  return held.filter((i) => ids.has(i.id));
}

export interface DeletionPlan {
  /** Items that may go (quick-access items are protected). */
  items: LibraryItem[];
  label: string;
  /** The distinct local files behind the items, exactly as they would be deleted. */
  localFiles: string[];
  imageCount: number;
}

export const DELETE_LABELS = { batch: '批量删除', card: '删除卡片', image: '删除图片' } as const;

/** What deleting `items` would do; undefined when star protection leaves nothing. */
export function planItemDeletion(items: readonly LibraryItem[], label?: string): DeletionPlan | undefined {
  const deletable = items.filter((i) => !i.isQuickAccess);
  if (deletable.length === 0) return undefined;
  const localFiles: string[] = [];
  for (const item of deletable) {
    for (const path of localSourcesOfItem(item)) if (!localFiles.includes(path)) localFiles.push(path);
  }
  return {
    items: deletable,
    label: label ?? (deletable.length > 1 ? DELETE_LABELS.batch : DELETE_LABELS.card),
    localFiles,
    imageCount: deletable.filter((i) => i.type === 'image').length,
  };
}

function pad(value: number, width = 2): string {
  return String(value).padStart(width, '0');
}

/** "YYYYMMDD_HHMMSS" in local time, or the current ms when the date is not valid. */
export function exportTimeStamp(createdAt: number | undefined, now: number = Date.now()): string {
  const date = new Date(typeof createdAt === 'number' ? createdAt : now);
  if (Number.isNaN(date.getTime())) return String(now);
  return (
    `${pad(date.getFullYear(), 4)}${pad(date.getMonth() + 1)}${pad(date.getDate())}_` +
    `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`
  );
}

// Characters no file system takes in a name, control characters included.
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f]/g;

function cleanName(text: string): string {
  return text
    .replace(FORBIDDEN, '_')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/[.\s]+$/, '');
}

/** The extension of a name or address (after its last dot, lower-cased, without query or fragment). */
export function extensionOf(text: string | undefined): string {
  if (!text) return '';
  const bare = text.split(/[?#]/)[0] ?? '';
  const last = bare.split(/[\\/]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  if (dot <= 0 || dot === last.length - 1) return '';
  const ext = last.slice(dot + 1).toLowerCase();
  return /^[a-z0-9]{1,10}$/.test(ext) ? ext : '';
}

const MAX_NAME = 120;
/** Linux and most file systems take at most 255 bytes in one name. */
export const MAX_NAME_BYTES = 255;

const utf8 = new TextEncoder();

/** `stem` + `suffix` + "." + `ext`, the stem cut (whole characters) so the name fits in 255 bytes. */
function fittedName(stem: string, suffix: string, ext: string): string {
  const tail = `${suffix}.${ext}`;
  const room = MAX_NAME_BYTES - utf8.encode(tail).length;
  if (utf8.encode(stem).length <= room) return `${stem}${tail}`;
  let used = 0;
  let cut = '';
  for (const char of stem) {
    const size = utf8.encode(char).length;
    if (used + size > room) break;
    used += size;
    cut += char;
  }
  // A cut can leave what the cleaning took off the end.
  return `${cut.replace(/[.\s]+$/, '') || cut}${tail}`;
}

/** The file name an exported item gets; records it in `used` (compared ignoring case). */
export function exportFileName(item: LibraryItem, index: number, used: Set<string>, now: number = Date.now()): string {
  const given = item.name || item.content;
  const raw = given ? given : `${item.type || 'item'}_${exportTimeStamp(item.createdAt, now)}_${index + 1}`;
  let base = cleanName(raw);
  if (base === '') base = `Glimra卡片_${index + 1}`;
  base = [...base].slice(0, MAX_NAME).join('');
  let ext = extensionOf(base);
  let stem = base;
  if (ext) {
    stem = base.slice(0, base.length - ext.length - 1);
  } else {
    const sourceExt = extensionOf(item.path) || extensionOf(item.url);
    if (item.type === 'text') ext = 'txt';
    else if (item.type === 'image') ext = sourceExt || 'png';
    else if (item.type === 'video') ext = sourceExt || 'mp4';
    else ext = sourceExt || 'dat';
  }
  let name = fittedName(stem, '', ext);
  for (let n = 2; used.has(name.toLowerCase()); n++) name = fittedName(stem, `_${n}`, ext);
  used.add(name.toLowerCase());
  return name;
}

/** The chosen folder without trailing separators, and the separator its paths use. */
export function exportFolder(chosen: string): { folder: string; separator: string } {
  const separator = chosen.includes('\\') ? '\\' : '/';
  let folder = chosen;
  while (folder.length > 1 && (folder.endsWith('/') || folder.endsWith('\\'))) folder = folder.slice(0, -1);
  return { folder, separator };
}

export const CHAT_CONTEXT_LIMIT = 20;

export interface ChatReference {
  id: string;
  nodeId: string;
  name: string;
  mediaType: 'image' | 'video';
  source: string;
  path?: string;
  thumbnail: string;
}

export interface ChatContextEntry {
  id: string;
  name: string;
  type: string;
  thumbnail?: string;
  prompt: string;
  referenceCount: number;
  references: ChatReference[];
}

const isLocalPath = (text: string | undefined): text is string =>
  Boolean(text) && !/^(?:https?|data|blob):/i.test(text!) && !isAssetProtocolUrl(text!);

/** The selected held items as the chat panel takes them as context (at most 20, held order). */
export function chatContextEntries(
  held: readonly LibraryItem[],
  selected: readonly string[],
  display: (path: string) => string = (path) => toDisplaySource(path),
): ChatContextEntry[] {
  return selectedHeldItems(held, selected)
    .slice(0, CHAT_CONTEXT_LIMIT)
    .map((item) => {
      const name = item.name || item.content || 'Mobrel素材';
      const media = item.type === 'image' || item.type === 'video';
      const source = media ? item.url || item.thumbnail || (item.path ? display(item.path) : '') : '';
      const references: ChatReference[] = [];
      if (media && source) {
        const reference: ChatReference = {
          id: `mobrel-${item.id}`,
          nodeId: item.id,
          name,
          mediaType: item.type as 'image' | 'video',
          source,
          thumbnail: item.thumbnail || source,
        };
        if (isLocalPath(item.path)) reference.path = item.path;
        references.push(reference);
      }
      const entry: ChatContextEntry = {
        id: item.id,
        name,
        type: item.type,
        prompt: item.remark || item.content || '',
        referenceCount: references.length,
        references,
      };
      const thumbnail = item.thumbnail || (item.type === 'image' ? source : '');
      if (thumbnail) entry.thumbnail = thumbnail;
      return entry;
    });
}
