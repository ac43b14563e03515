// The desktop note page's rules that need no window: colours, size forms, zoom, panel placement,
// the day picker's month and new schedule entries.
import { addDays, normalizePriority, startOfDay, type ScheduleGrade, type ScheduleItem } from '../../shared/calendar';
import { noteTheme, type NoteSizeMode, type NoteSnapshot } from '../../shared/notes';

export const NOTE_MIN_SIZE = 48;
export const STRIP_HEIGHT = 56;
export const LARGE_SIZE = 360;
export const ZOOM_MIN = 0.45;
export const ZOOM_MAX = 3;
export const ZOOM_STEP = 0.08;
export const TEXT_WRITE_MS = 350;
export const TEXT_SEND_MS = 900;
export const SIZE_REPORT_MS = 180;
export const FORM_ANIMATION_MS = 150;
export const PEEK_OPEN_MS = 160;
export const PEEK_CLOSE_MS = 145;
export const DEFAULT_ANIMATION_MS = 110;
export const ANIMATION_SETTLE_MS = 220;
export const IMAGE_MIN_SIDE = 80;
export const DAY_PICKER = { width: 244, height: 288, gap: 8 } as const;
export const CONTEXT_MENU = { width: 148, height: 92, inset: 8 } as const;

function hexToRgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

/** `share` (0..1) of `color` mixed into `base`, as #rrggbb. */
export function mixColor(color: string, base: string, share: number): string {
  const a = hexToRgb(color);
  const b = hexToRgb(base);
  return `#${a
    .map((v, i) => Math.round(v * share + b[i]! * (1 - share)).toString(16).padStart(2, '0'))
    .join('')}`;
}

export interface TextNoteColors {
  body: string;
  header: string;
  text: string;
  icon: string;
  border: string;
}

export function textNoteColors(colorId: string | undefined, dark: boolean): TextNoteColors {
  const theme = noteTheme(colorId);
  const c = dark ? theme.dark : theme.light;
  if (theme.id === 'charcoal') return { body: '#3f3f3c', header: '#4a4945', text: c.text, icon: c.icon, border: c.border };
  if (dark) return { ...c };
  return {
    body: mixColor(theme.light.body, '#fbfaf7', 0.62),
    header: mixColor(theme.light.header, '#fffefa', 0.48),
    text: c.text,
    icon: c.icon,
    border: c.border,
  };
}

export function atLeastMin(value: unknown, fallback: number): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  return Math.max(NOTE_MIN_SIZE, n);
}

export function clampZoom(zoom: unknown): number {
  const n = typeof zoom === 'number' && Number.isFinite(zoom) ? zoom : 1;
  return Math.min(Math.max(n, ZOOM_MIN), ZOOM_MAX);
}

/** The text zoom after one Alt + wheel step; rounded to hundredths so the steps stay even. */
export function wheelZoom(zoom: number, deltaY: number): number {
  const next = deltaY < 0 ? zoom + ZOOM_STEP : zoom - ZOOM_STEP;
  return clampZoom(Math.round(next * 100) / 100);
}

/** An image note's window after one wheel step: 8 % per step, aspect kept, 80 pixels at least. */
export function imageWheelSize(width: number, height: number, deltaY: number): { width: number; height: number } {
  const factor = deltaY < 0 ? 1.08 : 0.92;
  let w = width * factor;
  let h = height * factor;
  const shorter = Math.min(w, h);
  if (shorter < IMAGE_MIN_SIDE) {
    const scale = IMAGE_MIN_SIDE / shorter;
    w *= scale;
    h *= scale;
  }
  return { width: Math.round(w), height: Math.round(h) };
}

/** The size of a text note's form. */
export function formSize(
  form: NoteSizeMode,
  note: Pick<NoteSnapshot, 'mediumWidth'> | undefined,
  currentWidth: number | undefined,
  currentlyStrip: boolean,
  innerWidth: number | undefined,
): { width: number; height: number } {
  if (form === 'large') return { width: LARGE_SIZE, height: LARGE_SIZE };
  const candidates = [note?.mediumWidth, currentlyStrip ? currentWidth : undefined, innerWidth, LARGE_SIZE];
  const width = candidates.find((v) => typeof v === 'number' && Number.isFinite(v) && v > 0) as number;
  return { width: Math.max(NOTE_MIN_SIZE, width), height: STRIP_HEIGHT };
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** 8 pixels below the control, else above it, always 8 pixels inside the window; centred without one. */
export function dayPickerPosition(anchor: Rect | null, view: { width: number; height: number }): { left: number; top: number } {
  const { width, height, gap } = DAY_PICKER;
  const keep = (value: number, size: number, room: number) => Math.max(gap, Math.min(value, room - size - gap));
  if (!anchor) return { left: keep((view.width - width) / 2, width, view.width), top: keep((view.height - height) / 2, height, view.height) };
  const below = anchor.top + anchor.height + gap;
  const top = below + height + gap <= view.height ? below : anchor.top - gap - height;
  return { left: keep(anchor.left, width, view.width), top: keep(top, height, view.height) };
}

export function contextMenuPosition(x: number, y: number, view: { width: number; height: number }): { left: number; top: number } {
  const { width, height, inset } = CONTEXT_MENU;
  return {
    left: Math.max(inset, Math.min(x, view.width - width - inset)),
    top: Math.max(inset, Math.min(y, view.height - height - inset)),
  };
}

/** The 42 days of a month view whose weeks start on Monday. */
export function mondayMonthGrid(year: number, monthIndex: number): number[] {
  const first = new Date(year, monthIndex, 1).getTime();
  const weekday = (new Date(first).getDay() + 6) % 7;
  const start = addDays(first, -weekday);
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

function randomBase36(length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function newScheduleEntry(
  text: string,
  options: { priority?: ScheduleGrade; day?: number | null; tagIds: string[]; sourceItemId?: string },
  now: number = Date.now(),
): ScheduleItem {
  return {
    id: `schedule_${now}_${randomBase36(5)}`,
    text,
    done: false,
    priority: normalizePriority(options.priority),
    startAt: options.day === null ? undefined : startOfDay(options.day ?? now),
    allDay: true,
    tagIds: options.tagIds,
    sourceItemId: options.sourceItemId,
    createdAt: now,
    updatedAt: now,
  };
}

/** The committed title: trimmed, else the previous one, else the content, else the default. */
export function committedTitle(input: string, previous: string | undefined, content: string | undefined, fallback: string): string {
  const trimmed = input.trim();
  if (trimmed) return trimmed;
  return previous || content || fallback;
}

export function isScreenshotItem(itemId: string | undefined): boolean {
  return typeof itemId === 'string' && itemId.startsWith('snip_');
}

export function readScheduleItems(note: Partial<NoteSnapshot> | undefined): ScheduleItem[] {
  const list = note?.scheduleItems;
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is ScheduleItem => Boolean(e) && typeof e === 'object' && typeof (e as ScheduleItem).id === 'string')
    .map((e) => ({ ...e, priority: normalizePriority(e.priority), allDay: e.allDay ?? true, tagIds: Array.isArray(e.tagIds) ? e.tagIds : [] }));
}
