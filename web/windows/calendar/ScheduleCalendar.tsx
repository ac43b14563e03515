// The library view's calendar tab: a month of the open schedule notes' entries with the day
// labels, the selected day's list, the composer and the daily notification switch.
import { useEffect, useMemo, useState } from 'react';

import {
  calendarDayInfo,
  compactLabel,
  dayKey,
  relativeDayLabel,
  SCHEDULE_GRADES,
  startOfDay,
  normalizePriority,
  type ScheduleGrade,
} from '../../shared/calendar';
import { folderPathLabel, type FolderRecord } from '../../shared/folders';
import { CloseIcon } from '../../shared/icons';
import { useStore } from '../../shared/store';
import type { LibraryItem } from '../../library/types';
import { useOpenNotes } from '../notes/NotesPage';
import type { NotesLibrary, NotesManager } from '../notes/notesManager';
import { calendarTexts as t, libraryItemTexts } from '../strings';
import {
  addCalendarEntry,
  calendarEntries,
  calendarViewStore,
  type CalendarMonth,
  cellNumber,
  deleteScheduleEntry,
  entryMatchesFilter,
  FILTER_ALL,
  FILTER_NONE,
  isScheduleNote,
  setNotificationFilter,
  sundayMonthGrid,
  updateScheduleEntry,
  type CalendarEntry,
  type ScheduleContext,
} from './scheduleCalendar';
import './calendar.css';

export interface ScheduleCalendarProps {
  manager: NotesManager;
  library: NotesLibrary | null;
  folders: readonly FolderRecord[];
}

export function ScheduleCalendar({ manager, library, folders }: ScheduleCalendarProps) {
  const notes = useOpenNotes(manager);
  const today = startOfDay();
  // The day, month and filter live in a store the agent's calendar tool also moves.
  const view = useStore(calendarViewStore);
  const selected = view.selected ?? today;
  const month = view.month ?? { year: new Date(today).getFullYear(), month: new Date(today).getMonth() };
  const filter = view.filter;
  const setMonth = (next: CalendarMonth | ((m: CalendarMonth) => CalendarMonth)) =>
    calendarViewStore.set({ month: typeof next === 'function' ? next(month) : next });
  const setSelected = (day: number) => calendarViewStore.set({ selected: day });
  const setFilter = (value: string) => calendarViewStore.set({ filter: value });
  const [composer, setComposer] = useState('');
  const [priority, setPriority] = useState<ScheduleGrade>('B');
  const [target, setTarget] = useState<string | null>(null);
  useEffect(() => setNotificationFilter(filter), [filter]);

  const ctx: ScheduleContext = { manager, library };
  const findItem = (id: string): LibraryItem | undefined => library?.findItem(id);
  const all = calendarEntries(notes, findItem);
  const shown = all.filter((e) => entryMatchesFilter(e, filter, folders));
  const byDay = useMemo(() => {
    const map = new Map<string, CalendarEntry[]>();
    for (const e of shown) {
      if (e.isUnscheduled) continue;
      const list = map.get(e.dayKey) ?? [];
      list.push(e);
      map.set(e.dayKey, list);
    }
    return map;
  }, [shown]);

  const filterLabel =
    filter === FILTER_ALL ? t.filterAll : filter === FILTER_NONE ? t.filterNone : folderPathLabel(folders, filter) || t.unknownTag;
  const tagLabel = (id: string | undefined) => {
    if (!id) return t.filterNone;
    return folders.some((f) => f.id === id) ? folderPathLabel(folders, id) : t.unknownTag;
  };
  const open = shown.filter((e) => !e.schedule.done).length;
  const selectedKey = dayKey(selected);
  const dayEntries = byDay.get(selectedKey) ?? [];
  const unscheduled = shown.filter((e) => e.isUnscheduled);
  const scheduleNotes = notes.filter((n) => isScheduleNote(n.snapshot));

  const select = (day: number) => {
    setSelected(day);
    const d = new Date(day);
    setMonth({ year: d.getFullYear(), month: d.getMonth() });
  };

  const add = () => {
    const label = addCalendarEntry(ctx, { text: composer, priority, day: selected, filter, target });
    if (label === undefined) return;
    setTarget(label);
    setComposer('');
  };

  const entryRow = (entry: CalendarEntry) => (
    <div
      key={entry.id}
      className="q-cal-entry"
      data-calendar-entry={entry.id}
      data-done={entry.schedule.done ? 'true' : 'false'}
      title={t.openSource}
      onClick={() => void manager.showFloatingNote(entry.noteLabel)}
    >
      <input
        type="checkbox"
        checked={entry.schedule.done}
        onClick={(e) => e.stopPropagation()}
        onChange={() => updateScheduleEntry(ctx, entry.noteLabel, entry.schedule.id, { done: !entry.schedule.done })}
      />
      <span className={`q-cal-priority q-cal-priority--${entry.schedule.priority}`}>{entry.schedule.priority}</span>
      <span className="q-cal-entry__title">{entry.title}</span>
      <span className="q-cal-entry__day">{relativeDayLabel(entry.schedule.startAt)}</span>
      <span className="q-cal-entry__tag">{tagLabel(entry.tagIds[0])}</span>
      <span className="q-cal-entry__source">{entry.sourceTitle}</span>
      <button
        type="button"
        aria-label={t.deleteEntry}
        onClick={(e) => {
          e.stopPropagation();
          deleteScheduleEntry(ctx, entry);
        }}
      >
        <CloseIcon size={12} />
      </button>
    </div>
  );

  const days = sundayMonthGrid(month.year, month.month);
  return (
    <div className="q-cal" data-schedule-calendar="">
      <div className="q-cal-header">
        <span className="q-cal-header__count">{all.length === 0 ? t.noEntries : t.counts(open, shown.length)}</span>
        <select title={t.filterTitle(filterLabel)} value={filter} onChange={(e) => setFilter(e.target.value)} data-calendar-filter="">
          <option value={FILTER_ALL}>{t.filterAll}</option>
          <option value={FILTER_NONE}>{t.filterNone}</option>
          {folders.map((f) => (
            <option key={f.id} value={f.id}>
              {folderPathLabel(folders, f.id)}
            </option>
          ))}
        </select>
      </div>
      <div className="q-cal-month">
        <button type="button" aria-label={t.prevMonth} onClick={() => setMonth((m) => shift(m, -1))}>
          ‹
        </button>
        <span data-calendar-heading="">{t.heading(month.year, month.month + 1)}</span>
        <button type="button" aria-label={t.nextMonth} onClick={() => setMonth((m) => shift(m, 1))}>
          ›
        </button>
        <button type="button" onClick={() => select(today)}>
          {t.today}
        </button>
      </div>
      <div className="q-cal-grid">
        {t.weekHeadings.map((h) => (
          <span key={h} className="q-cal-grid__heading">
            {h}
          </span>
        ))}
        {days.map((day) => {
          const info = calendarDayInfo(day);
          const key = dayKey(day);
          const list = byDay.get(key) ?? [];
          return (
            <button
              key={day}
              type="button"
              className="q-cal-cell"
              data-day-key={key}
              data-selected={key === selectedKey ? 'true' : 'false'}
              data-outside={new Date(day).getMonth() !== month.month ? 'true' : 'false'}
              data-named={info.isNamedDay ? 'true' : 'false'}
              onClick={() => select(day)}
            >
              <span className="q-cal-cell__top">
                <span className="q-cal-cell__number">{cellNumber(day, month.month)}</span>
                {info.isPublicRestDay && <span className="q-cal-cell__rest">{t.rest}</span>}
                {day === today && <span className="q-cal-cell__today">{t.todayMark}</span>}
              </span>
              <span className="q-cal-cell__label">{info.label}</span>
              {list.slice(0, 4).map((e) => (
                <span key={e.id} className="q-cal-cell__entry" data-cell-entry="">
                  {e.schedule.priority} {compactLabel(e.title)}
                </span>
              ))}
            </button>
          );
        })}
      </div>
      <div className="q-cal-day">
        <div className="q-cal-day__head">
          <span className="q-cal-day__title">{relativeDayLabel(selected)}</span>
          <span className="q-cal-day__count">
            {dayEntries.length === 0 ? '0 项' : `${dayEntries.filter((e) => !e.schedule.done).length}/${dayEntries.length}`}
          </span>
        </div>
        {dayEntries.length === 0 ? <p className="q-cal-none">{t.dayEmpty}</p> : dayEntries.map(entryRow)}
        {unscheduled.length > 0 && (
          <>
            <p className="q-cal-subhead">{t.unscheduled}</p>
            {unscheduled.map(entryRow)}
          </>
        )}
        {all.length === 0 && (
          <div className="q-cal-empty">
            <p>{t.noEntries}</p>
            <p>{t.emptyHint}</p>
          </div>
        )}
      </div>
      <div className="q-cal-composer">
        <input
          value={composer}
          placeholder={t.composer}
          onChange={(e) => setComposer(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
          data-calendar-composer=""
        />
        <select title={t.targetTitle} value={target ?? ''} onChange={(e) => setTarget(e.target.value || null)}>
          <option value="">{t.newTarget}</option>
          {scheduleNotes.map(({ label, snapshot }, i) => {
            const item = findItem(String(snapshot.itemId));
            const name = String(snapshot.name || item?.remark || item?.name || `${libraryItemTexts.scheduleNote} ${i + 1}`);
            const count = Array.isArray(snapshot.scheduleItems) ? snapshot.scheduleItems.length : 0;
            return (
              <option key={label} value={label}>
                {count > 0 ? `${name} · ${count}` : name}
              </option>
            );
          })}
        </select>
        <select value={priority} onChange={(e) => setPriority(normalizePriority(e.target.value))}>
          {SCHEDULE_GRADES.map((g) => (
            <option key={g} value={g}>
              {g}
            </option>
          ))}
        </select>
        <button type="button" onClick={add}>
          {t.add}
        </button>
      </div>
    </div>
  );
}

function shift(m: { year: number; month: number }, delta: number): { year: number; month: number } {
  const d = new Date(m.year, m.month + delta, 1);
  return { year: d.getFullYear(), month: d.getMonth() };
}
