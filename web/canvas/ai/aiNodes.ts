// New AI image, fusion and video nodes: their records, names, toasts and undo labels.
import { defaultImageModel, defaultVideoModel, imageResolutionOptions, pickVideoDuration } from '../../generation/catalogue';
import type { PromptPreset } from '../../generation/promptPresets';
import { DEFAULT_POLICY_PRESET } from '../../generation/imageRules';
import { acceptsInput, isImageLike } from '../connections';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import { aiNodeSize } from './aiGeometry';

export type AiKind = 'image-generator' | 'fusion' | 'video-generator';

export interface NewNodeContext {
  canvasId: string;
  /** Provider and model a new image node starts with (one its provider offers), if any. */
  offeredRoute: { provider: string; model: string } | null;
  currentProvider: string;
  now?: number;
}

export const aiNodeTexts = {
  imageName: 'AI 生图节点',
  fusionName: 'AI 溶图节点',
  videoName: 'AI 视频节点',
  presetName: (label: string) => `AI ${label}`,
  addedPreset: (label: string, n: number) => `已添加「${label}」Prompt 节点${n > 0 ? `，已连接 ${n} 个输入` : ''}`,
  addedImage: '已添加 AI 生图节点',
  addedVideo: (n: number) => `已添加 AI 视频节点${n > 0 ? `，已连接 ${n} 个输入` : ''}`,
  addedFusionTwo: '已添加 AI 溶图节点，并按选择顺序设置基图与意向图',
  addedFusionOne: '已添加 AI 溶图节点，所选图片已设为基图',
  addedFusion: '已添加 AI 溶图节点',
  undoPreset: (label: string) => `新增 ${label} Prompt 节点`,
  undoImage: '新增 AI 生图节点',
  undoVideo: '新增 AI 视频节点',
  undoFusion: '新增 AI 溶图节点',
} as const;

function shell(name: string, ctx: NewNodeContext, position: { x: number; y: number }, ai: CanvasNodeRecord['ai'], inputs: string[]): CanvasNodeRecord {
  const itemId = randomId();
  const node: CanvasNodeRecord = {
    id: makeCanvasNodeId(itemId, 'ai', ctx.canvasId),
    item: { id: itemId, type: 'text', name, content: '', createdAt: ctx.now ?? Date.now(), isQuickAccess: false },
    x: Math.max(0, position.x),
    y: Math.max(0, position.y),
    width: 0,
    height: 0,
    inputs,
    ai,
  };
  return { ...node, ...aiNodeSize(node) };
}

function imageRoute(ctx: NewNodeContext): { provider: string; model: string } {
  if (ctx.offeredRoute) return ctx.offeredRoute;
  return { provider: ctx.currentProvider, model: defaultImageModel(ctx.currentProvider) ?? '' };
}

export function newImageNode(position: { x: number; y: number }, preset: PromptPreset | null, inputs: string[], ctx: NewNodeContext): CanvasNodeRecord {
  const { provider, model } = imageRoute(ctx);
  return shell(preset ? aiNodeTexts.presetName(preset.label) : aiNodeTexts.imageName, ctx, position, {
    type: 'image-generator',
    provider,
    model,
    prompt: '',
    ...(preset ? { presetId: preset.id, presetLabel: preset.label, presetPrompt: preset.prompt } : {}),
    aspectRatio: preset?.aspectRatio || '16:9',
    count: preset?.count ?? 1,
    ...(imageResolutionOptions(provider, model).length > 0 ? { resolution: '2k' } : {}),
    outputFormat: preset?.outputFormat || 'jpg',
    imagePolicy: { rules: {}, defaultPreset: DEFAULT_POLICY_PRESET, panelExpanded: true },
    status: 'idle',
    outputs: [],
  }, inputs);
}

export function newVideoNode(position: { x: number; y: number }, inputs: string[], ctx: NewNodeContext): CanvasNodeRecord {
  const provider = ctx.currentProvider === 'mikoto' ? 'mikoto' : 'new-api';
  const model = defaultVideoModel(provider) ?? 'veo-3.1';
  return shell(aiNodeTexts.videoName, ctx, position, {
    type: 'video-generator',
    provider,
    model,
    prompt: '',
    aspectRatio: '9:16',
    resolution: '720p',
    duration: provider === 'new-api' ? pickVideoDuration(provider, model, undefined) : 15,
    videoInputMode: 'REF',
    videoCfrMode: 'off',
    count: 1,
    status: 'idle',
    outputs: [],
  }, inputs);
}

export function newFusionNode(position: { x: number; y: number }, imageIds: string[], ctx: NewNodeContext): CanvasNodeRecord {
  const [base, style] = imageIds;
  const node = newImageNode(position, null, [base, style].filter(Boolean), ctx);
  const fused: CanvasNodeRecord = {
    ...node,
    item: { ...node.item, name: aiNodeTexts.fusionName },
    ai: {
      ...node.ai,
      imageFusion: { enabled: true, ...(base ? { baseNodeId: base } : {}), ...(style ? { styleNodeId: style } : {}), baseWeight: 80, styleWeight: 45 },
    },
  };
  return { ...fused, ...aiNodeSize(fused) };
}

export interface Creation {
  node: CanvasNodeRecord;
  toast: string;
  undo: string;
}

/** The node of a kind (optionally from a preset) fed by the selected nodes it takes. */
export function createAiNode(
  kind: AiKind,
  position: { x: number; y: number },
  selected: readonly CanvasNodeRecord[],
  ctx: NewNodeContext,
  preset: PromptPreset | null = null,
): Creation {
  if (kind === 'fusion') {
    const images = selected.filter(isImageLike).slice(0, 2).map((n) => n.id);
    const node = newFusionNode(position, images, ctx);
    const toast = images.length >= 2 ? aiNodeTexts.addedFusionTwo : images.length === 1 ? aiNodeTexts.addedFusionOne : aiNodeTexts.addedFusion;
    return { node, toast, undo: aiNodeTexts.undoFusion };
  }
  const probe = kind === 'video-generator' ? newVideoNode(position, [], ctx) : newImageNode(position, preset, [], ctx);
  const inputs = selected.filter((n) => acceptsInput(n, probe)).map((n) => n.id);
  const node = { ...probe, inputs };
  if (kind === 'video-generator') return { node, toast: aiNodeTexts.addedVideo(inputs.length), undo: aiNodeTexts.undoVideo };
  if (preset) return { node, toast: aiNodeTexts.addedPreset(preset.label, inputs.length), undo: aiNodeTexts.undoPreset(preset.label) };
  return { node, toast: aiNodeTexts.addedImage, undo: aiNodeTexts.undoImage };
}

/** A node made from a preset, after the preset changed. */
export function applyPresetToNode(node: CanvasNodeRecord, preset: PromptPreset): CanvasNodeRecord {
  const next: CanvasNodeRecord = {
    ...node,
    item: { ...node.item, name: aiNodeTexts.presetName(preset.label) },
    ai: {
      ...node.ai,
      presetLabel: preset.label,
      presetPrompt: preset.prompt,
      aspectRatio: preset.aspectRatio || node.ai?.aspectRatio || '16:9',
      outputFormat: preset.outputFormat || (node.ai?.outputFormat as string | undefined) || 'jpg',
      ...(preset.count !== undefined ? { count: preset.count } : {}),
      status: 'idle',
    },
  };
  return { ...next, ...aiNodeSize(next) };
}
