// The card geometry of the canvas's AI image, fusion and video nodes: width, the height of the
// sections present, and the grid their outputs are shown in.
import type { CanvasAi, CanvasNodeRecord } from '../types';

export const IMAGE_NODE_WIDTH = 638;
export const IMAGE_NODE_WIDTH_RULES_OPEN = 794;
export const VIDEO_NODE_WIDTH = 760;
export const MODULE_NODE_WIDTH = 590;
export const SECTION_GAP = 12;
export const CARD_PADDING = 32;
const HEADER = 58;
const FUSION_HEADER = 112;
const OUTPUT_EMPTY = 220;
const OUTPUT_FRAME = 36;
const PRESET_HEADER = 44;
const PROMPT_COLLAPSED = 108;
const FOOTER = 52;
const ERROR_STRIP = 48;
const TILE_GAP = 8;

export function isGenerator(node: CanvasNodeRecord | undefined): boolean {
  const t = node?.ai?.type;
  return t === 'image-generator' || t === 'video-generator';
}

export function isFusionNode(node: CanvasNodeRecord | undefined): boolean {
  return node?.ai?.type === 'image-generator' && (node.ai.imageFusion as { enabled?: unknown } | undefined)?.enabled === true;
}

export function aiNodeWidth(node: CanvasNodeRecord, rulesOpen = false): number {
  if (node.ai?.type === 'workflow') return MODULE_NODE_WIDTH;
  if (node.ai?.type === 'video-generator') return VIDEO_NODE_WIDTH;
  return rulesOpen ? IMAGE_NODE_WIDTH_RULES_OPEN : IMAGE_NODE_WIDTH;
}

/** Width over height of "w:h"; 16:9 when unreadable. */
export function ratioOf(text: unknown): number {
  const m = /^\s*(\d+(?:\.\d+)?)\s*[:x×]\s*(\d+(?:\.\d+)?)\s*$/.exec(typeof text === 'string' ? text : '');
  return m && Number(m[1]) > 0 && Number(m[2]) > 0 ? Number(m[1]) / Number(m[2]) : 16 / 9;
}

export interface OutputGrid {
  columns: number;
  rows: number;
  tileWidth: number;
  tileHeight: number;
  height: number;
}

export function outputGrid(count: number, width: number, aspectRatio: unknown): OutputGrid {
  const n = Math.min(64, Math.max(1, Math.round(count)));
  const columns = n === 1 ? 1 : n <= 4 ? 2 : n <= 12 ? 3 : 4;
  const rows = Math.ceil(n / columns);
  const tileWidth = (width - 54 - TILE_GAP * (columns - 1)) / columns;
  const [min, max] = n === 1 ? [230, 360] : n <= 4 ? [150, 330] : n <= 8 ? [124, 330] : [108, 190];
  const tileHeight = Math.min(max, Math.max(min, tileWidth / ratioOf(aspectRatio)));
  return { columns, rows, tileWidth, tileHeight, height: rows * tileHeight + TILE_GAP * (rows - 1) };
}

/** Lines the prompt takes at the card's wrap width (at least 3). */
export function promptLines(text: string, width: number): number {
  const wrap = Math.max(26, Math.floor((width - 44) / 14));
  const lines = text.split('\n').reduce((sum, line) => sum + Math.max(1, Math.ceil([...line].length / wrap)), 0);
  return Math.max(3, lines);
}

export function promptAreaHeight(text: string, width: number, collapsed = false): number {
  if (collapsed) return PROMPT_COLLAPSED;
  return Math.min(320, Math.max(180, 28 * promptLines(text, width) + 24));
}

const shownOutputs = (ai: CanvasAi | undefined) => (Array.isArray(ai?.outputs) ? ai!.outputs : []);

/** The card's height from the sections it shows. */
export function aiNodeHeight(node: CanvasNodeRecord, width = aiNodeWidth(node)): number {
  const ai = node.ai ?? {};
  const sections: number[] = [];
  sections.push(isFusionNode(node) ? FUSION_HEADER : HEADER);
  const outputs = shownOutputs(ai);
  sections.push(outputs.length > 0 ? OUTPUT_FRAME + outputGrid(outputs.length, width, ai.aspectRatio).height : OUTPUT_EMPTY);
  if (ai.presetLabel || ai.presetPrompt) sections.push(PRESET_HEADER);
  sections.push(promptAreaHeight(String(ai.prompt ?? node.item?.content ?? ''), width));
  sections.push(FOOTER);
  if (ai.status === 'error' && ai.error) sections.push(ERROR_STRIP);
  return sections.reduce((a, b) => a + b, 0) + SECTION_GAP * (sections.length - 1) + CARD_PADDING;
}

export function aiNodeSize(node: CanvasNodeRecord): { width: number; height: number } {
  const width = aiNodeWidth(node);
  return { width, height: Math.round(aiNodeHeight(node, width)) };
}

/** The node with its AI settings patched, resized to what they now show. */
export function withAi(node: CanvasNodeRecord, patch: Partial<CanvasAi>): CanvasNodeRecord {
  const next = { ...node, ai: { ...node.ai, ...patch } };
  return { ...next, ...aiNodeSize(next) };
}
