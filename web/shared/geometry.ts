// Window geometry constants and the sizes and trigger positions kept in local storage.
import { readText, removeKey, writeText } from './storage';

export const DEFAULT_MOBREL_WIDTH = 960;
export const DEFAULT_MOBREL_HEIGHT = 800;
export const MIN_MOBREL_WIDTH = 880;
export const MIN_MOBREL_HEIGHT = 560;
export const MOBREL_SLIDE_MS = 350;
export const MOBREL_SIZE_DEFAULT_VERSION = '2026-08-min-workspace-880x560';
export const WINDOW_WIDTH_ALLOWANCE = 20;
export const EDGE_STRIP_HEIGHT = 96;
export const STRIP_HOVER_DELAY_MS = 140;
export const FLOAT_SQUARE_SIZE = 56;
export const TRIGGER_MARGIN = 24;
export const FLOAT_HOVER_DELAY_MS = 800;
export const TRIGGER_QUIET_MS = 1200;
export const TRIGGER_POSITION_DEFAULT_VERSION = '2026-05-right-bottom-float-center-edge';

export const STORAGE_KEYS = {
  width: 'mobrel_width',
  height: 'mobrel_height',
  sizeVersion: 'mobrel_size_default_version',
  triggerMode: 'mobrel_trigger_mode',
  floatX: 'mobrel_float_x',
  floatY: 'mobrel_float_y',
  edgeStripY: 'mobrel_edge_strip_y',
  triggerPositionVersion: 'mobrel_trigger_position_default_version',
} as const;

export type MobrelMode = 'edge' | 'float';

interface ScreenArea {
  left: number;
  top: number;
  width: number;
  height: number;
}

function availableScreen(): ScreenArea {
  const s = (typeof window !== 'undefined' ? window.screen : undefined) as
    | (Screen & { availLeft?: number; availTop?: number })
    | undefined;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    left: num(s?.availLeft),
    top: num(s?.availTop),
    width: num(s?.availWidth),
    height: num(s?.availHeight),
  };
}

// Taken once: the mobrel's upper bounds do not follow later screen changes.
const screenAtLoad = availableScreen();
export const MAX_MOBREL_WIDTH = Math.max(MIN_MOBREL_WIDTH, screenAtLoad.width - 120);
export const MAX_MOBREL_HEIGHT = Math.max(MIN_MOBREL_HEIGHT, screenAtLoad.height);

export function clamp(value: number, min: number, max: number): number {
  return Math.min(Math.max(value, min), max);
}

/** A stored number, or undefined when missing, blank or not finite. */
export function readStoredNumber(key: string): number | undefined {
  const text = readText(key);
  if (text === null || text.trim() === '') return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

/** Drops widths left by older defaults (about 400 pixels) once per defaults version. */
export function cleanStoredMobrelSize(): void {
  if (readText(STORAGE_KEYS.sizeVersion) === MOBREL_SIZE_DEFAULT_VERSION) return;
  const width = readStoredNumber(STORAGE_KEYS.width);
  if (width === undefined || width === 0 || Math.abs(width - 400) <= 2) {
    removeKey(STORAGE_KEYS.width);
  }
  writeText(STORAGE_KEYS.sizeVersion, MOBREL_SIZE_DEFAULT_VERSION);
}

export interface MobrelSize {
  width: number;
  height: number;
}

export function getStoredMobrelSize(): MobrelSize {
  cleanStoredMobrelSize();
  const width = readStoredNumber(STORAGE_KEYS.width);
  const height = readStoredNumber(STORAGE_KEYS.height);
  return {
    width: clamp(width || DEFAULT_MOBREL_WIDTH, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH),
    height: clamp(height || DEFAULT_MOBREL_HEIGHT, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT),
  };
}

export function storeMobrelSize(size: MobrelSize): void {
  writeText(STORAGE_KEYS.width, String(size.width));
  writeText(STORAGE_KEYS.height, String(size.height));
}

export function getStoredTriggerMode(): MobrelMode {
  return readText(STORAGE_KEYS.triggerMode) === 'float' ? 'float' : 'edge';
}

export function storeTriggerMode(mode: MobrelMode): void {
  writeText(STORAGE_KEYS.triggerMode, mode);
}

/** Drops trigger positions that older versions stored by default, once per version. */
export function cleanStoredTriggerPosition(): void {
  if (readText(STORAGE_KEYS.triggerPositionVersion) === TRIGGER_POSITION_DEFAULT_VERSION) return;
  const area = availableScreen();
  const oldX = area.left + TRIGGER_MARGIN;
  const oldY = area.top + Math.max(TRIGGER_MARGIN, area.height - FLOAT_SQUARE_SIZE - TRIGGER_MARGIN);
  const x = readStoredNumber(STORAGE_KEYS.floatX);
  const y = readStoredNumber(STORAGE_KEYS.floatY);
  if (x !== undefined && y !== undefined) {
    const atOrigin = x === 0 && y === 0;
    const atOldDefault = Math.abs(x - oldX) <= 2 && Math.abs(y - oldY) <= 2;
    if (atOrigin || atOldDefault) {
      removeKey(STORAGE_KEYS.floatX);
      removeKey(STORAGE_KEYS.floatY);
    }
  }
  if (readStoredNumber(STORAGE_KEYS.edgeStripY) === area.top) removeKey(STORAGE_KEYS.edgeStripY);
  writeText(STORAGE_KEYS.triggerPositionVersion, TRIGGER_POSITION_DEFAULT_VERSION);
}

export interface ScreenPoint {
  x: number;
  y: number;
}

/** The floating square's position; by default 24 pixels inside the bottom-right corner. */
export function getStoredFloatPosition(): ScreenPoint {
  cleanStoredTriggerPosition();
  const area = availableScreen();
  const inset = FLOAT_SQUARE_SIZE + TRIGGER_MARGIN;
  return {
    x:
      readStoredNumber(STORAGE_KEYS.floatX) ??
      area.left + Math.max(TRIGGER_MARGIN, area.width - inset),
    y:
      readStoredNumber(STORAGE_KEYS.floatY) ??
      area.top + Math.max(TRIGGER_MARGIN, area.height - inset),
  };
}

export function storeFloatPosition(x: number, y: number): void {
  writeText(STORAGE_KEYS.floatX, String(Math.round(x)));
  writeText(STORAGE_KEYS.floatY, String(Math.round(y)));
}

/** The edge strip's top, kept on the screen; centred by default. */
export function getStoredEdgeStripY(): number {
  cleanStoredTriggerPosition();
  const area = availableScreen();
  const top = area.top;
  const lowest = top + area.height - EDGE_STRIP_HEIGHT;
  const stored = readStoredNumber(STORAGE_KEYS.edgeStripY);
  const value =
    stored ?? top + Math.max(0, Math.round((area.height - EDGE_STRIP_HEIGHT) / 2));
  return clamp(value, top, Math.max(top, lowest));
}

export function storeEdgeStripY(y: number): void {
  writeText(STORAGE_KEYS.edgeStripY, String(Math.round(y)));
}
