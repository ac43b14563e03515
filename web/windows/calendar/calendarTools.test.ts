// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { addDays, startOfDay } from '../../shared/calendar';
import { readNoteSnapshot } from '../../shared/notes';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { errorCode } from '../../shared/bridge';
import { runTool } from '../../shared/tools/registry';
import { readScheduleItems } from '../note/noteLogic';
import { NotesManager } from '../notes/notesManager';
import { calendarContext, registerCalendarTools, resolveCalendarDate } from './calendarTools';
import { calendarViewStore } from './scheduleCalendar';

const NOW = new Date(2026, 11, 17, 15, 30).getTime();
const TODAY = startOfDay(NOW);

describe('calendar dates', () => {
  it.each([
    ['', addDays(TODAY, 5)],
    ['今天', TODAY],
    ['明天', addDays(TODAY, 1)],
    ['后天', addDays(TODAY, 2)],
    ['三天后', addDays(TODAY, 3)],
    ['12月25日', new Date(2026, 11, 25).getTime()],
    ['2027年一月三号', new Date(2027, 0, 3).getTime()],
    ['2027-02-01', new Date(2027, 1, 1).getTime()],
    ['2027-02-30', null],
    ['下辈子', null],
  ])('%j', (text, day) => {
    expect(resolveCalendarDate(text, addDays(TODAY, 5) + 3600_000, NOW)).toBe(day);
  });
});

describe('calendar_manage', () => {
  let shell: FakeShell;
  let shown = 0;
  let off: () => void;
  let manager: NotesManager;
  const undo: string[] = [];
  const items = [
    { id: 'memo', type: 'text', name: '购物', content: '买牛奶\n交报告' },
    { id: 'pic', type: 'image', name: '图' },
  ];
  const library = {
    findItem: (id: string) => items.find((i) => i.id === id),
    recordUndo: (label: string) => void undo.push(label),
    updateItem: () => undefined,
    putFirst: () => undefined,
    removeItem: () => undefined,
    currentFolderId: () => null,
    showNotesList: () => undefined,
  };
  beforeEach(() => {
    undo.length = 0;
    shell = installFakeShell({ label: 'main' });
    shell.handle('show_note_window', null);
    shown = 0;
    calendarViewStore.set({ selected: TODAY, month: { year: 2026, month: 11 }, filter: 'all' });
    manager = new NotesManager({ library: () => null, toast: () => undefined, now: () => NOW, setTimer: () => undefined });
    off = registerCalendarTools({ manager, library: () => library as never, selectedIds: () => ['pic', 'memo'], folders: () => [{ id: 'work', name: '工作', color: '#000' }], showCalendar: () => void (shown += 1), now: () => NOW });
  });
  afterEach(() => {
    off();
    shell.uninstall();
  });
  const call = async (args: Record<string, unknown>) => {
    const out = await runTool('calendar_manage', args);
    if (!out.ok) throw out.error;
    return out.result as Record<string, unknown>;
  };

  it('adds a schedule the day after tomorrow, then edits and deletes it', async () => {
    const added = await call({ action: 'add_schedule', text: '交设计稿', date: '后天', priority: 'A', tagId: 'work' });
    const label = added.noteLabel as string;
    const [entry] = readScheduleItems(readNoteSnapshot(label)!);
    expect(entry).toMatchObject({ id: added.scheduleId, text: '交设计稿', priority: 'A', startAt: addDays(TODAY, 2), tagIds: ['work'], done: false });
    expect(added.date).toBe(addDays(TODAY, 2));
    expect(calendarViewStore.get().selected).toBe(addDays(TODAY, 2));
    expect(shown).toBe(1);

    await call({ action: 'update_schedule', noteLabel: label, scheduleId: entry.id, done: true });
    expect(readScheduleItems(readNoteSnapshot(label)!)[0].done).toBe(true);
    await expect(call({ action: 'update_schedule', noteLabel: label, scheduleId: entry.id })).rejects.toThrow('没有提供要修改的日程字段');
    await expect(call({ action: 'update_schedule', scheduleId: entry.id, done: true })).rejects.toThrow('修改日程需要 noteLabel 和 scheduleId');
    await call({ action: 'delete_schedule', scheduleId: entry.id });
    expect(readScheduleItems(readNoteSnapshot(label)!)).toEqual([]);
    await expect(call({ action: 'delete_schedule', scheduleId: entry.id })).rejects.toThrow('没有找到要删除的日程');
  });

  it('gives the request the entries the tab shows, under its tag filter', async () => {
    const added = await call({ action: 'add_schedule', text: '交设计稿', date: '后天', tagId: 'work' });
    await call({ action: 'add_schedule', text: '买菜', date: '明天' });
    const read = () => calendarContext({ manager, library: () => library as never, folders: () => [{ id: 'work', name: '工作', color: '#000' }], now: () => NOW });
    const all = read();
    expect(all).toMatchObject({ activeDate: addDays(TODAY, 1), activeMonth: '2026-12', tagFilter: 'all' });
    expect((all.events as Array<Record<string, unknown>>).map((e) => [e.title, e.startAt, e.noteLabel, e.done])).toEqual([
      ['交设计稿', addDays(TODAY, 2), added.noteLabel, false],
      ['买菜', addDays(TODAY, 1), added.noteLabel, false],
    ]);
    expect((all.events as Array<Record<string, unknown>>)[0]).toMatchObject({ scheduleId: added.scheduleId, tagIds: ['work'], priority: 'B' });
    calendarViewStore.set({ filter: 'none' });
    expect(read().events).toEqual([]);
  });

  it('turns the selected text items into schedule notes on the given day', async () => {
    const result = await call({ action: 'convert_text_notes_to_schedule', date: '明天', priority: 'S' });
    const [{ itemId, noteLabel, count }] = result.converted as Array<{ itemId: string; noteLabel: string; count: number }>;
    expect([itemId, count]).toEqual(['memo', 2]);
    const note = readNoteSnapshot(noteLabel)!;
    expect(note).toMatchObject({ type: 'text', name: '购物', noteMode: 'schedule', itemId: 'memo' });
    expect(readScheduleItems(note).map((e) => [e.text, e.priority, e.startAt])).toEqual([
      ['买牛奶', 'S', addDays(TODAY, 1)],
      ['交报告', 'S', addDays(TODAY, 1)],
    ]);
    expect(undo).toContain('Agent 便签转日程');
    expect(shell.callsTo('show_note_window').map((c) => c.args.label)).toEqual([noteLabel]);
    await expect(call({ action: 'convert_text_notes_to_schedule', targetIds: ['pic'] })).rejects.toThrow('请选择要转为日程的文字便签/文字素材');
  });

  it.each([
    [{ action: 'add_schedule', text: '   ' }, '日程内容不能为空', 'invalid_arguments'],
    [{ action: 'add_schedule', text: 'x', date: '下辈子' }, '无法识别日期：下辈子', 'invalid_arguments'],
    [{ action: 'select_date', date: '明天', tagId: 'gone' }, '目标日程标签不存在', 'not_found'],
    [{ action: 'delete_schedule', scheduleId: 'nope' }, '没有找到要删除的日程', 'not_found'],
    [{ action: 'convert_text_notes_to_schedule', targetIds: ['pic'] }, '请选择要转为日程的文字便签/文字素材', 'not_found'],
  ])('refuses %j', async (args, text, kind) => {
    await expect(call(args)).rejects.toThrow(text);
    const out = await runTool('calendar_manage', args);
    expect(out.ok ? null : errorCode(out.error)).toBe(kind);
  });

  it('moves the calendar to today or a chosen date and its month', async () => {
    expect(await call({ action: 'select_date', date: '2027-03-04' })).toEqual({ action: 'select_date', activeDate: new Date(2027, 2, 4).getTime() });
    expect(calendarViewStore.get().month).toEqual({ year: 2027, month: 2 });
    expect(await call({ action: 'jump_today' })).toEqual({ action: 'jump_today', activeDate: TODAY });
  });
});
