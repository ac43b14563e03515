import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  addDays,
  calendarDayInfo,
  compactLabel,
  compareSchedules,
  dayKey,
  daysBetween,
  formatDay,
  lunarDayLabel,
  lunarMonthDay,
  monthDayKey,
  normalizePriority,
  parseDay,
  parseScheduleText,
  priorityBadgeClass,
  relativeDayLabel,
  scheduleLines,
  scheduleSummary,
  scheduleText,
  startOfDay,
  type ScheduleItem,
} from './calendar';

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe('grades', () => {
  it.each([
    ['S', 'S', 'q-priority-badge--S'],
    ['A', 'A', 'q-priority-badge--A'],
    ['C', 'C', 'q-priority-badge--C'],
    ['s', 'B', 'q-priority-badge--C'],
    [undefined, 'B', 'q-priority-badge--C'],
    ['X', 'B', 'q-priority-badge--C'],
  ])('%s is %s with badge %s', (value, grade, badge) => {
    expect(normalizePriority(value)).toBe(grade);
    expect(priorityBadgeClass(value)).toContain(badge);
  });
});

describe('schedule text', () => {
  it('drops numbers, bullets and empty lines', () => {
    expect(scheduleLines('1. 写周报\n\n- 买菜\n   • 回电话 \n2) 订票\n3、开会\n* 甲\n+ 乙')).toEqual([
      '写周报', '买菜', '回电话', '订票', '开会', '甲', '乙',
    ]);
  });

  it('compactLabel removes blanks and keeps ten characters', () => {
    expect(compactLabel(' 周 一 早上 九点 开 会 讨论 预算 ')).toBe('周一早上九点开会讨论');
    expect(compactLabel('a b')).toBe('ab');
  });

  it('scheduleText joins the non-empty texts', () => {
    expect(scheduleText([{ text: ' a ' }, { text: '' }, { text: 'b' }, {}])).toBe('a\nb');
  });

  it('scheduleSummary numbers four and counts the rest', () => {
    const titles = ['一', '二', '三', '四', '五', '六'].map((title) => ({ title }));
    expect(scheduleSummary(titles)).toBe('1. 一\n2. 二\n3. 三\n4. 四\n还有 2 项');
    expect(scheduleSummary(titles.slice(0, 4))).toBe('1. 一\n2. 二\n3. 三\n4. 四');
    expect(scheduleSummary([])).toBe('');
  });
});

describe('parseScheduleText', () => {
  const now = at(2026, 3, 1, 9);
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => vi.useRealTimers());

  const existing: ScheduleItem[] = [
    { id: 'x1', text: '买菜', done: true, priority: 'S', allDay: false, tagIds: ['t'], createdAt: 10, updatedAt: 11, startAt: 5 },
    { id: 'x2', text: '写周报', done: false, priority: 'A', allDay: true, tagIds: [], createdAt: 20, updatedAt: 21 },
    { id: 'x3', text: '订票', done: false, priority: 'C', allDay: true, tagIds: [], createdAt: 30, updatedAt: 31 },
  ];

  it('keeps ids of unchanged lines that moved, and gives an edited line the id at its place', () => {
    const items = parseScheduleText('写周报\n买菜\n订火车票', existing);
    expect(items.map((i) => [i.id, i.text, i.updatedAt])).toEqual([
      ['x2', '写周报', 21],
      ['x1', '买菜', 11],
      ['x3', '订火车票', now],
    ]);
    expect(items[1]).toMatchObject({ done: true, priority: 'S', allDay: false, tagIds: ['t'], createdAt: 10, startAt: 5 });
  });

  it('makes new items from the defaults', () => {
    const [item, second] = parseScheduleText('新任务\n另一个', [], {
      tagIds: ['f'],
      defaultPriority: 'A',
      sourceItemId: 'note-1',
    });
    expect(item).toEqual({
      id: expect.stringMatching(new RegExp(`^schedule_${now}_0_[0-9a-z]{4}$`)),
      text: '新任务',
      done: false,
      priority: 'A',
      startAt: undefined,
      endAt: undefined,
      allDay: true,
      tagIds: ['f'],
      sourceItemId: 'note-1',
      createdAt: now,
      updatedAt: now,
    });
    expect(second!.createdAt).toBe(now + 1);
    expect(second!.id).toMatch(new RegExp(`^schedule_${now}_1_`));
  });

  it('matches each existing item once', () => {
    const items = parseScheduleText('买菜\n买菜', [existing[0]!]);
    expect(items[0]!.id).toBe('x1');
    expect(items[1]!.id).not.toBe('x1');
  });
});

describe('days', () => {
  afterEach(() => vi.useRealTimers());

  it('formats keys of the local date', () => {
    expect(dayKey(at(2026, 1, 5, 0, 5))).toBe('2026-01-05');
    expect(monthDayKey(at(2026, 12, 31, 23, 59))).toBe('12-31');
    expect(formatDay(at(2026, 7, 4))).toBe('2026-07-04');
    expect(formatDay('2026-07-04')).toBe('');
    expect(formatDay(Number.NaN)).toBe('');
  });

  it.each([
    ['2026-02-28', at(2026, 2, 28, 0)],
    ['0001-01-01', new Date(2000, 0, 1).setFullYear(1, 0, 1)],
    ['0000-01-01', undefined],
    ['2026-13-01', undefined],
    ['2026-00-10', undefined],
    ['2026-01-32', undefined],
    ['2026-1-05', undefined],
    ['2026-01-05 ', undefined],
  ])('parseDay(%j)', (key, expected) => {
    const value = parseDay(key);
    expect(value === undefined ? undefined : new Date(value).setHours(0, 0, 0, 0)).toEqual(
      expected === undefined ? undefined : new Date(expected).setHours(0, 0, 0, 0),
    );
  });

  it('walks days across month and year ends', () => {
    expect(daysBetween('2026-12-30', '2027-01-02')).toEqual(['2026-12-30', '2026-12-31', '2027-01-01', '2027-01-02']);
    expect(daysBetween('2026-03-01', '2026-03-01')).toEqual(['2026-03-01']);
    expect(daysBetween('2026-03-02', '2026-03-01')).toEqual([]);
    expect(daysBetween('bad', '2026-03-01')).toEqual([]);
  });

  it('finds local midnights', () => {
    expect(startOfDay(at(2026, 5, 5, 18))).toBe(at(2026, 5, 5, 0));
    expect(addDays(at(2026, 2, 27, 15), 2)).toBe(at(2026, 3, 1, 0));
    expect(addDays(at(2026, 1, 1, 15), -1)).toBe(at(2025, 12, 31, 0));
  });

  it.each([
    [at(2026, 6, 10, 23, 59), '今天'],
    [at(2026, 6, 10, 0, 0), '今天'],
    [at(2026, 6, 11, 0, 1), '明天'],
    [at(2026, 6, 9, 8), '昨天'],
    [at(2026, 6, 13, 8), '6月13日'],
    [at(2027, 1, 2, 8), '1月2日'],
    [Number.NaN, '未安排'],
    [undefined, '未安排'],
  ])('relativeDayLabel(%s) = %s', (time, label) => {
    vi.useFakeTimers();
    vi.setSystemTime(at(2026, 6, 10, 10));
    expect(relativeDayLabel(time)).toBe(label);
  });

  it('orders schedules: open first, then grade, then older', () => {
    const list = [
      { id: 'done-S', done: true, priority: 'S' as const, createdAt: 1 },
      { id: 'B-new', done: false, priority: 'B' as const, createdAt: 9 },
      { id: 'S', done: false, priority: 'S' as const, createdAt: 5 },
      { id: 'B-old', done: false, priority: 'B' as const, createdAt: 2 },
      { id: 'unknown', done: false, priority: 'Z' as never, createdAt: 3 },
    ];
    expect([...list].sort(compareSchedules).map((s) => s.id)).toEqual(['S', 'B-old', 'unknown', 'B-new', 'done-S']);
  });
});

describe('lunar calendar', () => {
  it.each([
    [at(2026, 2, 17), '正月', { month: 1, day: 1 }],
    [at(2026, 3, 3), '十五', { month: 1, day: 15 }],
    [at(2026, 9, 25), '十五', { month: 8, day: 15 }],
    [at(2025, 7, 25), '闰六月', { month: 6, day: 1 }],
    [at(2026, 1, 26), '初八', { month: 12, day: 8 }],
  ])('%s reads %s', (time, label, monthDay) => {
    expect(lunarDayLabel(time)).toBe(label);
    expect(lunarMonthDay(time)).toEqual(monthDay);
  });
});

describe('calendarDayInfo', () => {
  it.each([
    ['National Day', at(2026, 10, 1), '国庆节', true, true],
    ['a fixed day that is no rest day', at(2026, 3, 8), '妇女节', true, false],
    ['New Year 2027, outside the listed rest days', at(2027, 1, 1), '元旦', true, false],
    ["Mother's Day (second Sunday of May)", at(2026, 5, 10), '母亲节', true, false],
    ['the first Sunday of May is only a lunar day', at(2026, 5, 3), '十七', false, true],
    ["Father's Day (third Sunday of June)", at(2026, 6, 21), '父亲节', true, true],
    ['Spring Festival', at(2026, 2, 17), '春节', true, true],
    ['Lantern Festival', at(2026, 3, 3), '元宵节', true, false],
    ['Dragon Boat Festival', at(2026, 6, 19), '端午节', true, true],
    ['Mid-Autumn', at(2026, 9, 25), '中秋节', true, true],
    ['Laba', at(2026, 1, 26), '腊八节', true, false],
    ['a solar term', at(2026, 4, 20), '谷雨', true, false],
    ['Qingming, a rest day', at(2026, 4, 5), '清明', true, true],
    ['a fixed holiday wins over a solar term', at(2026, 7, 7), '七七事变', true, false],
    ['a 2027 date has no solar terms', at(2027, 1, 5), '廿八', false, false],
    ['an ordinary 2026 rest day', at(2026, 2, 22), '初六', false, true],
  ])('%s', (_case, time, label, named, rest) => {
    expect(calendarDayInfo(time)).toEqual({ label, isNamedDay: named, isPublicRestDay: rest });
  });
});
