// Selection, resize, marquee, autoscroll and paste: the pure rules of the board's gestures.
import { deepCopy, makeCanvasGroupId, makeCanvasNodeId, randomId } from './nodes';
import type { Box, CanvasNodeRecord } from './types';

export const MOVE_THRESHOLD = 1.5;
export const MIN_NODE_SIDE = 80;
export const MAX_NODE_SIDE = 1200;
export const MARQUEE_MIN = 4;
export const AUTOSCROLL_ZONE = 76;
export const AUTOSCROLL_SPEED = 34 * 0.42;
export const INTERACTION_END_MS = 900;
export const MENU_WIDTH = 196;
export const MENU_HEIGHT = 420;
export const PASTE_OFFSET = 54;
export const PASTE_STEP = 6;
export const PASTE_MIN = 24;

export type Corner = 'nw' | 'ne' | 'sw' | 'se';

/**
 * The ids with every node of the same workflow module and of the same canvas group, until
 * nothing more joins.
 */
export function expandWithGroups(nodes: readonly CanvasNodeRecord[], ids: Iterable<string>): string[] {
  const result = new Set(ids);
  if (result.size === 0) return [];
  // Each round reads the listed nodes' modules and groups in one pass over the list: on a board of
  // thousands of nodes a table by id cost more than the scans (a marquee's release paid it).
  for (;;) {
    const workflows = new Set<string>();
    const groups = new Set<string>();
    for (const n of nodes) {
      if (!result.has(n.id)) continue;
      const wf = n.workflowGroup as { id?: unknown; singleNodeEditing?: unknown } | undefined;
      if (wf && typeof wf.id === 'string' && !wf.singleNodeEditing) workflows.add(wf.id);
      if (n.canvasGroup?.id) groups.add(n.canvasGroup.id);
    }
    // Nothing listed belongs to a module or group: no other node can join.
    if (workflows.size === 0 && groups.size === 0) break;
    let changed = false;
    for (const n of nodes) {
      if (result.has(n.id)) continue;
      const wf = n.workflowGroup as { id?: unknown } | undefined;
      if ((wf && typeof wf.id === 'string' && workflows.has(wf.id)) || (n.canvasGroup?.id && groups.has(n.canvasGroup.id))) {
        result.add(n.id);
        changed = true;
      }
    }
    if (!changed) break;
  }
  return [...result];
}

/** The selection after a press on a node (additive: Shift or the primary modifier). */
export function pressSelection(
  nodes: readonly CanvasNodeRecord[],
  current: readonly string[],
  nodeId: string,
  additive: boolean,
): string[] {
  const group = expandWithGroups(nodes, [nodeId]);
  const selected = new Set(current);
  const allSelected = group.every((id) => selected.has(id));
  let next: string[];
  if (allSelected) next = additive ? current.filter((id) => !group.includes(id)) : [...current];
  else next = additive ? [...current, ...group.filter((id) => !selected.has(id))] : group;
  if (next.length === 0) next = group;
  return expandWithGroups(nodes, next);
}

/** The box of a single-node resize: the aspect ratio kept, the opposite corner fixed. */
export function resizeSingle(start: Box, corner: Corner, dx: number, dy: number): Box {
  const aspect = start.width / Math.max(1, start.height);
  const west = corner === 'nw' || corner === 'sw';
  const north = corner === 'nw' || corner === 'ne';
  const cw = west ? start.width - dx : start.width + dx;
  const ch = north ? start.height - dy : start.height + dy;
  const width = Math.min(MAX_NODE_SIDE, Math.max(MIN_NODE_SIDE, Math.max(cw, ch * aspect)));
  const height = width / aspect;
  return {
    x: Math.max(0, west ? start.x + start.width - width : start.x),
    y: Math.max(0, north ? start.y + start.height - height : start.y),
    width,
    height,
  };
}

/** Every node's box of a group resize; the bounds scale around the opposite corner. */
export function resizeGroup(bounds: Box, boxes: ReadonlyMap<string, Box>, corner: Corner, dx: number, dy: number): Map<string, Box> {
  const aspect = bounds.width / Math.max(1, bounds.height);
  const west = corner === 'nw' || corner === 'sw';
  const north = corner === 'nw' || corner === 'ne';
  const cw = west ? bounds.width - dx : bounds.width + dx;
  const ch = north ? bounds.height - dy : bounds.height + dy;
  const width = Math.max(120, Math.max(cw, ch * aspect));
  const height = width / aspect;
  const bx = Math.max(0, west ? bounds.x + bounds.width - width : bounds.x);
  const by = Math.max(0, north ? bounds.y + bounds.height - height : bounds.y);
  const factor = width / Math.max(1, bounds.width);
  const out = new Map<string, Box>();
  for (const [id, b] of boxes) {
    out.set(id, {
      x: Math.max(0, bx + (b.x - bounds.x) * factor),
      y: Math.max(0, by + (b.y - bounds.y) * factor),
      width: Math.max(48, b.width * factor),
      height: Math.max(36, b.height * factor),
    });
  }
  return out;
}

export function rectFromPoints(a: { x: number; y: number }, b: { x: number; y: number }): Box {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function isMarqueeClick(rect: Box): boolean {
  return rect.width < MARQUEE_MIN && rect.height < MARQUEE_MIN;
}

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/**
 * The selection a finished marquee leaves; a click clears it unless additive. `near` gives the nodes
 * overlapping a rectangle (a spatial index), so only the nodes under the marquee are tested.
 */
export function marqueeSelection(
  nodes: readonly CanvasNodeRecord[],
  rect: Box,
  base: readonly string[],
  additive: boolean,
  view: Box | null,
  near: (rect: Box) => readonly CanvasNodeRecord[] = (r) => nodes.filter((n) => overlaps(n, r)),
): string[] {
  if (isMarqueeClick(rect)) return additive ? [...base] : [];
  const hits: string[] = [];
  for (const n of near(rect)) {
    if (view && !overlaps(n, view)) continue;
    if (overlaps(n, rect)) hits.push(n.id);
  }
  const merged = additive ? [...base, ...hits.filter((id) => !base.includes(id))] : hits;
  return expandWithGroups(nodes, merged);
}

/** Scroll speed of one autoscroll event along one axis (negative towards the start edge). */
export function autoscrollSpeed(pointer: number, start: number, size: number): number {
  const fromStart = pointer - start;
  const fromEnd = start + size - pointer;
  if (fromStart < AUTOSCROLL_ZONE) {
    const q = Math.min(1, Math.max(0, (AUTOSCROLL_ZONE - fromStart) / AUTOSCROLL_ZONE));
    return -AUTOSCROLL_SPEED * q * q;
  }
  if (fromEnd < AUTOSCROLL_ZONE) {
    const q = Math.min(1, Math.max(0, (AUTOSCROLL_ZONE - fromEnd) / AUTOSCROLL_ZONE));
    return AUTOSCROLL_SPEED * q * q;
  }
  return 0;
}

export function menuPosition(x: number, y: number, windowWidth: number, windowHeight: number) {
  return { left: Math.min(x, windowWidth - MENU_WIDTH), top: Math.max(12, Math.min(y, windowHeight - MENU_HEIGHT)) };
}

const AI_TYPES_IDLE = new Set(['image-generator', 'video-generator', 'frame-interpolation', 'image-enhancement', 'video-enhancement', 'workflow']);

function copyKind(id: string): string {
  if (id.startsWith('canvas_ai_')) return 'ai';
  if (id.startsWith('canvas_rife_')) return 'rife';
  if (id.startsWith('canvas_realesrgan_')) return 'realesrgan';
  return 'node';
}

function resetAi(node: CanvasNodeRecord): void {
  const ai = node.ai;
  if (!ai) return;
  if (typeof ai.type === 'string' && AI_TYPES_IDLE.has(ai.type)) {
    ai.status = 'idle';
    delete ai.error;
  }
  if (ai.type === 'workflow') {
    delete ai.outputs;
    delete ai.generatedAt;
    for (const key of Object.keys(ai)) {
      if (key === 'runtime') delete ai[key];
    }
  }
}

/**
 * Fresh copies of the clipboard's nodes: new ids, offset positions, groups and inputs remapped
 * to the copies (inputs that were not copied are dropped).
 */
export function pasteCopies(
  clipboard: readonly CanvasNodeRecord[],
  canvasId: string,
  point: { x: number; y: number } | null,
  now = Date.now(),
): CanvasNodeRecord[] {
  const source = deepCopy([...clipboard]);
  if (source.length === 0) return [];
  let minX = Infinity;
  let minY = Infinity;
  for (const n of source) {
    minX = Math.min(minX, n.x);
    minY = Math.min(minY, n.y);
  }
  const idMap = new Map<string, string>();
  const groupMap = new Map<string, string>();
  const copies = source.map((node, index) => {
    const itemId = randomId();
    const id = makeCanvasNodeId(itemId, copyKind(node.id), canvasId);
    idMap.set(node.id, id);
    const dx = point ? point.x - minX : PASTE_OFFSET + PASTE_STEP * index;
    const dy = point ? point.y - minY : PASTE_OFFSET + PASTE_STEP * index;
    const copy: CanvasNodeRecord = {
      ...node,
      id,
      x: Math.max(PASTE_MIN, node.x + dx),
      y: Math.max(PASTE_MIN, node.y + dy),
      item: { ...node.item, id: itemId, createdAt: now + index },
    };
    resetAi(copy);
    if (node.canvasGroup?.id) {
      let gid = groupMap.get(node.canvasGroup.id);
      if (!gid) {
        gid = makeCanvasGroupId(now);
        groupMap.set(node.canvasGroup.id, gid);
      }
      copy.canvasGroup = { id: gid, name: node.canvasGroup.name };
    }
    return copy;
  });
  for (const copy of copies) {
    if (Array.isArray(copy.inputs)) {
      copy.inputs = copy.inputs.map((id) => idMap.get(id)).filter((id): id is string => typeof id === 'string');
    }
    const scene = copy.threeScene as { sourceImageIds?: unknown } | undefined;
    if (scene && Array.isArray(scene.sourceImageIds)) {
      scene.sourceImageIds = scene.sourceImageIds.map((id) => (typeof id === 'string' ? idMap.get(id) ?? id : id));
    }
  }
  return copies;
}
