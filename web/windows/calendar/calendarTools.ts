// The agent's calendar tool: the calendar tab's day and month, and the schedule entries of the
// schedule notes, through the same writes the tab's own composer and list make.
import { addDays, normalizePriority, parseScheduleText, scheduleText, startOfDay, type ScheduleItem } from '../../shared/calendar';
import type { FolderRecord } from '../../shared/folders';
import { noteSnapshotFromItem, openNoteLabels, readNoteSnapshot, type NoteSnapshot, type NoteSourceItem } from '../../shared/notes';
import { registerCatalogueTool, ToolError, type ToolArgs } from '../../shared/tools/registry';
import { readScheduleItems } from '../note/noteLogic';
import type { NotesLibrary, NotesManager } from '../notes/notesManager';
import {
  addCalendarEntry,
  calendarEntries,
  calendarViewStore,
  entryMatchesFilter,
  deleteScheduleEntry,
  isScheduleNote,
  saveScheduleNote,
  updateScheduleEntry,
  type ScheduleContext,
} from './scheduleCalendar';

export const calendarToolTexts = {
  badDate: (text: string) => `无法识别日期：${text}`,
  tagMissing: '目标日程标签不存在',
  textRequired: '日程内容不能为空',
  noNote: '没有可用的日程便签',
  updateNeedsIds: '修改日程需要 noteLabel 和 scheduleId',
  updateMissing: '没有找到要修改的日程',
  emptyPatch: '没有提供要修改的日程字段',
  deleteMissing: '没有找到要删除的日程',
  noTextTargets: '请选择要转为日程的文字便签/文字素材',
  notesFull: '便签数量已达上限，无法继续转换',
  unknownAction: (action: string) => `不支持的日历操作：${action}`,
} as const;

const CONVERT_UNDO = 'Agent 便签转日程';
const DEFAULT_NOTE_NAME = '日程便签';
const MAX_CONVERTED = 8;

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

function localDay(year: number, month: number, day: number): number | null {
  const d = new Date(year, month - 1, day);
  return d.getFullYear() === year && d.getMonth() === month - 1 && d.getDate() === day ? startOfDay(d.getTime()) : null;
}

const CHINESE_DIGITS: Record<string, number> = { 零: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9, 十: 10 };

function chineseNumber(text: string): number | null {
  if (/^\d+$/.test(text)) return Number(text);
  if (!/^[零一二两三四五六七八九十]+$/.test(text)) return null;
  if (text.length === 1) return CHINESE_DIGITS[text];
  const ten = text.indexOf('十');
  if (ten < 0) return null;
  const tens = ten === 0 ? 1 : CHINESE_DIGITS[text[0]];
  const ones = ten === text.length - 1 ? 0 : CHINESE_DIGITS[text[text.length - 1]];
  return tens * 10 + ones;
}

/** The start of the day a text names; null when it names none. */
export function resolveCalendarDate(text: string, activeDate: number, now: number = Date.now()): number | null {
  const t = text.trim();
  const today = startOfDay(now);
  if (!t) return startOfDay(activeDate);
  const named: Record<string, number> = { 今天: 0, 今日: 0, 明天: 1, 明日: 1, 后天: 2, 大后天: 3, 昨天: -1, 前天: -2 };
  if (t in named) return addDays(today, named[t]);
  const rel = /^([\d零一二两三四五六七八九十]+)\s*天(后|以后|之后)$/.exec(t);
  if (rel) {
    const n = chineseNumber(rel[1]);
    if (n !== null) return addDays(today, n);
  }
  const md = /^(?:(\d{4})\s*年\s*)?([\d一二三四五六七八九十]+)\s*月\s*([\d一二三四五六七八九十]+)\s*[日号]?$/.exec(t);
  if (md) {
    const month = chineseNumber(md[2]);
    const day = chineseNumber(md[3]);
    const year = md[1] ? Number(md[1]) : new Date(today).getFullYear();
    if (month !== null && day !== null) return localDay(year, month, day);
  }
  const iso = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(t);
  if (iso) return localDay(Number(iso[1]), Number(iso[2]), Number(iso[3]));
  const parsed = Date.parse(t);
  return Number.isFinite(parsed) ? startOfDay(parsed) : null;
}

export interface CalendarToolsOptions {
  manager: NotesManager;
  library: () => NotesLibrary | null;
  folders: () => readonly FolderRecord[];
  /** The request's (else the current) mobrel selection. */
  selectedIds?: (snapshot: unknown) => string[];
  /** Leaves the canvas, shows the calendar tab and opens the mobrel. */
  showCalendar: () => void;
  now?: () => number;
}

export function calendarManage(args: ToolArgs, o: CalendarToolsOptions, snapshot?: unknown): Record<string, unknown> {
  const action = str(args.action);
  o.showCalendar();
  const now = (o.now ?? Date.now)();
  const view = calendarViewStore.get();
  const text = str(args.text) || str(args.title);
  const dateText = str(args.date);
  const date = () => {
    const day = resolveCalendarDate(dateText, view.selected ?? startOfDay(now), now);
    if (day === null) throw ToolError.invalidArguments(calendarToolTexts.badDate(dateText));
    return day;
  };
  const tagId = str(args.tagId);
  if (tagId && !o.folders().some((f) => f.id === tagId)) throw ToolError.notFound(calendarToolTexts.tagMissing);
  const select = (day: number) => {
    const d = new Date(day);
    calendarViewStore.set({ selected: day, month: { year: d.getFullYear(), month: d.getMonth() } });
    return day;
  };
  const ctx: ScheduleContext = { manager: o.manager, library: o.library(), now: () => now };
  switch (action) {
    case 'open':
      return { action, activeDate: view.selected ?? startOfDay(now) };
    case 'jump_today':
      return { action, activeDate: select(startOfDay(now)) };
    case 'select_date':
      return { action, activeDate: select(date()) };
    case 'add_schedule': {
      if (!text) throw ToolError.invalidArguments(calendarToolTexts.textRequired);
      const day = date();
      const given = str(args.noteLabel);
      const open = openNoteLabels().filter((label) => isScheduleNote(readNoteSnapshot(label)));
      const target = given && open.includes(given as never) ? given : (open[0] ?? null);
      const filter = tagId || view.filter;
      const label = addCalendarEntry(ctx, { text, priority: normalizePriority(args.priority ?? 'B'), day, filter, target }, () => undefined);
      if (!label) throw ToolError.notFound(calendarToolTexts.noNote);
      const entries = readScheduleItems(readNoteSnapshot(label)!);
      const added = entries[entries.length - 1];
      select(day);
      return { action, noteLabel: label, scheduleId: added?.id, text, date: day };
    }
    case 'update_schedule': {
      const noteLabel = str(args.noteLabel);
      const scheduleId = str(args.scheduleId);
      if (!noteLabel || !scheduleId) throw ToolError.invalidArguments(calendarToolTexts.updateNeedsIds);
      const note = readNoteSnapshot(noteLabel);
      if (!note || !readScheduleItems(note).some((e) => e.id === scheduleId)) throw ToolError.notFound(calendarToolTexts.updateMissing);
      const patch: Partial<ScheduleItem> = {};
      if (typeof args.done === 'boolean') patch.done = args.done;
      if (text) patch.text = text;
      if (dateText) patch.startAt = date();
      if (args.priority) patch.priority = normalizePriority(args.priority);
      if (tagId) patch.tagIds = [tagId];
      if (!Object.keys(patch).length) throw ToolError.invalidArguments(calendarToolTexts.emptyPatch);
      updateScheduleEntry(ctx, noteLabel, scheduleId, patch);
      return { action, noteLabel, scheduleId, patch };
    }
    case 'delete_schedule': {
      const scheduleId = str(args.scheduleId);
      const given = str(args.noteLabel);
      const labels = given ? [given] : openNoteLabels();
      for (const label of labels) {
        const note = readNoteSnapshot(label);
        const schedule = note ? readScheduleItems(note).find((e) => e.id === scheduleId) : undefined;
        if (schedule) {
          deleteScheduleEntry(ctx, { noteLabel: label, schedule });
          return { action, noteLabel: label, scheduleId };
        }
      }
      throw ToolError.notFound(calendarToolTexts.deleteMissing);
    }
    case 'convert_text_notes_to_schedule': {
      const given = Array.isArray(args.targetIds) ? (args.targetIds as unknown[]).filter((v): v is string => typeof v === 'string') : [];
      const ids = given.length ? given : (o.selectedIds?.(snapshot) ?? []);
      const library = o.library();
      const items = ids.map((id) => library?.findItem(id)).filter((i) => i?.type === 'text');
      if (!items.length) throw ToolError.notFound(calendarToolTexts.noTextTargets);
      library?.recordUndo(CONVERT_UNDO);
      const day = date();
      const priority = normalizePriority(args.priority ?? 'B');
      const converted: Array<{ itemId: string; noteLabel: string; count: number }> = [];
      for (const item of items.slice(0, MAX_CONVERTED)) {
        const source = item!;
        const bound = openNoteLabels().find((label) => readNoteSnapshot(label)?.itemId === source.id);
        const label = bound ?? o.manager.freeLabel();
        if (!label) throw ToolError.failed(calendarToolTexts.notesFull);
        const held = bound ? readNoteSnapshot(bound) : undefined;
        const base: NoteSnapshot = held ?? noteSnapshotFromItem(source as NoteSourceItem);
        const scheduleItems = parseScheduleText(String(source.content ?? ''), [], { defaultPriority: priority, tagIds: base.tagIds as string[] | undefined, sourceItemId: source.id }).map((e) => ({ ...e, startAt: e.startAt ?? day }));
        const name = str(args.title) || str(held?.name) || str(source.remark) || str(source.name) || DEFAULT_NOTE_NAME;
        const note: NoteSnapshot = { ...base, type: 'text', name, content: scheduleText(scheduleItems), noteMode: 'schedule', scheduleItems, updatedAt: now };
        saveScheduleNote(ctx, label, note);
        void o.manager.showFloatingNote(label, note);
        converted.push({ itemId: source.id, noteLabel: label, count: scheduleItems.length });
      }
      return { action, converted };
    }
    default:
      throw ToolError.unsupported(calendarToolTexts.unknownAction(action));
  }
}

const MAX_CONTEXT_EVENTS = 120;

/** What a request sees of the calendar: the tab's day, month and filter and the entries it shows. */
export function calendarContext(o: Pick<CalendarToolsOptions, 'manager' | 'library' | 'folders' | 'now'>): Record<string, unknown> {
  const view = calendarViewStore.get();
  const today = startOfDay((o.now ?? Date.now)());
  const day = new Date(view.selected ?? today);
  const month = view.month ?? { year: day.getFullYear(), month: day.getMonth() };
  const library = o.library();
  const folders = o.folders();
  const events = calendarEntries(o.manager.openNotes(), (id) => library?.findItem(id))
    .filter((e) => entryMatchesFilter(e, view.filter, folders))
    .slice(0, MAX_CONTEXT_EVENTS)
    .map((e) => ({
      id: e.id,
      noteLabel: e.noteLabel,
      scheduleId: e.schedule.id,
      title: e.title,
      done: e.schedule.done,
      priority: e.schedule.priority,
      startAt: e.schedule.startAt ?? null,
      tagIds: e.tagIds,
      sourceTitle: e.sourceTitle,
    }));
  return { activeDate: view.selected ?? today, activeMonth: `${month.year}-${String(month.month + 1).padStart(2, '0')}`, tagFilter: view.filter, events };
}

export function registerCalendarTools(o: CalendarToolsOptions): () => void {
  return registerCatalogueTool('calendar', 'calendar_manage', (args, context) => calendarManage(args, o, context.snapshot), { recordsUndo: true });
}

