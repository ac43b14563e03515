// Schedule lines and the calendar: day keys, relative labels, the lunar calendar and named days.
import {
  dayUnit,
  fixedHolidayNames,
  lunarDayNames,
  lunarFestivalNames,
  lunarFirstDayTexts,
  lunarLeapPrefix,
  lunarMonthNumbers,
  relativeDayTexts,
  scheduleSummaryMore,
  solarTerms2026,
  weekdayHolidayNames,
  yearUnit,
} from './strings';

export const SCHEDULE_GRADES = ['S', 'A', 'B', 'C'] as const;
export type ScheduleGrade = (typeof SCHEDULE_GRADES)[number];

export interface ScheduleItem {
  id: string;
  text: string;
  done: boolean;
  priority: ScheduleGrade;
  startAt?: number;
  endAt?: number;
  allDay: boolean;
  tagIds: string[];
  sourceItemId?: string;
  createdAt: number;
  updatedAt: number;
}

export function normalizePriority(value: unknown): ScheduleGrade {
  return (SCHEDULE_GRADES as readonly unknown[]).includes(value) ? (value as ScheduleGrade) : 'B';
}

/** Badge class of a grade; unknown grades look like C. */
export function priorityBadgeClass(value: unknown): string {
  const grade = (SCHEDULE_GRADES as readonly unknown[]).includes(value) ? (value as ScheduleGrade) : 'C';
  return `q-priority-badge q-priority-badge--${grade}`;
}

export function compactLabel(text: string): string {
  return Array.from(String(text ?? '').replace(/\s+/g, '')).slice(0, 10).join('');
}

const LINE_MARKER = /^\s*(?:[-*+•]|\d+[).、])\s*/;

/** The entries of a schedule text: one per line, without bullets or numbers. */
export function scheduleLines(text: string): string[] {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((line) => line.replace(LINE_MARKER, '').trim())
    .filter((line) => line !== '');
}

export interface ScheduleDefaults {
  tagIds?: string[];
  defaultPriority?: unknown;
  sourceItemId?: string;
}

type ExistingSchedule = Partial<ScheduleItem> & { text?: string };

function randomBase36(length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

/** Turns an edited text back into items, keeping the ids of lines that survived. */
export function parseScheduleText(
  text: string,
  existing: readonly ExistingSchedule[] = [],
  defaults: ScheduleDefaults = {},
): ScheduleItem[] {
  const now = Date.now();
  const byText = new Map<string, number[]>();
  existing.forEach((item, index) => {
    const key = String(item.text ?? '').trim();
    const list = byText.get(key) ?? [];
    list.push(index);
    byText.set(key, list);
  });
  const used = new Set<number>();
  const lines = scheduleLines(text);
  // Same texts first, then positions: a line inserted in the middle must not take the identity
  // of an unchanged line below it.
  const matches: Array<number | undefined> = lines.map((line) => {
    const index = byText.get(line)?.find((i) => !used.has(i));
    if (index !== undefined) used.add(index);
    return index;
  });
  lines.forEach((_line, g) => {
    if (matches[g] === undefined && g < existing.length && !used.has(g)) {
      matches[g] = g;
      used.add(g);
    }
  });
  return lines.map((line, g) => {
    const matchIndex = matches[g];
    const match = matchIndex !== undefined ? existing[matchIndex] : undefined;
    const unchanged = match !== undefined && String(match.text ?? '').trim() === line;
    return {
      id: match?.id ?? `schedule_${now}_${g}_${randomBase36(4)}`,
      text: line,
      done: match?.done ?? false,
      priority: normalizePriority(match?.priority ?? defaults.defaultPriority),
      startAt: match?.startAt,
      endAt: match?.endAt,
      allDay: match?.allDay ?? true,
      tagIds: Array.isArray(match?.tagIds) ? match!.tagIds! : (defaults.tagIds ?? []),
      sourceItemId: match?.sourceItemId ?? defaults.sourceItemId,
      createdAt: match?.createdAt ?? now + g,
      updatedAt: unchanged ? (match?.updatedAt ?? now) : now,
    };
  });
}

export function scheduleText(items: readonly { text?: string }[]): string {
  return items
    .map((item) => String(item.text ?? '').trim())
    .filter((t) => t !== '')
    .join('\n');
}

const pad2 = (n: number) => String(n).padStart(2, '0');
const pad4 = (n: number) => String(n).padStart(4, '0');

/** "YYYY-MM-DD" of the local date. */
export function dayKey(time: number | Date): string {
  const d = new Date(time);
  return `${pad4(d.getFullYear())}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** "MM-DD" of the local date. */
export function monthDayKey(time: number | Date): string {
  const d = new Date(time);
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function localMidnight(year: number, monthIndex: number, day: number): number {
  const d = new Date(2000, 0, 1);
  d.setFullYear(year, monthIndex, day);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function startOfDay(time: number = Date.now()): number {
  const d = new Date(time);
  return localMidnight(d.getFullYear(), d.getMonth(), d.getDate());
}

export function addDays(time: number, days: number): number {
  const d = new Date(time);
  return localMidnight(d.getFullYear(), d.getMonth(), d.getDate() + days);
}

export function formatDay(ms: unknown): string {
  return typeof ms === 'number' && Number.isFinite(ms) ? dayKey(ms) : '';
}

export const dayKeyOfTime = formatDay;

export function todayKey(): string {
  return dayKey(Date.now());
}

/** Local midnight of a "YYYY-MM-DD" key, or undefined for anything else. */
export function parseDay(key: string): number | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(key ?? ''));
  if (!m) return undefined;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (year === 0 || month < 1 || month > 12 || day < 1 || day > 31) return undefined;
  return localMidnight(year, month - 1, day);
}

/** Every day key from `fromKey` to `toKey`, both included. */
export function daysBetween(fromKey: string, toKey: string): string[] {
  const from = parseDay(fromKey);
  const to = parseDay(toKey);
  if (from === undefined || to === undefined) return [];
  const keys: string[] = [];
  for (let t = from; t <= to; t = addDays(t, 1)) keys.push(dayKey(t));
  return keys;
}

export function relativeDayLabel(ms: unknown): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return relativeDayTexts.unscheduled;
  const today = startOfDay();
  const day = startOfDay(ms);
  if (day === today) return relativeDayTexts.today;
  if (day === addDays(today, 1)) return relativeDayTexts.tomorrow;
  if (day === addDays(today, -1)) return relativeDayTexts.yesterday;
  const d = new Date(ms);
  return relativeDayTexts.monthDay(d.getMonth() + 1, d.getDate());
}

/** Open before done, then S to C, then the older first. */
export function compareSchedules(a: Partial<ScheduleItem>, b: Partial<ScheduleItem>): number {
  const done = Number(Boolean(a.done)) - Number(Boolean(b.done));
  if (done !== 0) return done;
  const grade =
    SCHEDULE_GRADES.indexOf(normalizePriority(a.priority)) -
    SCHEDULE_GRADES.indexOf(normalizePriority(b.priority));
  if (grade !== 0) return grade;
  return (Number(a.createdAt) || 0) - (Number(b.createdAt) || 0);
}

export function scheduleSummary(entries: readonly { title: string }[]): string {
  const lines = entries.slice(0, 4).map((entry, i) => `${i + 1}. ${entry.title}`);
  if (entries.length > 4) lines.push(scheduleSummaryMore(entries.length - 4));
  return lines.join('\n');
}

// ---- lunar calendar -------------------------------------------------------------------------

let lunarFormatter: Intl.DateTimeFormat | null | undefined;

function getLunarFormatter(): Intl.DateTimeFormat | null {
  if (lunarFormatter === undefined) {
    try {
      const f = new Intl.DateTimeFormat('zh-CN-u-ca-chinese', { month: 'long', day: 'numeric' });
      lunarFormatter = f.resolvedOptions().calendar === 'chinese' ? f : null;
    } catch {
      lunarFormatter = null;
    }
  }
  return lunarFormatter;
}

function lunarParts(time: number | Date): { month?: string; day?: string; whole: string } | null {
  const f = getLunarFormatter();
  if (!f) return null;
  const date = new Date(time);
  const parts = f.formatToParts(date);
  return {
    month: parts.find((p) => p.type === 'month')?.value,
    day: parts.find((p) => p.type === 'day')?.value,
    whole: f.format(date),
  };
}

/** The lunar day as a calendar cell shows it: the month name on the first, else the day name. */
export function lunarDayLabel(time: number | Date): string {
  try {
    const parts = lunarParts(time);
    if (!parts) return '';
    const { month, day } = parts;
    if (month && day) {
      const n = Number(day);
      if (Number.isInteger(n) && n > 0) return n === 1 ? month : (lunarDayNames[n] ?? day);
      const text = day.endsWith(dayUnit) ? day.slice(0, -dayUnit.length) : day;
      return (lunarFirstDayTexts as readonly string[]).includes(text) ? month : text;
    }
    const withoutYear = parts.whole.includes(yearUnit)
      ? parts.whole.slice(parts.whole.indexOf(yearUnit) + yearUnit.length)
      : parts.whole;
    return withoutYear.endsWith(dayUnit) ? withoutYear.slice(0, -dayUnit.length) : withoutYear;
  } catch {
    return '';
  }
}

export function lunarMonthDay(time: number | Date): { month: number; day: number } | undefined {
  try {
    const parts = lunarParts(time);
    if (!parts?.month || !parts.day) return undefined;
    const monthName = parts.month.startsWith(lunarLeapPrefix)
      ? parts.month.slice(lunarLeapPrefix.length)
      : parts.month;
    const month = lunarMonthNumbers[monthName] ?? Number(monthName.replace(/\D+/g, ''));
    const dayText = parts.day.endsWith(dayUnit) ? parts.day.slice(0, -dayUnit.length) : parts.day;
    const digits = dayText.replace(/\D+/g, '');
    const day = digits ? Number(digits) : lunarDayNames.indexOf(dayText);
    if (!(month > 0) || !(day > 0)) return undefined;
    return { month, day };
  } catch {
    return undefined;
  }
}

/** Public rest days of 2026, as inclusive "MM-DD" ranges. */
const REST_DAYS_2026: ReadonlyArray<readonly [string, string]> = [
  ['01-01', '01-03'],
  ['02-15', '02-23'],
  ['04-04', '04-06'],
  ['05-01', '05-05'],
  ['06-19', '06-21'],
  ['09-25', '09-27'],
  ['10-01', '10-07'],
];

function weekdayHoliday(date: Date): string | undefined {
  if (date.getDay() !== 0) return undefined;
  const week = Math.floor((date.getDate() - 1) / 7) + 1;
  if (date.getMonth() === 4 && week === 2) return weekdayHolidayNames.mothersDay;
  if (date.getMonth() === 5 && week === 3) return weekdayHolidayNames.fathersDay;
  return undefined;
}

export interface CalendarDayInfo {
  label: string;
  isNamedDay: boolean;
  isPublicRestDay: boolean;
}

export function calendarDayInfo(time: number | Date): CalendarDayInfo {
  const date = new Date(time);
  const md = monthDayKey(date);
  const is2026 = date.getFullYear() === 2026;
  const lunarLabel = lunarDayLabel(date);
  const lunar = lunarMonthDay(date);
  const label =
    fixedHolidayNames[md] ??
    weekdayHoliday(date) ??
    (lunar ? lunarFestivalNames[`${lunar.month}-${lunar.day}`] : undefined) ??
    (is2026 ? solarTerms2026[md] : undefined) ??
    lunarLabel;
  return {
    label,
    isNamedDay: label !== lunarLabel,
    isPublicRestDay: is2026 && REST_DAYS_2026.some(([from, to]) => md >= from && md <= to),
  };
}
