// Auto-arrange: a pure layout of nodes so that generation pipelines read from left to right,
// generators flanked by their inputs and outputs, loose material packed in compact blocks.
import { isAiNode, isGeneratedCopy } from './nodes';
import type { Box, CanvasNodeRecord } from './types';

export interface LayoutNode {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  inputs?: readonly string[];
  layoutRole?: 'generator' | 'output';
  outputOf?: string;
}

export interface LayoutParameters {
  startX: number;
  startY: number;
  columnGap: number;
  masonryColumnGap: number;
  rowGap: number;
  sectionGap: number;
  maxLayerHeight: number;
  maxMasonryWidth: number;
  maxMasonryColumns: number;
  maxReferenceColumns: number;
  maxGroupColumns: number;
  looseGroupSize: number;
  groupColumnGap: number;
  groupRowGap: number;
  gridSize: number;
}

export const DEFAULT_LAYOUT: Omit<LayoutParameters, 'startX' | 'startY'> = {
  columnGap: 104,
  masonryColumnGap: 56,
  rowGap: 46,
  sectionGap: 120,
  maxLayerHeight: 1800,
  maxMasonryWidth: 2400,
  maxMasonryColumns: 5,
  maxReferenceColumns: 3,
  maxGroupColumns: 3,
  looseGroupSize: 9,
  groupColumnGap: 176,
  groupRowGap: 152,
  gridSize: 8,
};

export interface LayoutResult {
  placements: Map<string, { x: number; y: number }>;
  bounds: Box | null;
}

type Sized = LayoutNode & { w: number; h: number };
type Placements = Map<string, { x: number; y: number }>;

const side = (v: number) => (Number.isFinite(v) && v >= 1 ? v : 1);

export function snap(v: number, grid = 8): number {
  return Math.max(24, Math.round(v / grid) * grid);
}

function boundsOf(nodes: readonly Sized[], placements: Placements): Box | null {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const n of nodes) {
    const p = placements.get(n.id);
    if (!p) continue;
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x + n.w);
    maxY = Math.max(maxY, p.y + n.h);
  }
  return minX === Infinity ? null : { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
}

/** Layers left to right by the links among the nodes; tall layers wrap into columns. */
function layered(nodes: readonly Sized[], startX: number, startY: number, p: LayoutParameters, out: Placements): void {
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  const inputsOf = nodes.map((n) => (n.inputs ?? []).filter((id) => index.has(id) && id !== n.id).map((id) => index.get(id)!));
  const consumers: number[][] = nodes.map(() => []);
  inputsOf.forEach((ins, i) => ins.forEach((j) => consumers[j].push(i)));
  const layer = nodes.map(() => 0);
  const remaining = inputsOf.map((ins) => new Set(ins).size);
  const served = nodes.map(() => false);
  const queue: number[] = [];
  remaining.forEach((r, i) => r === 0 && queue.push(i));
  while (queue.length > 0) {
    queue.sort((a, b) => a - b);
    const i = queue.shift()!;
    served[i] = true;
    for (const c of new Set(consumers[i])) {
      layer[c] = Math.max(layer[c], layer[i] + 1);
      remaining[c] -= 1;
      if (remaining[c] === 0) queue.push(c);
    }
  }
  const maxLayer = Math.max(0, ...layer.filter((_, i) => served[i]));
  served.forEach((s, i) => {
    if (!s) layer[i] = maxLayer + 1;
  });
  const layers = [...new Set(layer)].sort((a, b) => a - b);
  let x = startX;
  for (const l of layers) {
    const members = nodes.map((_, i) => i).filter((i) => layer[i] === l);
    const centre = (i: number) => {
      const placed = inputsOf[i].map((j) => out.get(nodes[j].id) && { p: out.get(nodes[j].id)!, h: nodes[j].h }).filter(Boolean) as Array<{ p: { y: number }; h: number }>;
      return placed.length === 0 ? Infinity : placed.reduce((s, v) => s + v.p.y + v.h / 2, 0) / placed.length;
    };
    members.sort((a, b) => centre(a) - centre(b) || a - b);
    let columnHeight = 0;
    let columnWidth = 0;
    for (const i of members) {
      const n = nodes[i];
      if (columnHeight > 0 && columnHeight + n.h > p.maxLayerHeight) {
        x += columnWidth + p.columnGap;
        columnHeight = 0;
        columnWidth = 0;
      }
      out.set(n.id, { x, y: startY + columnHeight });
      columnHeight += n.h + p.rowGap;
      columnWidth = Math.max(columnWidth, n.w);
    }
    x += columnWidth + p.columnGap;
  }
}

/** Shortest-column masonry, narrowed until it fits the maximum width. */
function masonry(nodes: readonly Sized[], startX: number, startY: number, p: LayoutParameters, out: Placements): void {
  if (nodes.length === 0) return;
  const avg = nodes.reduce((s, n) => s + n.w, 0) / nodes.length;
  let k = Math.max(1, Math.min(p.maxMasonryColumns, Math.floor((p.maxMasonryWidth + p.masonryColumnGap) / (avg + p.masonryColumnGap)), Math.ceil(Math.sqrt(1.35 * nodes.length))));
  for (;;) {
    const heights = Array(k).fill(0);
    const widths = Array(k).fill(0);
    const spots: Array<{ col: number; y: number }> = [];
    for (const n of nodes) {
      let col = 0;
      for (let c = 1; c < k; c++) if (heights[c] < heights[col]) col = c;
      spots.push({ col, y: startY + heights[col] });
      heights[col] += n.h + p.rowGap;
      widths[col] = Math.max(widths[col], n.w);
    }
    const used = widths.filter((w) => w > 0).length;
    const total = widths.reduce((s, w) => s + w, 0) + p.masonryColumnGap * Math.max(0, used - 1);
    if (used > 1 && total > p.maxMasonryWidth && k > 1) {
      k -= 1;
      continue;
    }
    const xs: number[] = [];
    let x = startX;
    for (let c = 0; c < k; c++) {
      xs.push(x);
      x += widths[c] + p.masonryColumnGap;
    }
    nodes.forEach((n, i) => out.set(n.id, { x: xs[spots[i].col], y: spots[i].y }));
    return;
  }
}

interface Block {
  width: number;
  height: number;
  /** Positions relative to the block. */
  items: Array<{ id: string; x: number; y: number }>;
}

export function gridBlock(nodes: readonly { id: string; w: number; h: number }[], maxColumns: number, columnGap: number, rowGap: number): Block {
  if (nodes.length === 0) return { width: 0, height: 0, items: [] };
  const columns = Math.max(1, Math.min(maxColumns, Math.ceil(Math.sqrt(nodes.length))));
  const rows = Math.ceil(nodes.length / columns);
  const widths = Array(columns).fill(0);
  const heights = Array(rows).fill(0);
  nodes.forEach((n, i) => {
    widths[i % columns] = Math.max(widths[i % columns], n.w);
    heights[Math.floor(i / columns)] = Math.max(heights[Math.floor(i / columns)], n.h);
  });
  const colX = widths.map((_, c) => widths.slice(0, c).reduce((s, w) => s + w, 0) + c * columnGap);
  const rowY = heights.map((_, r) => heights.slice(0, r).reduce((s, h) => s + h, 0) + r * rowGap);
  return {
    width: widths.reduce((s, w) => s + w, 0) + columnGap * (columns - 1),
    height: heights.reduce((s, h) => s + h, 0) + rowGap * (rows - 1),
    items: nodes.map((n, i) => ({ id: n.id, x: colX[i % columns], y: rowY[Math.floor(i / columns)] })),
  };
}

function generatorLayout(nodes: readonly Sized[], p: LayoutParameters, out: Placements): void {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const order = new Map(nodes.map((n, i) => [n.id, i]));
  const isGen = (n: Sized) => n.layoutRole === 'generator';
  const feeding = (id: string, seen = new Set<string>()): Set<string> => {
    const result = new Set<string>();
    if (seen.has(id)) return result;
    seen.add(id);
    for (const input of byId.get(id)?.inputs ?? []) {
      const src = byId.get(input);
      if (!src || input === id) continue;
      if (isGen(src)) result.add(input);
      else for (const g of feeding(input, seen)) result.add(g);
    }
    return result;
  };
  const depthMemo = new Map<string, number>();
  const depth = (id: string, stack = new Set<string>()): number => {
    if (depthMemo.has(id)) return depthMemo.get(id)!;
    if (stack.has(id)) return 0;
    stack.add(id);
    const feeders = [...feeding(id)].filter((g) => g !== id);
    const d = feeders.length === 0 ? 0 : 1 + Math.max(...feeders.map((g) => depth(g, stack)));
    stack.delete(id);
    depthMemo.set(id, d);
    return d;
  };
  const generators = nodes.filter(isGen).sort((a, b) => depth(a.id) - depth(b.id) || order.get(a.id)! - order.get(b.id)!);
  const claimed = new Set(generators.map((g) => g.id));
  const groups = generators.map((g) => ({ generator: g, inputs: [] as Sized[], outputs: [] as Sized[] }));
  for (const group of groups) {
    const visited = new Set<string>();
    const walk = (id: string) => {
      for (const input of byId.get(id)?.inputs ?? []) {
        const n = byId.get(input);
        if (!n || isGen(n) || visited.has(input)) continue;
        visited.add(input);
        if (!claimed.has(input)) {
          claimed.add(input);
          group.inputs.push(n);
        }
        walk(input);
      }
    };
    walk(group.generator.id);
    group.inputs.sort((a, b) => order.get(a.id)! - order.get(b.id)!);
  }
  const groupOf = new Map(groups.map((g) => [g.generator.id, g]));
  for (const n of nodes) {
    if (claimed.has(n.id) || n.layoutRole !== 'output' || !n.outputOf) continue;
    const g = groupOf.get(n.outputOf);
    if (g) {
      g.outputs.push(n);
      claimed.add(n.id);
    }
  }
  const blocks: Block[] = groups.map(({ generator, inputs, outputs }) => {
    const ins = gridBlock(inputs, p.maxReferenceColumns, p.masonryColumnGap, p.rowGap);
    const outs = gridBlock(outputs, Math.min(2, p.maxReferenceColumns), p.masonryColumnGap, p.rowGap);
    const height = Math.max(ins.height, generator.h, outs.height);
    const genX = inputs.length > 0 ? ins.width + p.columnGap : 0;
    const outX = genX + generator.w + p.columnGap;
    const items = [
      ...ins.items.map((i) => ({ ...i, y: i.y + (height - ins.height) / 2 })),
      { id: generator.id, x: genX, y: (height - generator.h) / 2 },
      ...outs.items.map((i) => ({ id: i.id, x: outX + i.x, y: i.y + (height - outs.height) / 2 })),
    ];
    return { width: outputs.length > 0 ? outX + outs.width : genX + generator.w, height, items };
  });
  const loose = nodes.filter((n) => !claimed.has(n.id));
  for (let i = 0; i < loose.length; i += p.looseGroupSize) {
    blocks.push(gridBlock(loose.slice(i, i + p.looseGroupSize), p.maxReferenceColumns, p.masonryColumnGap, p.rowGap));
  }
  const W = blocks.reduce((s, b) => s + b.width, 0) / blocks.length;
  const H = blocks.reduce((s, b) => s + b.height, 0) / blocks.length;
  const columns = Math.max(1, Math.min(p.maxGroupColumns, Math.ceil(Math.sqrt((blocks.length * Math.max(1, H) * 1.6) / Math.max(1, W)))));
  const rows = Math.ceil(blocks.length / columns);
  const colW = Array(columns).fill(0);
  const rowH = Array(rows).fill(0);
  blocks.forEach((b, j) => {
    colW[j % columns] = Math.max(colW[j % columns], b.width);
    rowH[Math.floor(j / columns)] = Math.max(rowH[Math.floor(j / columns)], b.height);
  });
  blocks.forEach((b, j) => {
    const c = j % columns;
    const r = Math.floor(j / columns);
    const cellX = p.startX + colW.slice(0, c).reduce((s, w) => s + w, 0) + c * p.groupColumnGap;
    const cellY = p.startY + rowH.slice(0, r).reduce((s, h) => s + h, 0) + r * p.groupRowGap;
    const ox = cellX + (colW[c] - b.width) / 2;
    const oy = cellY + (rowH[r] - b.height) / 2;
    for (const item of b.items) out.set(item.id, { x: ox + item.x, y: oy + item.y });
  });
}

/** The layout of the given nodes: generator blocks when any node generates, else links and masonry. */
export function layoutCanvasNodes(input: readonly LayoutNode[], parameters: Partial<LayoutParameters> & { startX: number; startY: number }): LayoutResult {
  const p: LayoutParameters = { ...DEFAULT_LAYOUT, ...parameters };
  const nodes: Sized[] = input.map((n) => ({ ...n, w: side(n.width), h: side(n.height) }));
  const out: Placements = new Map();
  if (nodes.some((n) => n.layoutRole === 'generator')) {
    generatorLayout(nodes, p, out);
  } else {
    const ids = new Set(nodes.map((n) => n.id));
    const linked = new Set<string>();
    for (const n of nodes) {
      for (const input of n.inputs ?? []) {
        if (input === n.id || !ids.has(input)) continue;
        linked.add(input);
        linked.add(n.id);
      }
    }
    const linkedNodes = nodes.filter((n) => linked.has(n.id));
    const loose = nodes.filter((n) => !linked.has(n.id));
    layered(linkedNodes, p.startX, p.startY, p, out);
    const linkedBounds = boundsOf(linkedNodes, out);
    masonry(loose, p.startX, linkedBounds ? linkedBounds.y + linkedBounds.height + p.sectionGap : p.startY, p, out);
  }
  for (const [id, v] of out) out.set(id, { x: snap(v.x, p.gridSize), y: snap(v.y, p.gridSize) });
  return { placements: out, bounds: boundsOf(nodes, out) };
}

// ---- the command's roles ----

/** Compared trimmed; drive-letter paths with forward slashes and in lower case. */
export function normalizeSource(text: unknown): string {
  if (typeof text !== 'string') return '';
  const t = text.trim();
  return /^[a-zA-Z]:[\\/]/.test(t) ? t.replace(/\\/g, '/').toLowerCase() : t;
}

/** The layout input of the chosen nodes, in the order y, then x, then creation. */
export function layoutInput(nodes: readonly CanvasNodeRecord[]): LayoutNode[] {
  const sorted = [...nodes].sort((a, b) => a.y - b.y || a.x - b.x || (a.item.createdAt ?? 0) - (b.item.createdAt ?? 0));
  const generators = sorted.filter(isAiNode);
  const sourcesOf = new Map(
    generators.map((g) => [
      g.id,
      new Set((g.ai?.outputs ?? []).flatMap((o) => [o.path, o.url, o.sourceUrl]).map(normalizeSource).filter(Boolean)),
    ]),
  );
  return sorted.map((n) => {
    const base: LayoutNode = { id: n.id, x: n.x, y: n.y, width: n.width, height: n.height, inputs: n.inputs };
    if (isAiNode(n)) return { ...base, layoutRole: 'generator' };
    if (isGeneratedCopy(n)) {
      const own = [n.item.path, n.item.url, n.item.sourceUrl, n.item.originalUrl].map(normalizeSource).filter(Boolean);
      const owner = generators.find((g) => own.some((s) => sourcesOf.get(g.id)!.has(s)));
      if (owner) return { ...base, layoutRole: 'output', outputOf: owner.id };
    }
    return base;
  });
}
