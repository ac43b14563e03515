// The schedule calendar's model: entries gathered from the open schedule notes, the month grid,
// the tag filter, the daily notification, and the writes back into the notes.
import { invoke } from '../../shared/bridge';
import {
  addDays,
  compareSchedules,
  dayKey,
  normalizePriority,
  scheduleSummary,
  scheduleText,
  startOfDay,
  type ScheduleGrade,
  type ScheduleItem,
} from '../../shared/calendar';
import { folderAndDescendants, type FolderRecord } from '../../shared/folders';
import { noteSnapshotKey, noteTagIds, openNoteLabels, readNoteSnapshot, storeOpenNoteLabels, type NoteSnapshot } from '../../shared/notes';
import { readText, writeJson, writeText } from '../../shared/storage';
import { createStore } from '../../shared/store';
import { showToast } from '../../shared/toast';
import type { LibraryItem } from '../../library/types';
import { readScheduleItems, newScheduleEntry } from '../note/noteLogic';
import { FLOATING_NOTE_UPDATED, MAX_NOTES, type NotesLibrary, type NotesManager } from '../notes/notesManager';
import { calendarLogs, calendarTexts, libraryItemTexts, notesUndoLabels } from '../strings';
import { emitTo } from '../../shared/bridge';

export const NOTIFICATIONS_KEY = 'mobrel_calendar_notifications_enabled';
export const SENT_KEY_PREFIX = 'mobrel_calendar_notification_sent_';
export const NOTIFY_INTERVAL_MS = 60_000;
export const NOTIFY_HOURS = [10, 15] as const;

export interface CalendarEntry {
  id: string;
  noteLabel: string;
  note: NoteSnapshot;
  item: LibraryItem | undefined;
  schedule: ScheduleItem;
  title: string;
  sourceTitle: string;
  dayKey: string;
  tagIds: string[];
  isUnscheduled: boolean;
}

/** Tag filter: "all", "none" (untagged entries) or a folder id with the folders below it. */
export type TagFilter = string;

export interface CalendarMonth {
  year: number;
  month: number;
}

/** The calendar tab's selected day and shown month (null: today's), and its tag filter. */
export const calendarViewStore = createStore<{ selected: number | null; month: CalendarMonth | null; filter: TagFilter }>({
  selected: null,
  month: null,
  filter: 'all',
});
export const FILTER_ALL = 'all';
export const FILTER_NONE = 'none';

export function isScheduleNote(note: NoteSnapshot | undefined): note is NoteSnapshot {
  return Boolean(note) && note!.type === 'text' && note!.noteMode === 'schedule' && Array.isArray(note!.scheduleItems);
}

export function sourceTitleOf(note: NoteSnapshot, item: LibraryItem | undefined): string {
  return String(note.name || item?.remark || item?.name || item?.content || libraryItemTexts.scheduleNote);
}

export function calendarEntries(
  notes: ReadonlyArray<{ label: string; snapshot: NoteSnapshot }>,
  findItem: (id: string) => LibraryItem | undefined,
): CalendarEntry[] {
  const entries: CalendarEntry[] = [];
  for (const { label, snapshot } of notes) {
    if (!isScheduleNote(snapshot)) continue;
    const item = findItem(String(snapshot.itemId));
    for (const schedule of readScheduleItems(snapshot)) {
      const key = typeof schedule.startAt === 'number' && Number.isFinite(schedule.startAt) ? dayKey(schedule.startAt) : '';
      entries.push({
        id: `${label}:${schedule.id}`,
        noteLabel: label,
        note: snapshot,
        item,
        schedule,
        title: schedule.text,
        sourceTitle: sourceTitleOf(snapshot, item),
        dayKey: key,
        tagIds: schedule.tagIds.length > 0 ? schedule.tagIds : noteTagIds(snapshot.folderId, snapshot.tagIds),
        isUnscheduled: key === '',
      });
    }
  }
  return entries.sort((a, b) => compareSchedules(a.schedule, b.schedule));
}

export function entryMatchesFilter(entry: CalendarEntry, filter: TagFilter, folders: readonly FolderRecord[]): boolean {
  if (filter === FILTER_ALL) return true;
  if (filter === FILTER_NONE) return entry.tagIds.length === 0;
  const tree = folderAndDescendants(folders, filter);
  return entry.tagIds.some((id) => tree.has(id));
}

/** The 42 days of a month view whose weeks start on Sunday. */
export function sundayMonthGrid(year: number, monthIndex: number): number[] {
  const first = new Date(year, monthIndex, 1).getTime();
  const start = addDays(first, -new Date(first).getDay());
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

/** A cell's number: the day, or month "/" day on the first day of a neighbouring month. */
export function cellNumber(day: number, displayedMonth: number): string {
  const d = new Date(day);
  if (d.getMonth() !== displayedMonth && d.getDate() === 1) return `${d.getMonth() + 1}/${d.getDate()}`;
  return String(d.getDate());
}

/** The latest of 10:00 and 15:00 that has begun today, or null before 10:00. */
export function notificationSlot(now: number): number | null {
  const hour = new Date(now).getHours();
  let slot: number | null = null;
  for (const h of NOTIFY_HOURS) if (hour >= h) slot = h;
  return slot;
}

export function notificationsEnabled(): boolean {
  return readText(NOTIFICATIONS_KEY) === 'true';
}

// The calendar's tag filter as the daily notification applies it, also while the tab is closed.
let currentFilter: TagFilter = 'all';

export function setNotificationFilter(filter: TagFilter): void {
  currentFilter = filter;
}

export function notificationFilter(): TagFilter {
  return currentFilter;
}

/** Sends the day's summary once per slot; resolves true when one went out. */
export async function runDailyNotification(
  entries: readonly CalendarEntry[],
  filter: TagFilter,
  folders: readonly FolderRecord[],
  now: number = Date.now(),
): Promise<boolean> {
  const slot = notificationSlot(now);
  if (slot === null) return false;
  const today = dayKey(now);
  const due = entries.filter((e) => e.dayKey === today && !e.schedule.done && entryMatchesFilter(e, filter, folders));
  if (due.length === 0) return false;
  const sentKey = `${SENT_KEY_PREFIX}${today}_${slot}`;
  if (readText(sentKey) === 'sent') return false;
  try {
    await invoke('show_system_notification', { title: calendarTexts.notifyTitle(due.length), body: scheduleSummary(due) });
    writeText(sentKey, 'sent');
    return true;
  } catch (error) {
    console.warn(calendarLogs.notifyFailed, error);
    return false;
  }
}

// ---- writes back into the notes ----

export interface ScheduleContext {
  manager: NotesManager;
  library: NotesLibrary | null;
  now?: () => number;
}

function nowOf(ctx: ScheduleContext): number {
  return ctx.now ? ctx.now() : Date.now();
}

export function saveScheduleNote(ctx: ScheduleContext, label: string, given: NoteSnapshot): NoteSnapshot {
  const now = nowOf(ctx);
  const snapshot: NoteSnapshot = { ...given, updatedAt: now };
  if (snapshot.noteMode === 'schedule') snapshot.content = scheduleText(readScheduleItems(snapshot));
  writeJson(noteSnapshotKey(label), snapshot);
  const itemId = String(snapshot.itemId);
  const content = String(snapshot.content ?? '');
  const library = ctx.library;
  const item = library?.findItem(itemId);
  if (library && item?.type === 'text') {
    library.updateItem(itemId, (held) => {
      const next: LibraryItem = { ...held, content, name: String(snapshot.name || held.name || libraryItemTexts.scheduleNote), isUrl: false };
      for (const key of ['url', 'path', 'sourceUrl', 'pageUrl', 'originalUrl'] as const) delete next[key];
      return next;
    });
  } else if (library && !item && itemId.startsWith('calendar_schedule_')) {
    const name = snapshot.name ? String(snapshot.name) : '';
    const created: LibraryItem = {
      id: itemId,
      type: 'text',
      content,
      name: name || libraryItemTexts.scheduleNote,
      remark: name || libraryItemTexts.scheduleNote,
      createdAt: typeof snapshot.createdAt === 'number' ? snapshot.createdAt : now,
    };
    if (name) created.remarks = [name];
    if (snapshot.folderId) created.folderId = String(snapshot.folderId);
    library.putFirst(created);
  }
  emitTo(label, FLOATING_NOTE_UPDATED, { ...snapshot, targetLabel: label }).catch(() => undefined);
  ctx.manager.refresh();
  return snapshot;
}

export function updateScheduleEntry(ctx: ScheduleContext, label: string, entryId: string, patch: Partial<ScheduleItem>): void {
  const note = readNoteSnapshot(label);
  if (!note) return;
  ctx.library?.recordUndo(notesUndoLabels.editSchedule);
  const now = nowOf(ctx);
  const items = readScheduleItems(note).map((e) => (e.id === entryId ? { ...e, ...patch, updatedAt: now } : e));
  saveScheduleNote(ctx, label, { ...note, noteMode: 'schedule', scheduleItems: items });
}

export function deleteScheduleEntry(ctx: ScheduleContext, entry: Pick<CalendarEntry, 'noteLabel' | 'schedule'>): void {
  const note = readNoteSnapshot(entry.noteLabel);
  if (!note) return;
  ctx.library?.recordUndo(notesUndoLabels.deleteSchedule);
  const items = readScheduleItems(note).filter((e) => e.id !== entry.schedule.id);
  saveScheduleNote(ctx, entry.noteLabel, { ...note, scheduleItems: items });
}

export interface AddRequest {
  text: string;
  priority: ScheduleGrade;
  day: number;
  filter: TagFilter;
  /** The chosen target note's label, or null for a new note. */
  target: string | null;
}

/** Adds one entry; resolves the label the composer targets afterwards, or undefined when nothing was added. */
export function addCalendarEntry(ctx: ScheduleContext, request: AddRequest, toast: (m: string) => void = showToast): string | null | undefined {
  const text = request.text.trim();
  if (!text) return undefined;
  const now = nowOf(ctx);
  let label = request.target;
  let note = label ? readNoteSnapshot(label) : undefined;
  if (label && (!openNoteLabels().includes(label as never) || !isScheduleNote(note))) {
    toast(calendarTexts.targetGone);
    label = null;
    note = undefined;
  }
  const folderChosen = request.filter !== FILTER_ALL && request.filter !== FILTER_NONE;
  if (!label || !note) {
    label = ctx.manager.freeLabel();
    if (!label) {
      toast(calendarTexts.limit(MAX_NOTES));
      return undefined;
    }
    const id = `calendar_schedule_${now}`;
    note = {
      id,
      itemId: id,
      type: 'text',
      name: libraryItemTexts.scheduleNote,
      content: '',
      noteMode: 'schedule',
      scheduleItems: [],
      tagIds: folderChosen ? [request.filter] : [],
      createdAt: now,
      updatedAt: now,
      width: 360,
      height: 360,
    };
    writeJson(noteSnapshotKey(label), note);
    storeOpenNoteLabels([...openNoteLabels(), label]);
  }
  ctx.library?.recordUndo(notesUndoLabels.addSchedule);
  const tags = request.filter === FILTER_NONE ? [] : folderChosen ? [request.filter] : noteTagIds(note.folderId, note.tagIds);
  const entry = newScheduleEntry(text, { priority: normalizePriority(request.priority), day: startOfDay(request.day), tagIds: tags, sourceItemId: String(note.itemId) }, now);
  saveScheduleNote(ctx, label, { ...note, scheduleItems: [...readScheduleItems(note), entry] });
  return label;
}
