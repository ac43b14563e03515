// The desktop note page's state as one pure reducer: the note snapshot shown, its text, title,
// size form and zoom, and the page's own open panels and drafts. The page's hook (useFloatingNote)
// talks to the host and the storage and feeds the reducer; a new snapshot resets the drafts here.
// The small readers the page starts from (its label, the note's size, the theme) sit here too.
import { startOfDay, type ScheduleGrade, type ScheduleItem } from '../../shared/calendar';
import { noteSizeMode, noteTagIds, readNoteView, type CachedFolder, type NoteSizeMode, type NoteSnapshot } from '../../shared/notes';
import { getCurrentWindow } from '../../shared/shell';
import { readText } from '../../shared/storage';
import { clampZoom, NOTE_MIN_SIZE } from './noteLogic';

export interface AssetSources {
  path?: string;
  url?: string;
  thumbnail?: string;
}

export interface DayPickerState {
  /** Entry id, or null for the composer's day. */
  entryId: string | null;
  year: number;
  month: number;
  left: number;
  top: number;
}

export interface NoteView {
  note: NoteSnapshot | undefined;
  text: string;
  zoom: number;
  form: NoteSizeMode;
  title: string;
  editing: boolean;
  titleEditing: boolean;
  titleDraft: string;
  colorPanel: boolean;
  menu: { left: number; top: number } | null;
  picker: DayPickerState | null;
  entryInput: string;
  entryPriority: ScheduleGrade;
  entryDay: number | null;
  chosenTag: string;
  pinned: boolean;
  folders: CachedFolder[];
  asset: AssetSources | null;
  imageFailed: boolean;
  hover: boolean;
  peek: boolean;
}

export interface NoteSize {
  width: number;
  height: number;
  zoom: number;
}

export type NoteAction =
  | { [K in keyof NoteView]: { type: 'set'; key: K; value: NoteView[K] | ((current: NoteView[K]) => NoteView[K]) } }[keyof NoteView]
  /** Another snapshot (another note in this window): its text, title and size; drafts and panels close. */
  | { type: 'reset'; note: NoteSnapshot | undefined; size: NoteSize }
  /** The same note changed elsewhere: its text, title and pin follow. */
  | { type: 'synced'; note: NoteSnapshot };

export function initialNoteView(note: NoteSnapshot | undefined, size: NoteSize, folders: CachedFolder[]): NoteView {
  return {
    note,
    text: String(note?.content ?? ''),
    zoom: size.zoom,
    form: noteSizeMode(size.width, size.height),
    title: String(note?.name ?? ''),
    editing: false,
    titleEditing: false,
    titleDraft: '',
    colorPanel: false,
    menu: null,
    picker: null,
    entryInput: '',
    entryPriority: 'B',
    entryDay: startOfDay(),
    chosenTag: noteTagIds(note?.folderId, note?.tagIds)[0] ?? '',
    pinned: Boolean(note?.topmost),
    folders,
    asset: null,
    imageFailed: false,
    hover: false,
    peek: false,
  };
}

export function noteReducer(state: NoteView, action: NoteAction): NoteView {
  switch (action.type) {
    case 'set': {
      const current = state[action.key];
      const value = typeof action.value === 'function' ? (action.value as (c: typeof current) => typeof current)(current) : action.value;
      return Object.is(value, current) ? state : { ...state, [action.key]: value };
    }
    case 'reset': {
      const next = action.note;
      return {
        ...state,
        text: String(next?.content ?? ''),
        zoom: action.size.zoom,
        form: noteSizeMode(action.size.width, action.size.height),
        title: String(next?.name ?? ''),
        pinned: Boolean(next?.topmost),
        chosenTag: noteTagIds(next?.folderId, next?.tagIds)[0] ?? '',
        editing: false,
        titleEditing: false,
        colorPanel: false,
        picker: null,
        entryInput: '',
        imageFailed: false,
      };
    }
    case 'synced':
      return {
        ...state,
        text: String(action.note.content ?? ''),
        title: String(action.note.name ?? ''),
        pinned: Boolean(action.note.topmost),
      };
  }
}

/** A message from the main window about the note's item (its text, name or schedule). */
export interface SourceMessage {
  itemId?: string;
  content?: string;
  name?: string;
  scheduleItems?: ScheduleItem[];
  updatedAt?: number;
  targetLabel?: string;
}

export function windowLabelOfPage(): string {
  try {
    return getCurrentWindow().label || 'note_1';
  } catch {
    return 'note_1';
  }
}

/** The note's size and zoom: the snapshot's, else the item's stored view, else the defaults. */
export function initialSize(note: NoteSnapshot | undefined): NoteSize {
  const view = note ? readNoteView(String(note.itemId)) : {};
  const width = typeof note?.width === 'number' ? note.width : view.width;
  const height = typeof note?.height === 'number' ? note.height : view.height;
  return {
    width: Math.max(NOTE_MIN_SIZE, width ?? 360),
    height: Math.max(NOTE_MIN_SIZE, height ?? 360),
    zoom: clampZoom(note?.zoom ?? view.zoom ?? 1),
  };
}

export function isDark(): boolean {
  return readText('theme') === 'dark';
}

/** One setter per field, each a `set` action (a value or an update of the current value). */
export function makeSetters(dispatch: (action: NoteAction) => void) {
  const setter =
    <K extends keyof NoteView>(key: K) =>
    (value: NoteView[K] | ((current: NoteView[K]) => NoteView[K])) =>
      dispatch({ type: 'set', key, value } as NoteAction);
  return {
    setNoteState: setter('note'),
    setText: setter('text'),
    setZoom: setter('zoom'),
    setForm: setter('form'),
    setTitle: setter('title'),
    setEditing: setter('editing'),
    setTitleEditing: setter('titleEditing'),
    setTitleDraft: setter('titleDraft'),
    setColorPanel: setter('colorPanel'),
    setMenu: setter('menu'),
    setPicker: setter('picker'),
    setEntryInput: setter('entryInput'),
    setEntryPriority: setter('entryPriority'),
    setEntryDay: setter('entryDay'),
    setChosenTag: setter('chosenTag'),
    setPinned: setter('pinned'),
    setFolders: setter('folders'),
    setAsset: setter('asset'),
    setImageFailed: setter('imageFailed'),
    setHover: setter('hover'),
    setPeek: setter('peek'),
  };
}
