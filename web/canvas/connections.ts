// Connections and groups: what may feed what, the input limits, kind labels, group names and
// the curve of a connection.
import { assignFusionInputs, type FusionSettings } from '../generation/fusionSlots';
import { isAiNode, isThreeSceneNode, isWorkflowNode } from './nodes';
import type { Box, CanvasNodeRecord } from './types';

export const MAX_SCENE_INPUTS = 8;
export const GROUP_NAME_LIMIT = 48;

const SINGLE_INPUT = new Set(['frame-interpolation', 'image-enhancement', 'video-enhancement']);

export function isBridge(node: CanvasNodeRecord): boolean {
  return (node.workflowBridge as { type?: unknown } | undefined)?.type === 'reference-image';
}

export function isAgentTextNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'text' && !node.ai && node.textMode !== 'plain';
}

export function isFusion(node: CanvasNodeRecord): boolean {
  return node.ai?.type === 'image-generator' && (node.ai as { imageFusion?: { enabled?: unknown } }).imageFusion?.enabled === true;
}

export function fusionSettings(node: CanvasNodeRecord): FusionSettings {
  return ((node.ai as { imageFusion?: FusionSettings } | undefined)?.imageFusion ?? {}) as FusionSettings;
}

export function isSourceCapable(node: CanvasNodeRecord): boolean {
  return !isThreeSceneNode(node);
}

export function isTargetCapable(node: CanvasNodeRecord): boolean {
  return isAiNode(node) || isThreeSceneNode(node) || isAgentTextNode(node) || isBridge(node);
}

function hasOutput(node: CanvasNodeRecord, media: 'image' | 'video'): boolean {
  return (node.ai?.outputs ?? []).some(
    (o) => o?.status === 'success' && (o.mediaType ?? 'image') === media && Boolean(o.url || o.path),
  );
}

export function isImageLike(node: CanvasNodeRecord): boolean {
  if (node.item?.type === 'image') return true;
  return isAiNode(node) && hasOutput(node, 'image');
}

export function isVideoLike(node: CanvasNodeRecord): boolean {
  if (node.item?.type === 'video') return true;
  return isAiNode(node) && hasOutput(node, 'video');
}

/** Whether `source` may feed `target`. */
export function acceptsInput(source: CanvasNodeRecord, target: CanvasNodeRecord): boolean {
  if (source.id === target.id || !isSourceCapable(source) || !isTargetCapable(target)) return false;
  if (isThreeSceneNode(target) || isBridge(target)) return isImageLike(source);
  if (isWorkflowNode(target)) {
    const settings = (target.ai as { userInputs?: { images?: boolean; files?: boolean } } | undefined)?.userInputs ?? {};
    const images = settings.images !== false;
    const files = settings.files === true;
    const imageKind = source.item?.type === 'image' || source.ai?.type === 'image-generator' || isWorkflowNode(source) || isImageLike(source);
    if (imageKind) return images;
    if (source.item?.type === 'file' && !isBridge(source)) return files;
    return true;
  }
  switch (target.ai?.type) {
    case 'frame-interpolation':
    case 'video-enhancement':
      return isVideoLike(source);
    case 'image-enhancement':
      return isImageLike(source);
  }
  if (isFusion(target)) return isImageLike(source);
  return true;
}

/** The target's inputs after connecting `sources` (limits applied); equal to the old list when nothing changes. */
export function inputsAfterConnect(target: CanvasNodeRecord, sources: readonly string[]): string[] {
  const old = target.inputs ?? [];
  if (typeof target.ai?.type === 'string' && SINGLE_INPUT.has(target.ai.type)) return sources.length > 0 ? [sources[0]] : [...old];
  if (isFusion(target)) return assignFusionInputs(fusionSettings(target), old, sources.slice(0, 2)).inputs;
  const merged = [...old, ...sources.filter((id) => !old.includes(id))];
  const unique = [...new Set(merged)];
  return isThreeSceneNode(target) ? unique.slice(0, MAX_SCENE_INPUTS) : unique;
}

export function kindLabel(node: CanvasNodeRecord): string {
  if (isThreeSceneNode(node)) return '3D 场景节点';
  if (isBridge(node)) return String((node.workflowBridge as { label?: unknown }).label || node.item?.name || '参考图桥接');
  if (isAgentTextNode(node)) return 'Design Agent';
  if (isWorkflowNode(node)) return String(node.ai?.presetLabel || node.item?.name || '工作流模块');
  switch (node.ai?.type) {
    case 'frame-interpolation':
      return '视频补帧节点';
    case 'video-enhancement':
      return '视频清晰度增强';
    case 'image-enhancement':
      return '图片清晰度增强';
    case 'video-generator':
      return 'AI 视频节点';
  }
  return isFusion(node) ? 'AI 溶图节点' : 'AI 生图节点';
}

/** "编组 k" with the smallest k >= 1 that no group uses. */
export function nextGroupName(nodes: readonly CanvasNodeRecord[]): string {
  const used = new Set(nodes.map((n) => n.canvasGroup?.name).filter(Boolean));
  for (let k = 1; ; k++) if (!used.has(`编组 ${k}`)) return `编组 ${k}`;
}

/** A group name as stored: trimmed and cut to 48 characters; null when empty. */
export function cleanGroupName(name: string): string | null {
  const t = [...name.trim()].slice(0, GROUP_NAME_LIMIT).join('');
  return t ? t : null;
}

export interface GroupFrame {
  id: string;
  name: string;
  box: Box;
  members: string[];
}

export function groupFrames(nodes: readonly CanvasNodeRecord[]): GroupFrame[] {
  const frames = new Map<string, GroupFrame>();
  for (const n of nodes) {
    const g = n.canvasGroup;
    if (!g?.id) continue;
    const f = frames.get(g.id);
    if (!f) {
      frames.set(g.id, { id: g.id, name: g.name?.trim() || '未命名编组', box: { x: n.x, y: n.y, width: n.width, height: n.height }, members: [n.id] });
      continue;
    }
    const x2 = Math.max(f.box.x + f.box.width, n.x + n.width);
    const y2 = Math.max(f.box.y + f.box.height, n.y + n.height);
    f.box.x = Math.min(f.box.x, n.x);
    f.box.y = Math.min(f.box.y, n.y);
    f.box.width = x2 - f.box.x;
    f.box.height = y2 - f.box.y;
    f.members.push(n.id);
  }
  return [...frames.values()].map((f) => ({ ...f, box: { x: f.box.x - 16, y: f.box.y - 16, width: f.box.width + 32, height: f.box.height + 32 } }));
}

/** The cubic curve from the source's right middle to the target's left middle. */
export function connectionPath(source: Box, target: Box): string {
  const sx = source.x + source.width;
  const sy = source.y + source.height / 2;
  const ex = target.x;
  const ey = target.y + target.height / 2;
  const c = Math.max(80, 0.45 * Math.abs(ex - sx));
  const s = ex >= sx ? 1 : -1;
  return `M ${sx} ${sy} C ${sx + c * s} ${sy}, ${ex - c * s} ${ey}, ${ex} ${ey}`;
}
