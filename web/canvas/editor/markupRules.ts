// The markup editor's rules: editing resolution, tap and drag shapes, the crop rectangle, the
// snapshot history with redo, and the saved node's record and place.
import { fitMediaSize } from '../additions';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';

export const MAX_EDIT_SIDE = 2048;
export const HISTORY_LIMIT = 24;
export const MIN_CROP = 4;
export const SIZE_RANGE = { min: 4, max: 120, initial: 26 } as const;
export const OPACITY_RANGE = { min: 0.1, max: 1, initial: 0.72 } as const;
export const COLORS = ['#ef4444', '#f59e0b', '#22c55e', '#06b6d4', '#3b82f6', '#a855f7', '#ec4899', '#ffffff', '#111827'] as const;

export type MarkupTool = 'brush' | 'crop' | 'eraser' | 'rectangle' | 'circle' | 'ellipse';
export type ShapeTool = Extract<MarkupTool, 'rectangle' | 'circle' | 'ellipse'>;

export interface Point {
  x: number;
  y: number;
}
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The natural size scaled down so the longer side is at most 2048 (never enlarged). */
export function editingSize(width: number, height: number): { width: number; height: number } {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  const k = Math.min(1, MAX_EDIT_SIDE / Math.max(w, h));
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}

export function clampSize(n: number): number {
  return Math.min(SIZE_RANGE.max, Math.max(SIZE_RANGE.min, Math.round(n)));
}

export function clampOpacity(n: number): number {
  return Math.min(OPACITY_RANGE.max, Math.max(OPACITY_RANGE.min, n));
}

/** The box a shape drag (or tap) covers. */
export function shapeBox(tool: ShapeTool, a: Point, b: Point, size: number): Rect {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  if (Math.abs(dx) < 2 && Math.abs(dy) < 2) {
    const s = Math.max(16, size);
    const h = tool === 'ellipse' ? 0.62 * s : s;
    return { x: a.x - s / 2, y: a.y - h / 2, width: s, height: h };
  }
  if (tool === 'circle') {
    const side = Math.max(1, Math.min(Math.abs(dx), Math.abs(dy)));
    return { x: dx < 0 ? a.x - side : a.x, y: dy < 0 ? a.y - side : a.y, width: side, height: side };
  }
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.max(1, Math.abs(dx)), height: Math.max(1, Math.abs(dy)) };
}

/** The crop rectangle between two points, clamped to the image; none under 4 pixels a side. */
export function cropRect(a: Point, b: Point, width: number, height: number): Rect | null {
  const cx = (v: number) => Math.min(width, Math.max(0, v));
  const cy = (v: number) => Math.min(height, Math.max(0, v));
  const x0 = cx(Math.min(a.x, b.x));
  const x1 = cx(Math.max(a.x, b.x));
  const y0 = cy(Math.min(a.y, b.y));
  const y1 = cy(Math.max(a.y, b.y));
  if (x1 - x0 < MIN_CROP || y1 - y0 < MIN_CROP) return null;
  const x = Math.round(x0);
  const y = Math.round(y0);
  return { x, y, width: Math.round(x1) - x, height: Math.round(y1) - y };
}

export function canApplyCrop(rect: Rect | null): rect is Rect {
  return Boolean(rect && rect.width >= MIN_CROP && rect.height >= MIN_CROP);
}

/** Snapshots of the markup layer (oldest first) and the redo list (newest first). */
export class MarkupHistory {
  entries: string[] = [];
  redo: string[] = [];

  reset(first: string): void {
    this.entries = [first];
    this.redo = [];
  }

  record(snapshot: string): void {
    if (this.entries[this.entries.length - 1] !== snapshot) {
      this.entries = [...this.entries, snapshot].slice(-HISTORY_LIMIT);
    }
    this.redo = [];
  }

  get canUndo(): boolean {
    return this.entries.length >= 2;
  }

  /** The entry to draw after an undo, or null. */
  undo(): string | null {
    if (!this.canUndo) return null;
    const newest = this.entries[this.entries.length - 1];
    this.entries = this.entries.slice(0, -1);
    this.redo = [newest, ...this.redo].slice(0, HISTORY_LIMIT);
    return this.entries[this.entries.length - 1];
  }

  /** The entry to draw after a redo, or null. */
  redoStep(): string | null {
    if (this.redo.length === 0) return null;
    const [next, ...rest] = this.redo;
    this.redo = rest;
    this.entries = [...this.entries, next].slice(-HISTORY_LIMIT);
    return next;
  }
}

export interface MarkupEdit {
  targetId: string;
  source: string;
  baseDataUrl: string;
  name: string;
  x: number;
  y: number;
  nodeWidth: number;
  nodeHeight: number;
  width: number;
  height: number;
  /** The local file behind `source`, read for the full-quality image. */
  sourcePath?: string;
}

/** The new image node beside the source (the source stays as it is). */
export function markupNode(edit: MarkupEdit, dataUrl: string, canvasId: string, now = Date.now(), size = fitMediaSize(edit.width, edit.height)): CanvasNodeRecord {
  const id = randomId();
  return {
    id: makeCanvasNodeId(id, 'image', canvasId),
    item: {
      id,
      type: 'image',
      content: `${edit.name} 标记`,
      name: `${edit.name} 标记.png`,
      url: dataUrl,
      path: dataUrl,
      sourceUrl: edit.source,
      originalUrl: edit.source,
      remark: '画布画笔标记 / AI 修改参考图',
      createdAt: now,
      isQuickAccess: false,
    },
    x: edit.x + Math.min(edit.nodeWidth + 48, 360),
    y: edit.y + 28,
    width: size.width,
    height: size.height,
  };
}
