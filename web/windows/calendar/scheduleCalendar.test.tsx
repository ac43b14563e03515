import { render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { calendarDayInfo, dayKey } from '../../shared/calendar';
import { noteSnapshotKey, openNoteLabels, readNoteSnapshot, storeOpenNoteLabels, type NoteSnapshot } from '../../shared/notes';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import type { LibraryItem } from '../../library/types';
import { NotesManager, type NotesLibrary } from '../notes/notesManager';
import { ScheduleCalendar } from './ScheduleCalendar';
import {
  addCalendarEntry,
  calendarEntries,
  cellNumber,
  entryMatchesFilter,
  notificationSlot,
  runDailyNotification,
  sundayMonthGrid,
  type CalendarEntry,
} from './scheduleCalendar';

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

let shell: FakeShell;
let items: LibraryItem[];
let undo: string[];
const library: NotesLibrary = {
  findItem: (id) => items.find((i) => i.id === id),
  putFirst: (item) => void items.unshift(item),
  removeItem: (id) => void (items = items.filter((i) => i.id !== id)),
  updateItem: (id, update) => void (items = items.map((i) => (i.id === id ? update(i) : i))),
  recordUndo: (label) => void undo.push(label),
  currentFolderId: () => null,
  showNotesList: () => undefined,
};
const manager = new NotesManager({ library: () => library, toast: () => undefined });

function scheduleNote(label: string, entries: Array<Record<string, unknown>>, extra: Partial<NoteSnapshot> = {}) {
  const snapshot = {
    id: `${label}_n`,
    itemId: `item_${label}`,
    type: 'text',
    noteMode: 'schedule',
    name: `Note ${label}`,
    scheduleItems: entries.map((e, i) => ({ id: `e${i}`, text: `entry ${i}`, done: false, priority: 'B', allDay: true, tagIds: [], createdAt: i, updatedAt: i, ...e })),
    ...extra,
  };
  localStorage.setItem(noteSnapshotKey(label), JSON.stringify(snapshot));
  storeOpenNoteLabels([...openNoteLabels(), label]);
}

beforeEach(() => {
  shell = installFakeShell({ label: 'main', fallback: () => null });
  items = [];
  undo = [];
});
afterEach(() => shell.uninstall());

describe('day labels', () => {
  it.each([
    [at(2026, 2, 17), '春节', true],
    [at(2026, 5, 10), '母亲节', false],
    [at(2026, 6, 21), '父亲节', true],
    [at(2026, 10, 1), '国庆节', true],
    [at(2026, 4, 5), '清明', true],
    [at(2026, 3, 8), '妇女节', false],
  ])('%s is %s', (time, label, rest) => {
    expect(calendarDayInfo(time)).toMatchObject({ label, isNamedDay: true, isPublicRestDay: rest });
  });
});

describe('the month grid', () => {
  it('has 42 days from the Sunday on or before the first, and shows 6/1 in the May view', () => {
    const days = sundayMonthGrid(2026, 4);
    expect(days).toHaveLength(42);
    expect(dayKey(days[0]!)).toBe('2026-04-26');
    expect(new Date(days[0]!).getDay()).toBe(0);
    const june1 = days.find((d) => dayKey(d) === '2026-06-01')!;
    expect(cellNumber(june1, 4)).toBe('6/1');
    expect(cellNumber(at(2026, 5, 2), 4)).toBe('2');
    expect(cellNumber(at(2026, 4, 30), 4)).toBe('30');
  });

  it('a day cell with six entries shows four; the header counts open and all', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(at(2026, 5, 12, 9));
    const day = at(2026, 5, 12);
    scheduleNote('note_1', Array.from({ length: 6 }, (_, i) => ({ startAt: day, done: i === 0 })));
    const { container } = render(<ScheduleCalendar manager={manager} library={library} folders={[]} />);
    vi.useRealTimers();
    expect(container.querySelector('[data-calendar-heading]')!.textContent).toBe('2026年 5月');
    const cell = container.querySelector('[data-day-key="2026-05-12"]')!;
    expect(cell.querySelectorAll('[data-cell-entry]')).toHaveLength(4);
    expect(screen.getByText('5 项待办 / 6 项总计')).toBeTruthy();
    expect(container.querySelector('[data-day-key="2026-06-01"] .q-cal-cell__number')!.textContent).toBe('6/1');
  });
});

describe('entries', () => {
  it('are gathered from open schedule notes, open before done, then by priority and age', () => {
    scheduleNote('note_1', [
      { text: 'late', priority: 'C', createdAt: 1 },
      { text: 'done', priority: 'S', done: true },
      { text: 'urgent', priority: 'S', createdAt: 5 },
    ]);
    localStorage.setItem(noteSnapshotKey('note_2'), JSON.stringify({ id: 'x', itemId: 'plain', type: 'text', content: 'not a schedule' }));
    storeOpenNoteLabels(['note_1', 'note_2']);
    const entries = calendarEntries(manager.openNotes(), () => undefined);
    expect(entries.map((e) => e.title)).toEqual(['urgent', 'late', 'done']);
    expect(entries[0]).toMatchObject({ id: 'note_1:e2', noteLabel: 'note_1', sourceTitle: 'Note note_1', isUnscheduled: true, dayKey: '' });
  });

  it('a folder filter matches the folder and the folders below it', () => {
    const folders = [
      { id: 'a', name: 'A', color: '' },
      { id: 'b', name: 'B', color: '', parentId: 'a' },
    ];
    const entry = (tagIds: string[]) => ({ tagIds }) as unknown as CalendarEntry;
    expect(entryMatchesFilter(entry(['b']), 'a', folders)).toBe(true);
    expect(entryMatchesFilter(entry(['a']), 'b', folders)).toBe(false);
    expect(entryMatchesFilter(entry([]), 'none', folders)).toBe(true);
    expect(entryMatchesFilter(entry(['a']), 'none', folders)).toBe(false);
  });

  it('adding under "无标签" creates an entry without tags even when the note has tags', () => {
    scheduleNote('note_1', [], { tagIds: ['f1'] });
    const label = addCalendarEntry({ manager, library }, { text: 'task', priority: 'A', day: at(2026, 3, 3), filter: 'none', target: 'note_1' });
    expect(label).toBe('note_1');
    const [entry] = readNoteSnapshot('note_1')!.scheduleItems as Array<Record<string, unknown>>;
    expect(entry).toMatchObject({ text: 'task', priority: 'A', tagIds: [], startAt: at(2026, 3, 3) });
    expect(undo).toEqual(['新增日程']);
  });

  it('a new note is stored without showing its window and its item is created', () => {
    const label = addCalendarEntry({ manager, library }, { text: 'fresh', priority: 'B', day: at(2026, 3, 3), filter: 'all', target: null });
    expect(label).toBe('note_1');
    expect(readNoteSnapshot('note_1')).toMatchObject({ type: 'text', noteMode: 'schedule', name: '日程便签', content: 'fresh' });
    expect(items[0]).toMatchObject({ type: 'text', content: 'fresh', name: '日程便签', remark: '日程便签' });
    expect(String(items[0]!.id)).toMatch(/^calendar_schedule_/);
    expect(shell.callsTo('show_note_window')).toHaveLength(0);
  });

  it('a target that is gone becomes a new note, and eight notes refuse a new one', () => {
    const messages: string[] = [];
    expect(addCalendarEntry({ manager, library }, { text: 'x', priority: 'B', day: 0, filter: 'all', target: 'note_4' }, (m) => messages.push(m))).toBe('note_1');
    for (let i = 2; i <= 8; i++) scheduleNote(`note_${i}`, []);
    expect(addCalendarEntry({ manager, library }, { text: 'y', priority: 'B', day: 0, filter: 'all', target: null }, (m) => messages.push(m))).toBeUndefined();
    expect(messages).toEqual(['这个日程便签不可用，已改为新建', '最多同时保存 8 个桌面便签，请先关闭一个']);
  });
});

describe('the daily notification', () => {
  it.each([
    [at(2026, 3, 3, 9, 59), null],
    [at(2026, 3, 3, 10, 0), 10],
    [at(2026, 3, 3, 14, 59), 10],
    [at(2026, 3, 3, 15, 0), 15],
    [at(2026, 3, 3, 23, 59), 15],
  ])('slot at %s is %s', (now, slot) => {
    expect(notificationSlot(now)).toBe(slot);
  });

  it('counts the open entries of today once per slot', async () => {
    const today = at(2026, 3, 3);
    scheduleNote('note_1', [
      { text: 'a', startAt: today },
      { text: 'b', startAt: today },
      { text: 'c', startAt: today },
      { text: 'ticked', startAt: today, done: true },
      { text: 'tomorrow', startAt: at(2026, 3, 4) },
    ]);
    const entries = calendarEntries(manager.openNotes(), () => undefined);
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 9, 59))).toBe(false);
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 10, 0))).toBe(true);
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 10, 1))).toBe(false);
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 15, 0))).toBe(true);
    const sent = shell.callsTo('show_system_notification');
    expect(sent).toHaveLength(2);
    expect(sent[0]!.args).toEqual({ title: '今天有 3 项日程', body: '1. a\n2. b\n3. c' });
    expect(localStorage.getItem('mobrel_calendar_notification_sent_2026-03-03_10')).toBe('sent');
  });

  it('tries the same slot again after a failure', async () => {
    const today = at(2026, 3, 3);
    scheduleNote('note_1', [{ text: 'a', startAt: today }]);
    const entries = calendarEntries(manager.openNotes(), () => undefined);
    shell.reject('show_system_notification', 'no daemon');
    const warn = console.warn;
    console.warn = () => undefined;
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 10, 0))).toBe(false);
    console.warn = warn;
    shell.handle('show_system_notification', null);
    expect(await runDailyNotification(entries, 'all', [], at(2026, 3, 3, 10, 1))).toBe(true);
  });
});
