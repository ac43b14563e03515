// The canvas's local media tool nodes: frame interpolation, image enhancement and video
// enhancement. Their records, derived values, controls and the texts their body shows.
import type { CanvasAi, CanvasAiOutput, CanvasNodeRecord } from '../types';

export type ToolKind = 'frame-interpolation' | 'image-enhancement' | 'video-enhancement';
export const TOOL_KINDS: readonly ToolKind[] = ['frame-interpolation', 'image-enhancement', 'video-enhancement'];

export const TOOL_PANEL_HEIGHT = 108;
export const TOOL_PANEL_HEIGHT_WITH_PROGRESS = 142;
export const VIDEO_TOOL_SIZE = { width: 760, height: 506 } as const;
export const IMAGE_TOOL_SIZE = { width: 638, height: 506 } as const;

export interface ToolEstimate {
  estimatedSecondsMin?: number | null;
  estimatedSecondsMax?: number | null;
  durationSec?: number;
  width?: number;
  height?: number;
  outputWidth?: number;
  outputHeight?: number;
  fps?: number;
  sourceFps?: number;
  outputFps?: number;
  frameCount?: number;
  cfrConverted?: boolean;
  [key: string]: unknown;
}

export interface ToolProgress {
  progressId: string;
  stage: string;
  label: string;
  loaded: number;
  total: number;
  progress: number;
}

export function toolKindOf(node: CanvasNodeRecord | undefined): ToolKind | null {
  const type = node?.ai?.type;
  return TOOL_KINDS.includes(type as ToolKind) ? (type as ToolKind) : null;
}

export function isToolNode(node: CanvasNodeRecord | undefined): boolean {
  return toolKindOf(node) !== null;
}

export function mediaKindOf(kind: ToolKind): 'video' | 'image' {
  return kind === 'image-enhancement' ? 'image' : 'video';
}

// ---- derived values ----

function wholeOr(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? Math.round(value) : Number.NaN;
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

function clamp(n: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, n));
}

export function isFixedRate(ai: CanvasAi): boolean {
  const mode = ai.interpolationMode;
  return mode === 'hd' || mode === 'uhd' || mode === 'hd-slow';
}

export interface EffectiveRate {
  factor: number;
  target: number | null;
}

export function effectiveRate(ai: CanvasAi): EffectiveRate {
  if (isFixedRate(ai)) return { factor: 2, target: null };
  if (ai.interpolationRateMode === 'target-fps') return { factor: 4, target: clamp(wholeOr(ai.interpolationTargetFps, 60), 1, 240) };
  return { factor: clamp(wholeOr(ai.interpolationFactor, 2), 2, 4), target: null };
}

export function aiScale(ai: CanvasAi): number {
  return clamp(wholeOr(ai.enhancementScale, 2), 2, 4);
}

export function quickScale(ai: CanvasAi): number {
  return clamp(wholeOr(ai.quickEnhancementScale, 2), 1, 2);
}

export function isQuickNode(node: CanvasNodeRecord): boolean {
  return toolKindOf(node) === 'video-enhancement' && node.ai?.enhancementEngine === 'quick';
}

export function defaultFormat(kind: ToolKind): string {
  return kind === 'image-enhancement' ? 'png' : 'mp4';
}

export function outputFormat(ai: CanvasAi, kind: ToolKind): string {
  const stored = typeof ai.outputFormat === 'string' ? ai.outputFormat.toLowerCase() : '';
  return stored || defaultFormat(kind);
}

/** Whether an item's type is the tool's media. */
function itemIsKind(node: CanvasNodeRecord, media: 'video' | 'image'): boolean {
  return node.item?.type === media;
}

function successfulOutput(node: CanvasNodeRecord, media: 'video' | 'image'): CanvasAiOutput | undefined {
  return (node.ai?.outputs ?? []).find(
    (o) => o.status === 'success' && o.mediaType === media && Boolean((o.path ?? '').trim() || (o.url ?? '').trim()),
  );
}

export interface ToolSource {
  location: string;
  name: string;
}

/** The first input that yields media of the node's kind: an item's file, else an output of a node. */
export function toolSource(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): ToolSource | null {
  const kind = toolKindOf(node);
  if (!kind) return null;
  const media = mediaKindOf(kind);
  for (const id of node.inputs ?? []) {
    const input = lookup(id);
    if (!input) continue;
    if (itemIsKind(input, media)) {
      const location = (input.item.path ?? '').trim() || (input.item.url ?? '').trim();
      if (location) return { location, name: input.item.name || input.item.content || '' };
    }
    const output = successfulOutput(input, media);
    if (output) {
      const location = (output.path ?? '').trim() || (output.url ?? '').trim();
      return { location, name: output.name || input.item.name || input.item.content || '' };
    }
  }
  return null;
}

/** Whether `candidate` can be a tool node's input. */
export function acceptsInput(kind: ToolKind, candidate: CanvasNodeRecord): boolean {
  const media = mediaKindOf(kind);
  return itemIsKind(candidate, media) || Boolean(successfulOutput(candidate, media));
}

// ---- creation ----

export const TOOL_TEXTS: Readonly<Record<ToolKind, { name: string; remark: string; label: string; undo: string }>> = {
  'frame-interpolation': {
    name: '视频补帧',
    remark: '使用本地 RIFE 引擎把视频补到 2× 或 4× 帧率。',
    label: '视频补帧',
    undo: '新增视频补帧节点',
  },
  'image-enhancement': {
    name: '图片清晰度增强',
    remark: '使用本地 Real-ESRGAN 增强图片清晰度，可输出 2× / 4×。',
    label: '图片清晰度增强',
    undo: '新增图片清晰度增强节点',
  },
  'video-enhancement': {
    name: '视频清晰度增强',
    remark: '使用本地 Real-ESRGAN 增强视频清晰度，可输出 2× / 4×。',
    label: '视频清晰度增强',
    undo: '新增视频清晰度增强节点',
  },
};

function randomBase36(length: number): string {
  let text = '';
  while (text.length < length) text += Math.random().toString(36).slice(2);
  return text.slice(0, length);
}

export function toolNodeId(kind: ToolKind, canvasId: string, uuid: string, suffix = randomBase36(5)): string {
  const raw =
    kind === 'frame-interpolation'
      ? `canvas_rife_${canvasId}_${uuid}_${suffix}`
      : `canvas_realesrgan_${canvasId}_${mediaKindOf(kind)}_${uuid}_${suffix}`;
  return raw.replace(/[^A-Za-z0-9_-]/g, '_');
}

export function newToolAi(kind: ToolKind): CanvasAi {
  const common: CanvasAi = { type: kind, aspectRatio: '16:9', count: 1, status: 'idle', outputs: [] };
  if (kind === 'frame-interpolation') {
    return {
      ...common,
      model: 'rife-v4.6',
      videoCfrMode: 'auto',
      interpolationRateMode: 'multiplier',
      interpolationFactor: 2,
      interpolationTargetFps: 60,
      interpolationMode: 'normal',
      interpolationQuality: 'standard',
      interpolationKeepAudio: true,
      outputFormat: 'mp4',
    };
  }
  const ai: CanvasAi = {
    ...common,
    model: 'realesrgan-x4plus',
    enhancementScale: 2,
    enhancementMode: 'general',
    enhancementResizeMode: 'upscale',
    outputFormat: kind === 'video-enhancement' ? 'mp4' : 'png',
  };
  if (kind === 'video-enhancement') {
    ai.enhancementEngine = 'ai';
    ai.quickEnhancementScale = 2;
    ai.enhancementKeepAudio = true;
  }
  return ai;
}

export function newToolNode(
  kind: ToolKind,
  canvasId: string,
  at: { x: number; y: number },
  input: string | null,
  now = Date.now(),
  uuid: string = crypto.randomUUID(),
): CanvasNodeRecord {
  const texts = TOOL_TEXTS[kind];
  const size = kind === 'image-enhancement' ? IMAGE_TOOL_SIZE : VIDEO_TOOL_SIZE;
  return {
    id: toolNodeId(kind, canvasId, uuid),
    item: { id: uuid, type: 'text', content: '', createdAt: now, isQuickAccess: false, name: texts.name, remark: texts.remark },
    x: at.x,
    y: at.y,
    width: size.width,
    height: size.height,
    inputs: input ? [input] : [],
    ai: newToolAi(kind),
  };
}

/** The confirmation after creating from the toolbar or the blank-canvas menu. */
export function createdToast(kind: ToolKind, connected: boolean): string {
  if (kind === 'frame-interpolation') return connected ? '已添加视频补帧节点，已连接 1 个视频输入' : '已添加视频补帧节点';
  return `已添加${TOOL_TEXTS[kind].label}节点${connected ? '，并连接输入素材' : ''}`;
}

/** The confirmation after creating from an item's context menu (always with an input). */
export function createdFromItemToast(kind: ToolKind): string {
  if (kind === 'frame-interpolation') return '已新建视频补帧节点，并连接视频输入';
  return `已新建${TOOL_TEXTS[kind].label}节点并连接素材`;
}

export function noInputToast(kind: ToolKind): string {
  return mediaKindOf(kind) === 'video' ? '请先选择视频素材或视频生成结果' : '请先选择图片素材或图片生成结果';
}

// ---- controls ----

export interface ToolControl {
  key: string;
  value: string;
  options: ReadonlyArray<readonly [value: string, label: string]>;
  title: string;
  disabled?: boolean;
  /** The patch the choice stores on the node. */
  choose(value: string): Partial<CanvasAi>;
}

const FORMAT_VIDEO = [['mp4', 'MP4'], ['mov', 'MOV'], ['webm', 'WebM']] as const;
const FORMAT_IMAGE = [['png', 'PNG'], ['jpg', 'JPG'], ['webp', 'WebP']] as const;

function labelOf(options: ReadonlyArray<readonly [string, string]>, value: unknown, fallback: string): string {
  return options.find(([v]) => v === value)?.[1] ?? fallback;
}

function numberAfter(text: string, prefixLength: number, fallback: number): number {
  const n = Number(text.slice(prefixLength));
  return Number.isFinite(n) && text.length > prefixLength ? n : fallback;
}

export function rateControlValue(ai: CanvasAi): string {
  if (isFixedRate(ai)) return 'auto-2x';
  if (ai.interpolationRateMode === 'target-fps') return `target-${wholeOr(ai.interpolationTargetFps, 60)}`;
  return `factor-${effectiveRate(ai).factor}`;
}

function formatControl(ai: CanvasAi, kind: ToolKind): ToolControl {
  const value = outputFormat(ai, kind);
  return {
    key: 'format',
    value,
    options: kind === 'image-enhancement' ? FORMAT_IMAGE : FORMAT_VIDEO,
    title: `输出格式：${value.toUpperCase()}`,
    choose: (v) => ({ outputFormat: v }),
  };
}

function audioControl(keep: unknown, field: 'interpolationKeepAudio' | 'enhancementKeepAudio'): ToolControl {
  const value = keep === false ? 'no' : 'yes';
  return {
    key: 'audio',
    value,
    options: [['yes', '保留音频'], ['no', '静音输出']],
    title: value === 'no' ? '不保留音频' : '保留音频',
    choose: (v) => ({ [field]: v !== 'no' }),
  };
}

export function toolControls(node: CanvasNodeRecord): ToolControl[] {
  const kind = toolKindOf(node);
  const ai = node.ai ?? {};
  if (!kind) return [];
  if (kind === 'frame-interpolation') {
    const fixed = isFixedRate(ai);
    const modes = [['normal', '普通'], ['hd', 'HD'], ['uhd', 'UHD']] as const;
    const qualities = [['fast', '快速'], ['standard', '标准'], ['high', '高质量']] as const;
    return [
      {
        key: 'rate',
        value: rateControlValue(ai),
        options: fixed
          ? [['auto-2x', '自动 2x']]
          : [['factor-2', '2× 补帧'], ['factor-4', '4× 补帧'], ['target-30', '目标 30fps'], ['target-48', '目标 48fps'], ['target-60', '目标 60fps'], ['target-120', '目标 120fps']],
        title: fixed ? 'HD / UHD 固定使用原帧率 × 2' : '倍率补帧与目标帧率二选一',
        disabled: fixed,
        choose: (v) =>
          v.startsWith('target-')
            ? { interpolationRateMode: 'target-fps', interpolationTargetFps: numberAfter(v, 7, 60) }
            : { interpolationRateMode: 'multiplier', interpolationFactor: numberAfter(v, 7, 2) },
      },
      {
        key: 'cfr',
        value: typeof ai.videoCfrMode === 'string' ? ai.videoCfrMode : 'auto',
        options: [['auto', '自动标准化'], ['24', '24fps CFR'], ['30', '30fps CFR'], ['off', '不处理']],
        title: '补帧前检测 VFR；自动模式只在需要时标准化',
        choose: (v) => ({ videoCfrMode: v === '24' || v === '30' || v === 'off' ? v : 'auto' }),
      },
      {
        key: 'mode',
        value: typeof ai.interpolationMode === 'string' ? ai.interpolationMode : 'normal',
        options: modes,
        title: `模式：${labelOf(modes, ai.interpolationMode ?? 'normal', '普通')}`,
        choose: (v) => (v === 'hd' || v === 'uhd' || v === 'hd-slow' ? { interpolationMode: v, interpolationFactor: 2 } : { interpolationMode: v }),
      },
      {
        key: 'quality',
        value: typeof ai.interpolationQuality === 'string' ? ai.interpolationQuality : 'standard',
        options: qualities,
        title: `质量：${labelOf(qualities, ai.interpolationQuality ?? 'standard', '标准')}`,
        choose: (v) => ({ interpolationQuality: v }),
      },
      audioControl(ai.interpolationKeepAudio, 'interpolationKeepAudio'),
      formatControl(ai, kind),
    ];
  }
  const controls: ToolControl[] = [];
  const quick = isQuickNode(node);
  if (kind === 'video-enhancement') {
    controls.push({
      key: 'engine',
      value: typeof ai.enhancementEngine === 'string' ? ai.enhancementEngine : 'ai',
      options: [['ai', 'AI 清晰增强'], ['quick', '快速增强']],
      title: quick ? 'FFmpeg 滤镜 + NVENC 优先' : 'Real-ESRGAN AI 清晰度增强',
      choose: (v) => ({
        enhancementEngine: v === 'quick' ? 'quick' : 'ai',
        enhancementEstimate: undefined,
        enhancementEstimateKey: undefined,
        enhancementProgress: undefined,
      }),
    });
  }
  if (quick) {
    controls.push({
      key: 'quickScale',
      value: String(typeof ai.quickEnhancementScale === 'number' ? ai.quickEnhancementScale : 2),
      options: [['1', '保持分辨率'], ['2', '2× 放大']],
      title: '快速增强输出分辨率',
      choose: (v) => ({ quickEnhancementScale: Number(v) >= 2 ? 2 : 1 }),
    });
  } else {
    const modes = [['general', '通用增强'], ['anime', '动漫插画']] as const;
    const resizes = [['upscale', '放大并增强'], ['keep', '保持原尺寸']] as const;
    const scale = typeof ai.enhancementScale === 'number' ? ai.enhancementScale : 2;
    controls.push(
      {
        key: 'scale',
        value: String(scale),
        options: [['2', '2× 增强'], ['4', '4× · 较慢']],
        title: `增强倍率：${scale}×`,
        choose: (v) => ({ enhancementScale: Number.isFinite(Number(v)) && v !== '' ? Number(v) : 2 }),
      },
      {
        key: 'mode',
        value: typeof ai.enhancementMode === 'string' ? ai.enhancementMode : 'general',
        options: modes,
        title: `模式：${labelOf(modes, ai.enhancementMode ?? 'general', '通用增强')}`,
        choose: (v) => ({ enhancementMode: v, model: v === 'anime' ? 'realesr-animevideov3' : 'realesrgan-x4plus' }),
      },
      {
        key: 'resize',
        value: typeof ai.enhancementResizeMode === 'string' ? ai.enhancementResizeMode : 'upscale',
        options: resizes,
        title: `增强方式：${labelOf(resizes, ai.enhancementResizeMode ?? 'upscale', '放大并增强')}`,
        choose: (v) => ({ enhancementResizeMode: v }),
      },
    );
  }
  if (kind === 'video-enhancement') controls.push(audioControl(ai.enhancementKeepAudio, 'enhancementKeepAudio'));
  controls.push(formatControl(ai, kind));
  return controls;
}

// ---- texts of the body ----

export function elapsedText(generatedAt: unknown, now: number): string {
  if (typeof generatedAt !== 'number' || !Number.isFinite(generatedAt)) return '0秒';
  return `${Math.max(0, Math.floor((now - generatedAt) / 1000))}秒`;
}

function hasSuccess(ai: CanvasAi): boolean {
  return (ai.outputs ?? []).some((o) => o.status === 'success');
}

export function runButtonLabel(node: CanvasNodeRecord, now: number): string {
  const kind = toolKindOf(node);
  const ai = node.ai ?? {};
  const working = ai.status === 'working';
  const elapsed = elapsedText(ai.generatedAt, now);
  if (kind === 'frame-interpolation') return working ? `补帧中 ${elapsed}` : hasSuccess(ai) ? '再次补帧' : '补帧';
  if (kind === 'video-enhancement') {
    const quick = isQuickNode(node);
    if (working) return `${quick ? '快速增强中' : '后台增强中'} ${elapsed}`;
    return quick ? '快速增强' : '完整增强';
  }
  return working ? `增强中 ${elapsed}` : hasSuccess(ai) ? '再次增强' : '增强';
}

export function runButtonDisabled(node: CanvasNodeRecord): boolean {
  const ai = node.ai ?? {};
  return ai.status === 'working' || progressOf(node)?.stage.startsWith('benchmarking-') === true;
}

export function statusChip(node: CanvasNodeRecord, now: number): string {
  const ai = node.ai ?? {};
  if (ai.status === 'working') return `${toolKindOf(node) === 'frame-interpolation' ? '补帧中' : '增强中'} ${elapsedText(ai.generatedAt, now)}`;
  if (ai.status === 'error') return '失败';
  if (ai.status === 'success') return '完成';
  return '待机';
}

export function durationText(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
  const t = Math.max(1, Math.round(seconds));
  if (t < 60) return `${t}秒`;
  const m = Math.max(1, Math.round(t / 60));
  if (m < 60) return `${m}分钟`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h}小时` : `${h}小时${r}分钟`;
}

export function estimateKeyField(kind: ToolKind): 'interpolationEstimateKey' | 'enhancementEstimateKey' {
  return kind === 'frame-interpolation' ? 'interpolationEstimateKey' : 'enhancementEstimateKey';
}

export function estimateField(kind: ToolKind): 'interpolationEstimate' | 'enhancementEstimate' {
  return kind === 'frame-interpolation' ? 'interpolationEstimate' : 'enhancementEstimate';
}

export function progressField(kind: ToolKind): 'interpolationProgress' | 'enhancementProgress' {
  return kind === 'frame-interpolation' ? 'interpolationProgress' : 'enhancementProgress';
}

export function estimateOf(node: CanvasNodeRecord): ToolEstimate | undefined {
  const kind = toolKindOf(node);
  const value = kind ? node.ai?.[estimateField(kind)] : undefined;
  return value && typeof value === 'object' ? (value as ToolEstimate) : undefined;
}

export function progressOf(node: CanvasNodeRecord): ToolProgress | undefined {
  const kind = toolKindOf(node);
  const value = kind ? node.ai?.[progressField(kind)] : undefined;
  return value && typeof value === 'object' ? (value as ToolProgress) : undefined;
}

function positive(n: unknown): n is number {
  return typeof n === 'number' && Number.isFinite(n) && n > 0;
}

export function estimateText(node: CanvasNodeRecord): string {
  const kind = toolKindOf(node);
  if (!kind) return '';
  if (isQuickNode(node)) return '快速本地处理';
  const key = node.ai?.[estimateKeyField(kind)];
  const estimate = estimateOf(node);
  if (key && !estimate) return '正在实测速度…';
  if (estimate && positive(estimate.estimatedSecondsMin) && positive(estimate.estimatedSecondsMax)) {
    const low = durationText(estimate.estimatedSecondsMin);
    const high = durationText(estimate.estimatedSecondsMax);
    if (low && high && low !== high) return `约 ${low}～${high}`;
    return `约 ${high || low}`;
  }
  return '接入视频后自动估算';
}

function fpsText(fps: number): string {
  return fps >= 10 ? fps.toFixed(0) : fps.toFixed(1);
}

export function infoLine(node: CanvasNodeRecord): string {
  const kind = toolKindOf(node);
  if (!kind) return '';
  if (isQuickNode(node)) return '轻度去噪、锐化、提升对比与饱和度、减轻压缩糊感，并重新高质量编码。';
  const e = estimateOf(node) ?? {};
  const parts: string[] = [];
  const duration = durationText(e.durationSec);
  if (duration) parts.push(duration);
  if (positive(e.width) && positive(e.height)) {
    let size = `${Math.round(e.width)}×${Math.round(e.height)}`;
    if (kind !== 'frame-interpolation' && positive(e.outputWidth) && positive(e.outputHeight)) {
      size += ` → ${Math.round(e.outputWidth)}×${Math.round(e.outputHeight)}`;
    }
    parts.push(size);
  }
  if (positive(e.fps)) {
    if (kind === 'frame-interpolation' && e.cfrConverted === true && positive(e.sourceFps)) {
      parts.push(`${fpsText(e.sourceFps)}fps → CFR ${fpsText(e.fps)}fps`);
    } else {
      parts.push(`${fpsText(e.fps)}fps`);
    }
  }
  if (kind === 'frame-interpolation' && positive(e.outputFps)) parts.push(`→ ${e.outputFps.toFixed(0)}fps`);
  if (positive(e.frameCount)) parts.push(`${e.frameCount}帧`);
  if (parts.length > 0) return parts.join(' · ');
  return kind === 'frame-interpolation'
    ? '首次使用会把 RIFE 和缺失的 ffmpeg / ffprobe 下载到安装目录。'
    : '首次使用会把 Real-ESRGAN 和缺失的 ffmpeg / ffprobe 下载到安装目录。';
}

export interface ProgressBlock {
  left: string;
  right: string;
  width: number;
  pulsing: boolean;
}

export function progressBlock(node: CanvasNodeRecord): ProgressBlock | null {
  const kind = toolKindOf(node);
  const p = progressOf(node);
  if (!kind || !p || !p.stage || p.stage.endsWith('-ready')) return null;
  const percent = clamp(Math.round((Number(p.progress) || 0) * 100), 0, 100);
  if (p.stage.startsWith('downloading-') && percent >= 100) return null;
  const left = p.label || (kind === 'frame-interpolation' ? '下载引擎' : '准备增强');
  const total = Number(p.total) || 0;
  const frameStage = /(?:extracting|interpolating|enhancing)-.*frames/.test(p.stage);
  let right = '处理中';
  if (frameStage && total > 0) right = `${p.loaded}/${total}帧 · ${percent}%`;
  else if (total > 0) right = `${percent}%`;
  return { left, right, width: total > 0 ? Math.max(4, percent) : 38, pulsing: total <= 0 };
}

export function panelTexts(node: CanvasNodeRecord): { heading: string; badge: string } {
  const kind = toolKindOf(node);
  if (kind === 'frame-interpolation') return { heading: '本地 RIFE 视频补帧', badge: 'v4.6 / HD / UHD' };
  if (isQuickNode(node)) return { heading: '本地视频快速增强', badge: 'FFmpeg + NVENC' };
  return { heading: kind === 'video-enhancement' ? '本地视频清晰度增强' : '本地图片清晰度增强', badge: 'Real-ESRGAN' };
}

/** "2× 补帧", or "目标 60fps" in target mode with an unfixed rate. */
export function rateText(ai: CanvasAi): string {
  const rate = effectiveRate(ai);
  return rate.target !== null ? `目标 ${rate.target}fps` : `${rate.factor}× 补帧`;
}
