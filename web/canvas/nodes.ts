// Canvas nodes: kinds, ids, serialising for the store and normalising what was loaded.
import { sanitizeItem } from '../library/items';
import { canvasTexts } from './strings';
import type { BoardSize, Box, CanvasNodeRecord, CanvasRecord, CanvasState } from './types';

export const PROJECT_ID = 'default';
export const LIBRARY_ID = 'default';
export const DEFAULT_CANVAS_ID = 'default';

export const MIN_SCALE = 0.08;
export const MAX_SCALE = 4;
export const DEFAULT_BOARD: Readonly<BoardSize> = Object.freeze({ width: 3200, height: 2200 });
export const MAX_BOARD_SIDE = 20000;
export const BOARD_STEP = 1400;
export const MAX_INLINE_OUTPUT_THUMBNAIL = 96 * 1024;

export const AI_NODE_TYPES = new Set([
  'image-generator',
  'video-generator',
  'frame-interpolation',
  'image-enhancement',
  'video-enhancement',
  'workflow',
]);
export const GENERATED_COPY_TYPES = new Set(['generated-image', 'generated-video']);

export function clampNumber(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export function clampScale(scale: number): number {
  return clampNumber(Number.isFinite(scale) ? scale : 1, MIN_SCALE, MAX_SCALE);
}

function finite(value: unknown): number | undefined {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
}

// ---- kinds ----

export function isAiNode(node: CanvasNodeRecord): boolean {
  return typeof node.ai?.type === 'string' && AI_NODE_TYPES.has(node.ai.type);
}

export function isWorkflowNode(node: CanvasNodeRecord): boolean {
  return node.ai?.type === 'workflow';
}

export function isGeneratedCopy(node: CanvasNodeRecord): boolean {
  return typeof node.ai?.type === 'string' && GENERATED_COPY_TYPES.has(node.ai.type);
}

export function isImageNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'image' && (!node.ai || node.ai.type === 'generated-image');
}

export function isVideoNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'video' && (!node.ai || node.ai.type === 'generated-video');
}

export function isPlainTextNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'text' && !node.ai && node.textMode === 'plain';
}

export function isThreeSceneNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'three-scene' && Boolean(node.threeScene);
}

/** The box a node occupies on the board (AI cards are laid out by their own area; here as stored). */
export function layoutBox(node: CanvasNodeRecord): Box {
  return { x: node.x, y: node.y, width: node.width, height: node.height };
}

// ---- ids ----

function randomBase36(length: number): string {
  let out = '';
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  for (const b of bytes) out += (b % 36).toString(36);
  return out;
}

export function randomId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now().toString(36)}-${randomBase36(12)}`;
}

/** "canvas_" + kind + "_" + canvas + "_" + n + "_" + five random base-36 characters, made safe. */
export function makeCanvasNodeId(n: string, kind: string, canvasId: string): string {
  const raw = `canvas_${kind}_${canvasId}_${n}_${randomBase36(5)}`;
  return raw.replace(/[^A-Za-z0-9_-]/g, '_');
}

export function makeCanvasGroupId(now = Date.now()): string {
  return `canvas_group_${now.toString(36)}_${randomBase36(6)}`;
}

// ---- serialising ----

const INLINE_IMAGE = /^data:image\/[^;,]*;base64,/i;

/** The node as the store keeps it: no oversized inline thumbnails. An unchanged node stays the same object. */
export function serializeCanvasNode(node: CanvasNodeRecord): CanvasNodeRecord {
  const item = node.item ? sanitizeItem(node.item) : node.item;
  const outputs = node.ai?.outputs;
  let nextOutputs = outputs;
  if (Array.isArray(outputs)) {
    let changed = false;
    const mapped = outputs.map((output) => {
      const thumb = output?.thumbnail;
      if (typeof thumb === 'string' && thumb.length > MAX_INLINE_OUTPUT_THUMBNAIL && INLINE_IMAGE.test(thumb)) {
        changed = true;
        const copy = { ...output };
        delete copy.thumbnail;
        return copy;
      }
      return output;
    });
    if (changed) nextOutputs = mapped;
  }
  if (item === node.item && nextOutputs === outputs) return node;
  const next: CanvasNodeRecord = { ...node, item };
  if (nextOutputs !== outputs && node.ai) next.ai = { ...node.ai, outputs: nextOutputs };
  return next;
}

export function serializeNodes(nodes: readonly CanvasNodeRecord[]): CanvasNodeRecord[] {
  return nodes.map(serializeCanvasNode);
}

// ---- loading ----

function isPlayableVideoOutput(output: { url?: unknown; path?: unknown; mediaType?: unknown }): boolean {
  const source = [output.url, output.path].find((v) => typeof v === 'string' && v.trim() !== '') as string | undefined;
  if (!source) return false;
  if (/^data:image\//i.test(source)) return false;
  if (output.mediaType === 'image') return false;
  return true;
}

/** A loaded node: serialised, interrupted generations marked failed. */
export function normalizeLoadedNode(
  raw: unknown,
  activeRunIds: ReadonlySet<string>,
  now = Date.now(),
): CanvasNodeRecord | null {
  if (!raw || typeof raw !== 'object' || typeof (raw as CanvasNodeRecord).id !== 'string') return null;
  let node = serializeCanvasNode(raw as CanvasNodeRecord);
  const fix = (x: number | undefined, fallback: number) => (x === undefined ? fallback : x);
  const x = fix(finite(node.x), 0);
  const y = fix(finite(node.y), 0);
  const width = fix(finite(node.width), 240);
  const height = fix(finite(node.height), 180);
  if (x !== node.x || y !== node.y || width !== node.width || height !== node.height) {
    node = { ...node, x: Math.max(0, x), y: Math.max(0, y), width, height };
  }
  if (!node.item || typeof node.item !== 'object') node = { ...node, item: { id: node.id, type: 'text' } };
  // A 3D analysis does not outlive the page that ran it.
  if (node.item.type === 'three-scene' && node.threeScene?.status === 'working') {
    node = { ...node, threeScene: { ...node.threeScene, status: 'error', error: canvasTexts.interrupted } };
  }
  const ai = node.ai;
  if (!ai || activeRunIds.has(node.id)) return node;
  if (ai.type === 'video-generator' && ai.status === 'success' && Array.isArray(ai.outputs)) {
    const succeeded = ai.outputs.filter((o) => o?.status === 'success');
    if (succeeded.length > 0 && !succeeded.some(isPlayableVideoOutput)) {
      return { ...node, ai: { ...ai, status: 'error', error: canvasTexts.invalidVideo } };
    }
  }
  if (ai.status === 'working') {
    const outputs = Array.isArray(ai.outputs)
      ? ai.outputs.map((o) => (o?.status === 'success' ? o : { ...o, status: 'error', error: canvasTexts.interrupted }))
      : ai.outputs;
    return {
      ...node,
      ai: {
        ...ai,
        status: 'error',
        error: typeof ai.error === 'string' && ai.error ? ai.error : canvasTexts.interrupted,
        generatedAt: finite(ai.generatedAt) ?? now,
        outputs,
      },
    };
  }
  return node;
}

export interface NormalizeOptions {
  activeRunNodeIds?: ReadonlySet<string>;
}

/** A loaded state with every value made usable; nothing is rejected. */
export function normalizeCanvasState(value: unknown, options: NormalizeOptions = {}): CanvasState {
  const v = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const size = (v.size && typeof v.size === 'object' ? v.size : {}) as Record<string, unknown>;
  const scroll = (v.scroll && typeof v.scroll === 'object' ? v.scroll : {}) as Record<string, unknown>;
  const active = options.activeRunNodeIds ?? new Set<string>();
  const items: CanvasNodeRecord[] = [];
  if (Array.isArray(v.items)) {
    for (const raw of v.items) {
      const node = normalizeLoadedNode(raw, active);
      if (node) items.push(node);
    }
  }
  return {
    items,
    size: {
      width: clampNumber(finite(size.width) || DEFAULT_BOARD.width, DEFAULT_BOARD.width, MAX_BOARD_SIDE),
      height: clampNumber(finite(size.height) || DEFAULT_BOARD.height, DEFAULT_BOARD.height, MAX_BOARD_SIDE),
    },
    scroll: { left: Math.max(0, finite(scroll.left) ?? 0), top: Math.max(0, finite(scroll.top) ?? 0) },
    scale: clampScale(finite(v.scale) ?? 1),
    updatedAt: finite(v.updatedAt) ?? 0,
  };
}

/** The board a loaded node set needs: the minimum grown in steps of 1400 past every node. */
export function boardSizeForNodes(nodes: readonly CanvasNodeRecord[]): BoardSize {
  let { width, height } = DEFAULT_BOARD;
  for (const n of nodes) {
    width = Math.max(width, Math.ceil((n.x + n.width + BOARD_STEP * 0.35) / BOARD_STEP) * BOARD_STEP);
    height = Math.max(height, Math.ceil((n.y + n.height + BOARD_STEP * 0.35) / BOARD_STEP) * BOARD_STEP);
  }
  return { width, height };
}

/** Newest first by sort order, then by creation. */
export function sortCanvases(list: readonly CanvasRecord[]): CanvasRecord[] {
  return [...list].sort((a, b) => (b.sortOrder ?? 0) - (a.sortOrder ?? 0) || (b.createdAt ?? 0) - (a.createdAt ?? 0));
}

export function fallbackCanvasRecord(now = Date.now()): CanvasRecord {
  return {
    id: DEFAULT_CANVAS_ID,
    projectId: PROJECT_ID,
    libraryId: LIBRARY_ID,
    name: canvasTexts.defaultCanvasName,
    sortOrder: 0,
    isActive: true,
    isSnapshot: false,
    createdAt: now,
    updatedAt: now,
    lastOpenedAt: now,
  };
}

export function deepCopy<T>(value: T): T {
  try {
    return structuredClone(value);
  } catch {
    return JSON.parse(JSON.stringify(value)) as T;
  }
}
