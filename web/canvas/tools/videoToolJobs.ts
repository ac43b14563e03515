// The work behind the canvas's tool nodes: automatic estimates shared by key, runs of the local
// engines, estimate cancellation and the preparation of the frame-rate tools.
import { errorCode, type CommandName } from '../../shared/bridge';
import type { CanvasAi, CanvasAiOutput, CanvasNodeRecord } from '../types';
import {
  aiScale,
  effectiveRate,
  estimateField,
  estimateKeyField,
  isFixedRate,
  isQuickNode,
  mediaKindOf,
  outputFormat,
  progressField,
  quickScale,
  rateText,
  toolKindOf,
  toolSource,
  type ToolEstimate,
  type ToolKind,
  type ToolProgress,
} from './videoTools';

export interface ToolJobHost {
  /** The nodes of the canvas that is open now. */
  nodes(): CanvasNodeRecord[];
  updateAi(id: string, patch: Partial<CanvasAi>): void;
  selectNodes(ids: readonly string[]): void;
  showToast(message: string): void;
  invoke<T = unknown>(cmd: CommandName, args: Record<string, unknown>): Promise<T>;
  assetUrl(path: string): string;
  /** Files a finished output in the library ("AI视频", or the canvas's folder when null). */
  fileOutputToLibrary?(output: CanvasAiOutput, folderName: string | null): void;
  ensureThumbnail?(path: string): Promise<string>;
  now?(): number;
}

export const FAILED_ESTIMATE: Readonly<ToolEstimate> = Object.freeze({ estimatedSecondsMin: null, estimatedSecondsMax: null });

function isFailedEstimate(value: object): boolean {
  const e = value as ToolEstimate;
  return e.estimatedSecondsMin === null && e.estimatedSecondsMax === null;
}

/** Collapses white space, caps the length and never leaves an empty text. */
export function shortenNodeError(error: unknown): string {
  const raw = error instanceof Error ? error.message : typeof error === 'string' ? error : JSON.stringify(error);
  const text = String(raw ?? '').replace(/\s+/g, ' ').trim();
  if (!text) return '生成失败，请重试';
  return text.length > 180 ? `${text.slice(0, 180)}...` : text;
}

function lookupIn(nodes: readonly CanvasNodeRecord[]) {
  const byId = new Map(nodes.map((n) => [n.id, n] as const));
  return (id: string) => byId.get(id);
}

export function estimateKey(node: CanvasNodeRecord, source: string): string {
  const kind = toolKindOf(node);
  const ai = node.ai ?? {};
  if (kind === 'frame-interpolation') {
    const rate = effectiveRate(ai);
    return [
      'sample-benchmark-v3-auto-cfr',
      source,
      rate.factor,
      rate.target ?? 'multiplier',
      ai.videoCfrMode || 'auto',
      ai.interpolationMode || 'normal',
      ai.model || 'rife-v4.6',
      ai.interpolationQuality || 'standard',
      outputFormat(ai, 'frame-interpolation'),
    ].join('|');
  }
  const k = kind ?? 'image-enhancement';
  return [
    'sample-benchmark-v4',
    source,
    ai.type || 'image-enhancement',
    aiScale(ai),
    ai.enhancementMode || 'general',
    ai.enhancementResizeMode || 'upscale',
    outputFormat(ai, k),
  ].join('|');
}

function rifeArgs(node: CanvasNodeRecord, source: string): Record<string, unknown> {
  const ai = node.ai ?? {};
  const rate = effectiveRate(ai);
  const args: Record<string, unknown> = {
    inputPath: source,
    factor: rate.factor,
    model: ai.model || 'rife-v4.6',
    cfrMode: ai.videoCfrMode || 'auto',
    mode: ai.interpolationMode || 'normal',
    quality: ai.interpolationQuality || 'standard',
    outputFormat: typeof ai.outputFormat === 'string' && ai.outputFormat ? ai.outputFormat : 'mp4',
    progressId: node.id,
  };
  if (rate.target !== null) args.targetFps = rate.target;
  return args;
}

function enhancementArgs(node: CanvasNodeRecord, kind: ToolKind, source: string): Record<string, unknown> {
  const ai = node.ai ?? {};
  return {
    inputPath: source,
    scale: aiScale(ai),
    mode: ai.enhancementMode || 'general',
    resizeMode: ai.enhancementResizeMode || 'upscale',
    outputFormat: typeof ai.outputFormat === 'string' && ai.outputFormat ? ai.outputFormat : outputFormat({}, kind),
    progressId: node.id,
  };
}

function startingProgress(node: CanvasNodeRecord, kind: ToolKind): ToolProgress {
  const [stage, label] =
    kind === 'frame-interpolation'
      ? ['starting-rife', '准备补帧']
      : isQuickNode(node)
        ? ['starting-quick-enhance', '准备快速去噪与锐化']
        : kind === 'video-enhancement'
          ? ['starting-realesrgan', '准备后台完整增强']
          : ['starting-realesrgan', '准备增强'];
  return { progressId: node.id, stage, label, loaded: 0, total: 0, progress: 0 };
}

function placeholder(node: CanvasNodeRecord, kind: ToolKind, now: number): CanvasAiOutput {
  const ai = node.ai ?? {};
  const media = mediaKindOf(kind);
  const name =
    kind === 'frame-interpolation'
      ? `RIFE ${rateText(ai)}`
      : isQuickNode(node)
        ? `快速视频增强 ${quickScale(ai)}×`
        : `Real-ESRGAN ${aiScale(ai)}× 清晰度增强`;
  return {
    id: `${node.id}${kind === 'frame-interpolation' ? '_rife_output_' : '_realesrgan_output_'}${now}`,
    mediaType: media,
    name,
    status: 'working',
    generatedAt: now,
    width: media === 'video' ? 16 : 1,
    height: media === 'video' ? 9 : 1,
  };
}

function aspectHeight(node: CanvasNodeRecord): number {
  const [w, h] = String(node.ai?.aspectRatio ?? '16:9').split(':').map(Number);
  return w > 0 && h > 0 ? Math.round((node.width * h) / w) : Math.round((node.width * 9) / 16);
}

type Settled = { promise: Promise<ToolEstimate> };

export class VideoToolJobs {
  readonly rifeCache = new Map<string, Settled>();
  readonly enhanceCache = new Map<string, Settled>();
  private readonly launching = new Set<string>();

  constructor(private readonly host: ToolJobHost) {}

  private now(): number {
    return this.host.now?.() ?? Date.now();
  }

  private cacheFor(kind: ToolKind): Map<string, Settled> {
    return kind === 'frame-interpolation' ? this.rifeCache : this.enhanceCache;
  }

  private node(id: string): CanvasNodeRecord | undefined {
    return this.host.nodes().find((n) => n.id === id);
  }

  /** Runs whenever the open canvas's nodes change. */
  refreshEstimates(): void {
    const nodes = this.host.nodes();
    for (const node of nodes) {
      const kind = toolKindOf(node);
      if (!kind) continue;
      const key = node.ai?.[estimateKeyField(kind)];
      const estimate = node.ai?.[estimateField(kind)];
      // A failed estimate is not a settled answer: the same key asks again once it comes back.
      if (typeof key === 'string' && key && estimate && typeof estimate === 'object' && !isFailedEstimate(estimate) && !this.cacheFor(kind).has(key)) {
        this.cacheFor(kind).set(key, { promise: Promise.resolve(estimate as ToolEstimate) });
      }
    }
    const lookup = lookupIn(nodes);
    for (const node of nodes) {
      const kind = toolKindOf(node);
      if (!kind || node.ai?.status === 'working' || isQuickNode(node)) continue;
      const source = toolSource(node, lookup);
      if (!source) continue;
      const key = estimateKey(node, source.location);
      if (node.ai?.[estimateKeyField(kind)] === key) continue;
      this.host.updateAi(node.id, { [estimateKeyField(kind)]: key, [estimateField(kind)]: undefined });
      const cache = this.cacheFor(kind);
      let entry = cache.get(key);
      if (!entry) {
        const promise =
          kind === 'frame-interpolation'
            ? this.host.invoke<ToolEstimate>('get_rife_frame_interpolation_estimate', rifeArgs(node, source.location))
            : this.host.invoke<ToolEstimate>('get_realesrgan_enhancement_estimate', {
                ...enhancementArgs(node, kind, source.location),
                mediaType: mediaKindOf(kind),
              });
        entry = { promise };
        const made = entry;
        cache.set(key, made);
        promise.catch(() => {
          if (cache.get(key) === made) cache.delete(key);
        });
      }
      const id = node.id;
      entry.promise.then(
        (reply) => {
          const current = this.node(id);
          if (current?.ai?.[estimateKeyField(kind)] === key) this.host.updateAi(id, { [estimateField(kind)]: reply });
        },
        (error: unknown) => {
          const current = this.node(id);
          if (!current || current.ai?.[estimateKeyField(kind)] !== key) return;
          if (kind !== 'frame-interpolation') {
            if (errorCode(error) === 'cancelled' || isQuickNode(current)) return;
          }
          this.host.updateAi(id, { [estimateField(kind)]: { ...FAILED_ESTIMATE } });
        },
      );
    }
  }

  /** A video enhancement node leaves the AI engine: its estimate is no longer wanted. */
  cancelEstimate(node: CanvasNodeRecord): void {
    const key = node.ai?.enhancementEstimateKey;
    if (typeof key !== 'string' || !key) return;
    const shared = this.host
      .nodes()
      .some((n) => n.id !== node.id && toolKindOf(n) === 'video-enhancement' && !isQuickNode(n) && n.ai?.enhancementEstimateKey === key);
    if (shared) return;
    void this.host.invoke('cancel_realesrgan_enhancement_estimate', { progressId: node.id }).catch(() => undefined);
    this.enhanceCache.delete(key);
  }

  /** The CFR control changed to something other than "off". */
  prepareCfrTools(progressId: string): void {
    void this.host.invoke('ensure_video_cfr_tools', { progressId }).catch((error: unknown) => {
      console.warn('FFmpeg / FFprobe 后台准备失败:', error);
    });
  }

  /** Starts a node's run; a node whose run is still being launched refuses a second one. */
  async launch(id: string): Promise<void> {
    if (this.launching.has(id)) {
      this.host.showToast('这个节点已经在处理本次生成操作');
      return;
    }
    this.launching.add(id);
    try {
      await this.run(id);
    } finally {
      this.launching.delete(id);
    }
  }

  private async run(id: string): Promise<void> {
    const node = this.node(id);
    const kind = toolKindOf(node);
    if (!node || !kind) return;
    const media = mediaKindOf(kind);
    const source = toolSource(node, lookupIn(this.host.nodes()));
    const start = this.now();
    if (!source) {
      const error = media === 'video' ? '请先接入一个视频素材或视频生成结果' : '请先接入一个图片素材或图片生成结果';
      this.host.updateAi(id, { status: 'error', error, outputs: [], generatedAt: start });
      this.host.showToast(kind === 'frame-interpolation' ? '请先给补帧节点接入一个视频' : error);
      return;
    }
    const quick = isQuickNode(node);
    const pending = placeholder(node, kind, start);
    this.host.updateAi(id, {
      status: 'working',
      error: undefined,
      [progressField(kind)]: startingProgress(node, kind),
      outputs: [pending],
      generatedAt: start,
    });
    this.host.selectNodes([id]);
    this.host.showToast(
      kind === 'frame-interpolation'
        ? '开始补帧；首次使用会先下载 RIFE 引擎，可能需要几分钟'
        : quick
          ? '快速增强已开始：去噪、锐化、提升对比与饱和度，并重新高质量编码'
          : kind === 'video-enhancement'
            ? '完整视频增强已转入后台；可以继续使用画布'
            : '开始增强图片',
    );
    const ai = node.ai ?? {};
    try {
      let reply: Record<string, unknown>;
      if (kind === 'frame-interpolation') {
        reply = await this.host.invoke('run_rife_frame_interpolation', {
          ...rifeArgs(node, source.location),
          keepAudio: ai.interpolationKeepAudio !== false,
        });
      } else if (quick) {
        reply = await this.host.invoke('run_ffmpeg_quick_video_enhancement', {
          inputPath: source.location,
          scale: quickScale(ai),
          keepAudio: ai.enhancementKeepAudio !== false,
          outputFormat: typeof ai.outputFormat === 'string' && ai.outputFormat ? ai.outputFormat : 'mp4',
          progressId: id,
        });
      } else {
        reply = await this.host.invoke(kind === 'video-enhancement' ? 'run_realesrgan_video_enhancement' : 'run_realesrgan_image_enhancement', {
          ...enhancementArgs(node, kind, source.location),
          keepAudio: ai.enhancementKeepAudio !== false,
        });
      }
      const outputPath = typeof reply?.outputPath === 'string' ? reply.outputPath.trim() : '';
      if (!outputPath) {
        throw new Error(
          kind === 'frame-interpolation' ? 'RIFE 没有返回输出视频路径' : quick ? 'FFmpeg 没有返回增强视频路径' : 'Real-ESRGAN 没有返回输出文件路径',
        );
      }
      await this.succeed(id, kind, source.name, reply, outputPath);
    } catch (error) {
      const message = shortenNodeError(error);
      const current = this.node(id);
      if (!current) return;
      this.host.updateAi(id, {
        status: 'error',
        error: message,
        [progressField(kind)]: undefined,
        outputs: [{ ...pending, status: 'error', error: message }],
        generatedAt: this.now(),
      });
      this.host.showToast(`${kind === 'frame-interpolation' ? '补帧失败：' : '清晰度增强失败：'}${message.slice(0, 80)}`);
    }
  }

  private async succeed(id: string, kind: ToolKind, sourceName: string, reply: Record<string, unknown>, outputPath: string): Promise<void> {
    const node = this.node(id);
    if (!node) return;
    const ai = node.ai ?? {};
    const media = mediaKindOf(kind);
    const quick = isQuickNode(node);
    const base = sourceName || (media === 'video' ? '视频' : '图片');
    let name: string;
    let prompt: string;
    if (kind === 'frame-interpolation') {
      const rate = effectiveRate(ai);
      const rateLabel =
        rate.target !== null && !isFixedRate(ai)
          ? `${Number(reply.fps ?? 0).toFixed(0)}→${Number(reply.outputFps ?? rate.target).toFixed(0)}fps`
          : `${Number(reply.factor ?? rate.factor)}×`;
      name = `${base} · RIFE ${rateLabel}`;
      prompt = `RIFE frame interpolation ${rateLabel}`;
    } else {
      const scale = Number(reply.scale ?? (quick ? quickScale(ai) : aiScale(ai)));
      name = `${base} · ${quick ? '快速增强' : '清晰度增强'} ${scale}×`;
      prompt = quick
        ? `FFmpeg quick enhancement ${typeof reply.encoder === 'string' && reply.encoder ? reply.encoder : 'high-quality encode'}`
        : `Real-ESRGAN ${String(reply.mode ?? ai.enhancementMode ?? 'general')} ${scale}x`;
    }
    const output: CanvasAiOutput = {
      id: `${id}_output_${this.now()}`,
      mediaType: media,
      url: this.host.assetUrl(outputPath),
      path: outputPath,
      name,
      prompt,
      status: 'success',
      width: node.width,
      height: aspectHeight(node),
    };
    if (media === 'image' && this.host.ensureThumbnail) {
      try {
        output.thumbnail = this.host.assetUrl(await this.host.ensureThumbnail(outputPath));
      } catch (error) {
        console.warn('画布输出缩略图文件生成失败:', error);
      }
    }
    if (!this.node(id)) return;
    this.host.updateAi(id, { status: 'success', [progressField(kind)]: undefined, outputs: [output], generatedAt: this.now() });
    this.host.fileOutputToLibrary?.(output, media === 'video' ? 'AI视频' : null);
    if (kind === 'frame-interpolation') {
      this.host.showToast(`补帧完成：${Number(reply.outputFps ?? 0).toFixed(1)} fps，已放入「AI视频」`);
    } else if (quick) {
      this.host.showToast(`快速视频增强完成（${typeof reply.encoder === 'string' && reply.encoder ? reply.encoder : '高质量编码'}）`);
    } else {
      this.host.showToast(`${media === 'video' ? '视频' : '图片'}清晰度增强完成`);
    }
  }
}
